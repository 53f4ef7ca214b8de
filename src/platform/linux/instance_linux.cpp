#include "platform/linux/instance_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/path.h"

namespace kemto {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kSocketSuffix = ".socket";

// The lock's name in a folder of the user's own: TKemtor.lock. In /tmp, which everyone shares, the
// user's number goes before the suffix.
std::string lockName() { return kInstanceName + std::string(kLockSuffix); }

// A folder where nobody else can put or replace a name: this user's own and writable by nobody
// else, or root's with the sticky bit (as /tmp), where names stay with whoever made them.
bool folderKeepsNames(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

// The socket at the path is this user's.
bool isOwnSocket(const struct stat& st) { return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid(); }

std::optional<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool peerIsThisUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

// Waits until the descriptor is readable; false when the deadline passes first.
bool readableBefore(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Reads the one byte the peer sends, once it is there before the deadline.
std::optional<char> byteBefore(int fd, Clock::time_point deadline) {
  char byte = 0;
  while (readableBefore(fd, deadline)) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 1) return byte;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string lockPathFor(const char* xdgRuntimeDir, uid_t uid) {
  struct stat st {};
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/' && ::stat(xdgRuntimeDir, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return std::string(xdgRuntimeDir) + "/" + lockName();
  }
  return "/tmp/" + std::string(kInstanceName) + "-" + std::to_string(uid) +
         std::string(kLockSuffix);
}

std::string socketPathBeside(const std::string& lockPath) {
  std::string path = lockPath;
  if (std::string_view(path).ends_with(kLockSuffix)) path.resize(path.size() - kLockSuffix.size());
  return path.append(kSocketSuffix);
}

ListeningSocket::ListeningSocket(UniqueFd fd, std::string path, dev_t device, ino_t inode)
    : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode) {}

ListeningSocket::~ListeningSocket() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

LockInstance::LockInstance()
    : path_(lockPathFor(std::getenv("XDG_RUNTIME_DIR"), ::geteuid())),
      socketPath_(socketPathBeside(path_)) {}

LockInstance::LockInstance(const std::string& folder)
    : path_(folder + "/" + lockName()), socketPath_(socketPathBeside(path_)) {}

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
  listen();
  return false;
}

void LockInstance::listen() {
  if (!folderKeepsNames(folderOf(socketPath_))) return;
  const std::optional<sockaddr_un> address = addressOf(socketPath_);
  if (!address) return;
  // Holding the lock, this is the only instance: a socket of this user's there is a stale one.
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!isOwnSocket(st) || ::unlink(socketPath_.c_str()) != 0) return;
  } else if (errno != ENOENT) {
    return;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return;
  }
  if (::lstat(socketPath_.c_str(), &st) != 0) return;
  listener_.emplace(std::move(fd), socketPath_, st.st_dev, st.st_ino);
  // Nobody can connect before listen(), and after the chmod nobody else may.
  if (::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listener_->get(), 8) != 0) {
    listener_.reset();
  }
}

bool LockInstance::bringForward() {
  const auto deadline = Clock::now() + kAnswerBound;
  struct stat st {};
  if (!folderKeepsNames(folderOf(socketPath_)) || ::lstat(socketPath_.c_str(), &st) != 0 ||
      !isOwnSocket(st)) {
    return false;
  }
  const std::optional<sockaddr_un> address = addressOf(socketPath_);
  if (!address) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A full queue makes the connect wait, for as long as the send time-out allows.
  const timeval bound{static_cast<time_t>(kAnswerBound.count() / 1000),
                      static_cast<suseconds_t>(kAnswerBound.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  int connected = -1;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (connected != 0 && errno == EINTR && Clock::now() < deadline);
  if (connected != 0 || !peerIsThisUser(fd.get())) return false;
  std::string request(1, LockInstance::kComeForward);
  // A launcher on GLib before 2.76 gives the token only as the startup id, which on Wayland is
  // the same token.
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  if (token == nullptr || *token == '\0') token = std::getenv("DESKTOP_STARTUP_ID");
  if (token != nullptr && *token != '\0' && std::strlen(token) <= kTokenLimit) {
    request = std::string(1, LockInstance::kComeForwardWithToken) + token + '\n';
  }
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  return byteBefore(fd.get(), deadline) == LockInstance::kCameForward;
}

int LockInstance::requestDescriptor() const { return listener_ ? listener_->get() : -1; }

void LockInstance::answerRequest(
    const std::function<void(const std::string& activationToken)>& comeForward) {
  if (!listener_) return;
  UniqueFd peer(::accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer || !peerIsThisUser(peer.get())) return;
  const auto deadline = Clock::now() + kRequestBound;
  const std::optional<char> asked = byteBefore(peer.get(), deadline);
  std::string token;
  if (asked == LockInstance::kComeForwardWithToken) {
    // The token's characters up to the newline; a token that does not end in time, or that holds
    // anything but printable characters, is no token, and the window comes forward without one.
    bool ended = false;
    while (const std::optional<char> c = byteBefore(peer.get(), deadline)) {
      if (*c == '\n') {
        ended = true;
        break;
      }
      if (*c < 0x21 || *c > 0x7e || token.size() == kTokenLimit) break;
      token += *c;
    }
    if (!ended) token.clear();
  } else if (asked != LockInstance::kComeForward) {
    return;
  }
  comeForward(token);
  ::send(peer.get(), &LockInstance::kCameForward, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace kemto
