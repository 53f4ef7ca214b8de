// Thread service: start a detached worker.
#pragma once

#include <functional>

namespace kemto {

class Threads {
 public:
  virtual ~Threads() = default;

  // Runs `work` on a new thread of normal priority that nothing waits for. Throws kemto::Error
  // ("Thread creation error: ...") when no thread can be made.
  virtual void startDetached(std::function<void()> work) = 0;
};

// The standard library's threads, which every system here has.
class StdThreads final : public Threads {
 public:
  void startDetached(std::function<void()> work) override;
};

}  // namespace kemto
