#include "platform/linux/files_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/linux/error_linux.h"
#include "platform/linux/unique_fd.h"
#include "platform/path.h"

namespace kemto {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

// The file a path names once every link on the way is followed, or the path a dangling link's
// target would have. Each link's target is read relative to the link's own folder. False, with
// errno set, when a link cannot be read or the chain is too long (a loop).
bool followLinks(std::string path, std::string& file) {
  for (int links = 0; links <= kMostLinks; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      file = std::move(path);  // nothing there yet: the file is made there
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      file = std::move(path);
      return true;
    }
    // One byte more than the link holds tells a whole target from a cut one.
    std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= target.size()) continue;  // it grew meanwhile: read it again
    target.resize(static_cast<size_t>(n));
    if (target.empty()) {
      errno = ENOENT;
      return false;
    }
    path = target.front() == '/' ? target : folderPartOf(path) + target;
  }
  errno = ELOOP;
  return false;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Removes the temporary file unless the replace went through.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

Files::Read PosixFiles::readAll(const std::string& path, std::string& bytes, std::string& reason) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    reason = systemReason(errno);
    return errno == ENOENT ? Read::missing : Read::failed;
  }
  bytes.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = systemReason(errno);
      return Read::failed;
    }
    if (n == 0) return Read::ok;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

Files::Read PosixFiles::readTail(const std::string& path, std::size_t most, std::string& bytes,
                                 std::uint64_t& size, std::string& reason) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    reason = systemReason(errno);
    return errno == ENOENT ? Read::missing : Read::failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    reason = systemReason(errno);
    return Read::failed;
  }
  if (S_ISDIR(st.st_mode)) {  // as readAll finds it, whatever size the folder's system gives
    reason = systemReason(EISDIR);
    return Read::failed;
  }
  size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t from = size > most ? size - most : 0;
  bytes.assign(static_cast<size_t>(size - from), '\0');
  // A file that another program shortens meanwhile gives what is still there.
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = systemReason(errno);
      return Read::failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return Read::ok;
}

bool PosixFiles::createEmpty(const std::string& path, std::string& reason) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    reason = systemReason(errno);
    return false;
  }
  return true;
}

bool PosixFiles::replace(const std::string& linkOrFile, std::string_view bytes,
                         std::string& reason) {
  // A link stays a link: the file it leads to is the one replaced, beside itself.
  std::string path;
  if (!followLinks(linkOrFile, path)) {
    reason = systemReason(errno);
    return false;
  }
  TemporaryFile temporary(path + ".tmp");
  {
    UniqueFd fd(::open(temporary.path().c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
      reason = systemReason(errno);
      temporary.keep();  // nothing of ours to remove
      return false;
    }
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd.get(), old.st_mode & 07777);
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
      reason = systemReason(errno);
      return false;
    }
  }
  beforeReplace();
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    reason = systemReason(errno);
    return false;
  }
  temporary.keep();
  // The rename itself reaches the disk with the folder's entry.
  UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return true;
}

bool PosixFiles::append(const std::string& path, std::string_view bytes, std::string& reason) {
  // One write of the whole line: appends of several threads never interleave within a line.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd || !writeAll(fd.get(), bytes)) {
    reason = systemReason(errno);
    return false;
  }
  return true;
}

}  // namespace kemto
