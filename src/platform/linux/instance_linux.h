// One instance per user: a lock on a per-user file, held for as long as the process runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/instance.h"
#include "platform/linux/unique_fd.h"

namespace kemto {

// The lock file of user `uid`: TKemtor.lock in `xdgRuntimeDir` when that is the absolute path of a
// folder, else /tmp/TKemtor-<uid>.lock. `xdgRuntimeDir` may be null (unset).
std::string lockPathFor(const char* xdgRuntimeDir, uid_t uid);

class LockInstance final : public RunningInstance {
 public:
  // This user's lock, from XDG_RUNTIME_DIR.
  LockInstance();
  // The lock TKemtor.lock in `folder`.
  explicit LockInstance(const std::string& folder);

  // True while another process holds the lock. Otherwise this object takes it and keeps it; the
  // kernel lets go of it when the process ends, however it ends. A lock file that is not this
  // user's own regular file (another's, a link) is never used: then nothing tells of another
  // instance and the answer is false.
  bool otherExists() override;

 private:
  std::string path_;
  UniqueFd lock_;
};

}  // namespace kemto
