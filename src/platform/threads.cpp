#include "platform/threads.h"

#include <system_error>
#include <thread>

#include "platform/error.h"

namespace kemto {

void StdThreads::startDetached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    throw Error(std::string("Thread creation error: ") + e.code().message());
  }
}

}  // namespace kemto
