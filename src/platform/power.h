// Power service: shut the machine down at once, and hear when it goes to sleep and wakes.
#pragma once

#include <functional>
#include <string>

namespace kemto {

class Power {
 public:
  virtual ~Power() = default;

  // Asks the system to shut the machine down now, without restart, closing applications by force.
  // False, with the system's reason, when the system refused or could not be asked.
  virtual bool shutDown(std::string& reason) = 0;

  // From now on `changed` runs on the GUI thread's loop when the computer is about to sleep
  // (true) and when it has woken (false), never during this call. Where the system cannot tell,
  // it never runs.
  virtual void watchSleep(std::function<void(bool sleeping)> changed) = 0;
};

}  // namespace kemto
