#include "platform/linux/launcher_linux.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
struct GStrvDeleter {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// A GError out-parameter that frees what it receives.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() { return &error_; }
  const GError* get() const { return error_; }

 private:
  GError* error_ = nullptr;
};

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::unique_ptr<char, GFreeDeleter> current(g_get_current_dir());
  return joinPath(current.get(), path);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program file of a name without '/', looked up as execvp does: each PATH element in turn (an
// empty one is the current folder), "/bin:/usr/bin" when PATH is unset.
std::optional<std::string> findInPath(const std::string& name) {
  const char* variable = std::getenv("PATH");
  const std::string_view path = variable != nullptr ? variable : "/bin:/usr/bin";
  for (size_t start = 0;;) {
    const size_t end = path.find(':', start);
    const std::string folder(path.substr(start, end == std::string_view::npos ? end : end - start));
    const std::string candidate = absolutePath(joinPath(folder.empty() ? "." : folder, name));
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

void openWithDefaultHandler(const std::string& uri) {
  ErrorSlot error;
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out());
}

std::string fileUri(const std::string& path) {
  std::unique_ptr<GFile, GObjectDeleter> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<char, GFreeDeleter> uri(g_file_get_uri(file.get()));
  return uri ? uri.get() : std::string();
}

// Runs in the child of fork(), in a copy of a multithreaded process: async-signal-safe calls only,
// on what was made before the fork. The child starts a session, forks the program's process and
// ends at once, so the program is nobody's child here and nothing waits for it.
[[noreturn]] void startInChild(const char* path, char* const* argv, const char* folder, int devNull,
                               const sigset_t& programMask) {
  if (::setsid() < 0 || ::_Fork() != 0) ::_exit(0);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  ::sigprocmask(SIG_SETMASK, &programMask, nullptr);
  if (folder != nullptr && ::chdir(folder) != 0) ::_exit(127);
  if (::dup2(devNull, STDIN_FILENO) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);  // nothing of this program's files but the standard three
  ::execv(path, argv);
  ::_exit(127);
}

void startDetached(const std::string& path, const std::string& name, const std::string& options,
                   const std::string& folder) {
  std::vector<std::string> arguments;
  if (!splitOptions(options, arguments)) return;
  std::string first = name;
  std::vector<char*> argv{first.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return;
  sigset_t all;
  sigset_t none;
  sigset_t kept;
  sigfillset(&all);
  sigemptyset(&none);
  // No handler of this program may run in the children before they set the defaults back.
  ::pthread_sigmask(SIG_SETMASK, &all, &kept);
  const pid_t child = ::fork();
  if (child == 0) {
    startInChild(path.c_str(), argv.data(), folder.empty() ? nullptr : folder.c_str(),
                 devNull.get(), none);
  }
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  if (child < 0) return;
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool splitOptions(const std::string& options, std::vector<std::string>& arguments) {
  arguments.clear();
  if (options.find('\0') != std::string::npos) return false;
  int argc = 0;
  gchar** argv = nullptr;
  ErrorSlot error;
  if (!g_shell_parse_argv(options.c_str(), &argc, &argv, error.out())) {
    return g_error_matches(error.get(), G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING);
  }
  const std::unique_ptr<gchar*, GStrvDeleter> owner(argv);
  arguments.assign(argv, argv + argc);
  return true;
}

void DesktopLauncher::launch(const std::string& program, const std::string& options,
                             const std::string& folder) {
  if (program.empty() || program.find('\0') != std::string::npos) return;
  const std::string inFolder =
      absolutePath(program.front() == '/' ? program : joinPath(folder, program));
  struct stat st {};
  if (::stat(inFolder.c_str(), &st) == 0) {
    if (isExecutableFile(inFolder)) {
      startDetached(inFolder, program, options, folder);
    } else {
      openWithDefaultHandler(fileUri(inFolder));
    }
    return;
  }
  if (program.find('/') == std::string::npos) {
    if (const std::optional<std::string> found = findInPath(program)) {
      startDetached(*found, program, options, folder);
      return;
    }
  }
  if (g_uri_peek_scheme(program.c_str()) != nullptr) openWithDefaultHandler(program);
}

void DesktopLauncher::openUrl(const std::string& url) {
  if (url.empty() || url.find('\0') != std::string::npos) return;
  openWithDefaultHandler(url);
}

}  // namespace kemto
