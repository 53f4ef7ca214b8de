#include "platform/linux/instance_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kemto {

std::string lockPathFor(const char* xdgRuntimeDir, uid_t uid) {
  struct stat st {};
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/' && ::stat(xdgRuntimeDir, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return std::string(xdgRuntimeDir) + "/TKemtor.lock";
  }
  return "/tmp/TKemtor-" + std::to_string(uid) + ".lock";
}

LockInstance::LockInstance() : path_(lockPathFor(std::getenv("XDG_RUNTIME_DIR"), ::geteuid())) {}

LockInstance::LockInstance(const std::string& folder) : path_(folder + "/TKemtor.lock") {}

bool LockInstance::otherExists() {
  if (lock_) return false;
  // No link is followed, and something else put in the file's place (a FIFO) cannot hang the start.
  UniqueFd fd(::open(path_.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  lock_ = std::move(fd);
  return false;
}

}  // namespace kemto
