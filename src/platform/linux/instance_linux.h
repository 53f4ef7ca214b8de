// One instance per user: a lock on a per-user file, held for as long as the process runs, and a
// local socket beside it on which the instance holding the lock hears another start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/instance.h"
#include "platform/linux/unique_fd.h"

namespace kemto {

// The lock file of user `uid`: TKemtor.lock in `xdgRuntimeDir` when that is the absolute path of a
// folder, else /tmp/TKemtor-<uid>.lock. `xdgRuntimeDir` may be null (unset).
std::string lockPathFor(const char* xdgRuntimeDir, uid_t uid);

// The socket beside a lock file: TKemtor.socket beside TKemtor.lock, /tmp/TKemtor-<uid>.socket
// beside /tmp/TKemtor-<uid>.lock.
std::string socketPathBeside(const std::string& lockPath);

// A listening Unix socket and its name in the file system. The name goes with the socket, unless
// something else has taken it meanwhile.
class ListeningSocket {
 public:
  ListeningSocket(UniqueFd fd, std::string path, dev_t device, ino_t inode);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int get() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
};

class LockInstance final : public RunningInstance {
 public:
  // How long bringForward() waits for the answer that the other window came forward.
  static constexpr std::chrono::milliseconds kAnswerBound{5000};
  // How long answerRequest() waits for a peer that has connected to say what it wants.
  static constexpr std::chrono::milliseconds kRequestBound{200};
  // The bytes on the socket: the asking start sends kComeForward, or kComeForwardWithToken
  // followed by its activation token and a newline, and the instance holding the lock answers
  // kCameForward once its window has come forward.
  static constexpr char kComeForward = 'F';
  static constexpr char kComeForwardWithToken = 'A';
  static constexpr char kCameForward = 'S';
  // The longest activation token passed on; a longer one is not a token.
  static constexpr std::size_t kTokenLimit = 1024;

  // This user's lock, from XDG_RUNTIME_DIR.
  LockInstance();
  // The lock TKemtor.lock in `folder`.
  explicit LockInstance(const std::string& folder);

  // True while another process holds the lock. Otherwise this object takes it and keeps it; the
  // kernel lets go of it when the process ends, however it ends. A lock file that is not this
  // user's own regular file (another's, a link) is never used: then nothing tells of another
  // instance and the answer is false. Once it holds the lock, it also listens on the socket beside
  // it (mode 0600, a stale one of this user replaced), when the folder is this user's own (or a
  // sticky folder of root's, as /tmp) and nothing else has the socket's name.
  bool otherExists() override;

  // Connects to the socket of the instance that holds the lock, asks it to come forward and waits
  // at most kAnswerBound for its answer. False when the socket is not this user's own, its
  // listener is another user, or no answer came. On Wayland a window may come to the front only
  // with an activation token: the one this start's launcher gave it goes along
  // (XDG_ACTIVATION_TOKEN, or else the startup id DESKTOP_STARTUP_ID, which is the same token).
  bool bringForward() override;

  // The listening side, for the message loop: a descriptor that becomes readable when another
  // start asks; negative while this object does not listen.
  int requestDescriptor() const;
  // Answers one request waiting on the socket, if any: runs `comeForward` with the asking start's
  // activation token (empty when it had none), which shows the window, then tells the asking side
  // that it has. A peer of another user is refused at once, and one that says nothing within
  // kRequestBound is let go, so the caller's thread is never held for long. A token of other than
  // printable characters, or longer than kTokenLimit, is dropped.
  void answerRequest(const std::function<void(const std::string& activationToken)>& comeForward);

 private:
  void listen();

  std::string path_;
  std::string socketPath_;
  UniqueFd lock_;
  std::optional<ListeningSocket> listener_;  // after the lock: it goes first
};

}  // namespace kemto
