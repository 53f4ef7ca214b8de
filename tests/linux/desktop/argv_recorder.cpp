// A program for the launch tests: it writes down how it was started and ends.
//
// The record goes to $KEMTO_RECORD_DIR/<pid>.rec: the executable's path, the working folder, the
// session id and then every argument from argv[0] on, each ended by a NUL byte. It is written under
// another name and renamed, so a reader sees all of it or nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string link(const char* path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = std::getenv("KEMTO_RECORD_DIR");
  if (folder == nullptr) return 2;
  std::string record = link("/proc/self/exe");
  record += '\0';
  record += link("/proc/self/cwd");
  record += '\0';
  record += std::to_string(::getsid(0));
  record += '\0';
  for (int i = 0; i < argc; ++i) {
    record += argv[i];
    record += '\0';
  }
  const std::string name = std::string(folder) + "/" + std::to_string(::getpid());
  const std::string temporary = name + ".part";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  const bool written =
      ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  if (::close(fd) != 0 || !written) return 4;
  return std::rename(temporary.c_str(), (name + ".rec").c_str()) == 0 ? 0 : 5;
}
