#include "platform/linux/launcher_linux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/linux/error_linux.h"
#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

using Outcome = Launcher::Launched::Outcome;

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
struct GStrvDeleter {
  void operator()(gchar** strings) const { g_strfreev(strings); }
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

Launcher::Launched systemFailure(Outcome outcome, int error) {
  return {outcome, systemReason(error)};
}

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

// A regular file that begins as the kernel's own program formats do: an ELF image or "#!".
bool looksLikeAProgram(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char start[4] = {};
  const ssize_t n = ::read(file.get(), start, sizeof start);
  const std::string_view head(start, n > 0 ? static_cast<size_t>(n) : 0);
  return head ==
             "\x7f"
             "ELF" ||
         head.substr(0, 2) == "#!";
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

}  // namespace

// GIO with GObject, loaded when a document or an address is first handed to the desktop's default
// handler: nothing else the program does needs them, and they cost memory and start-up time.
// GLib itself, which the rest of this file uses, comes with the toolkit anyway. Only the
// declarations of <gio/gio.h> are compiled in; the program does not link GIO.
struct DesktopLauncher::Gio {
  // The loaded library, or why it could not be loaded, in the loader's words after kemto's. GIO
  // and GObject register types that can never be unregistered, and are marked to stay loaded;
  // closing the handle only gives up this reference.
  explicit Gio(const std::string& library)
      : handle(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)),
        library_(library) {
    if (!handle) {
      const char* why = ::dlerror();
      reason = kCannotLoad + (why != nullptr ? why : quoted(library) + " не се отваря");
      return;
    }
    if (!find(launchDefaultForUri, "g_app_info_launch_default_for_uri") ||
        !find(fileForPath, "g_file_new_for_path") || !find(fileUri, "g_file_get_uri") ||
        !find(ioErrorQuark, "g_io_error_quark") || !find(unref, "g_object_unref")) {
      handle.reset();
    }
  }

  bool loaded() const { return handle != nullptr; }

  struct Closer {
    void operator()(void* library) const { ::dlclose(library); }
  };
  std::unique_ptr<void, Closer> handle;
  std::string reason;
  decltype(&g_app_info_launch_default_for_uri) launchDefaultForUri = nullptr;
  decltype(&g_file_new_for_path) fileForPath = nullptr;
  decltype(&g_file_get_uri) fileUri = nullptr;
  decltype(&g_io_error_quark) ioErrorQuark = nullptr;
  decltype(&g_object_unref) unref = nullptr;

 private:
  static inline const std::string kCannotLoad = "GIO не може да се зареди: ";

  static std::string quoted(const std::string& name) { return "„" + name + "“"; }

  std::string library_;

  template <typename Function>
  bool find(Function& function, const char* name) {
    ::dlerror();
    function = reinterpret_cast<Function>(::dlsym(handle.get(), name));
    if (function != nullptr) return true;
    const char* why = ::dlerror();
    reason =
        kCannotLoad + (why != nullptr ? why : "в " + quoted(library_) + " няма " + quoted(name));
    return false;
  }
};

namespace {

Launcher::Launched openUri(const DesktopLauncher::Gio& gio, const std::string& uri) {
  ErrorSlot error;
  if (gio.launchDefaultForUri(uri.c_str(), nullptr, error.out())) {
    return {Outcome::started, ""};
  }
  const GError* failure = error.get();
  if (failure == nullptr) return {Outcome::failed, ""};
  Outcome outcome = Outcome::failed;
  if (g_error_matches(failure, gio.ioErrorQuark(), G_IO_ERROR_NOT_SUPPORTED)) {
    outcome = Outcome::noHandler;
  } else if (g_error_matches(failure, gio.ioErrorQuark(), G_IO_ERROR_NOT_FOUND)) {
    outcome = Outcome::notFound;
  }
  return {outcome, failure->message};
}

// A file that is no program to run here: whatever opens its kind of document. A program file that
// only lacks the execute permission is reported as such when nothing opens it: that says what to
// mend better than "nothing opens it" does.
Launcher::Launched openDocument(const DesktopLauncher::Gio& gio, const std::string& path) {
  const auto unref = [&gio](GFile* file) { gio.unref(file); };
  std::unique_ptr<GFile, decltype(unref)> file(gio.fileForPath(path.c_str()), unref);
  std::unique_ptr<char, GFreeDeleter> uri(gio.fileUri(file.get()));
  if (!uri) return {Outcome::failed, ""};
  Launcher::Launched opened = openUri(gio, uri.get());
  if (opened.outcome == Outcome::noHandler && looksLikeAProgram(path)) {
    return systemFailure(Outcome::notExecutable, EACCES);
  }
  return opened;
}

// What the program's process reports through the pipe when it cannot become the program. Written
// in one write(), far below PIPE_BUF, so it arrives whole or not at all.
struct ChildReport {
  enum class Step : int { session, fork, folder, input, exec } step;
  int error;
};

[[noreturn]] void reportAndExit(int reportFd, ChildReport::Step step, int error) {
  const ChildReport report{step, error};
  [[maybe_unused]] const ssize_t ignored = ::write(reportFd, &report, sizeof report);
  ::_exit(127);
}

// Runs in the child of fork(), in a copy of a multithreaded process: async-signal-safe calls only,
// on what was made before the fork. The child starts a session, forks the program's process and
// ends at once, so the program is nobody's child here and nothing waits for it. Every failure on
// the way goes to `reportFd`, which closes when execv succeeds.
[[noreturn]] void startInChild(const char* path, char* const* argv, const char* folder, int devNull,
                               int reportFd, const sigset_t& programMask) {
  if (::setsid() < 0) reportAndExit(reportFd, ChildReport::Step::session, errno);
  const pid_t program = ::_Fork();
  if (program < 0) reportAndExit(reportFd, ChildReport::Step::fork, errno);
  if (program > 0) ::_exit(0);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  ::sigprocmask(SIG_SETMASK, &programMask, nullptr);
  if (folder != nullptr && ::chdir(folder) != 0) {
    reportAndExit(reportFd, ChildReport::Step::folder, errno);
  }
  if (::dup2(devNull, STDIN_FILENO) < 0) reportAndExit(reportFd, ChildReport::Step::input, errno);
  // Nothing of this program's files but the standard three, and the report pipe until execv.
  if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
  ::close_range(reportFd < 3 ? 3U : static_cast<unsigned>(reportFd) + 1, ~0U, 0);
  ::execv(path, argv);
  reportAndExit(reportFd, ChildReport::Step::exec, errno);
}

// Whether execv's failure is the file's: it exists, but the system will not run it.
bool fileCannotRun(int error) {
  switch (error) {
    case EACCES:   // no execute permission on it or on the way to it, a noexec mount
    case ENOEXEC:  // no format the system runs
    case ENOENT:   // the file is there: its interpreter or loader is not
    case ENOTDIR:  // the same, somewhere on the interpreter's path
    case EISDIR:   // an interpreter that is a folder
    case ELOOP:
    case ENAMETOOLONG:
    case ETXTBSY:
    case EPERM:
    case ELIBBAD:
      return true;
    default:
      return false;
  }
}

Launcher::Launched startDetached(const std::string& path, const std::string& name,
                                 const std::string& options, const std::string& folder) {
  std::vector<std::string> arguments = splitOptions(options);
  std::string first = name;
  std::vector<char*> argv{first.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return systemFailure(Outcome::failed, errno);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return systemFailure(Outcome::failed, errno);
  const UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);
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
                 devNull.get(), reportWrite.get(), none);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  reportWrite.reset();  // the end of file comes when the program's process has it closed
  if (child < 0) return systemFailure(Outcome::failed, forkError);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  ChildReport report{};
  size_t received = 0;
  while (received < sizeof report) {
    const ssize_t n = ::read(reportRead.get(), reinterpret_cast<char*>(&report) + received,
                             sizeof report - received);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemFailure(Outcome::failed, errno);
    if (n == 0) break;
    received += static_cast<size_t>(n);
  }
  if (received == 0) {
    // Nothing reported: execv succeeded, unless the first child died before it could fork.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {Outcome::started, ""};
    return {Outcome::failed, ""};
  }
  if (received < sizeof report) return {Outcome::failed, ""};
  if (report.step != ChildReport::Step::exec || !fileCannotRun(report.error)) {
    return systemFailure(Outcome::failed, report.error);
  }
  struct stat st {};
  if (report.error == ENOENT && ::stat(path.c_str(), &st) != 0) {
    return systemFailure(Outcome::notFound, report.error);  // removed since it was found
  }
  return systemFailure(Outcome::notExecutable, report.error);
}

}  // namespace

std::optional<std::vector<std::string>> splitByShellRules(const std::string& options) {
  int argc = 0;
  gchar** argv = nullptr;
  ErrorSlot error;
  if (!g_shell_parse_argv(options.c_str(), &argc, &argv, error.out())) {
    if (g_error_matches(error.get(), G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING)) {
      return std::vector<std::string>();
    }
    return std::nullopt;
  }
  const std::unique_ptr<gchar*, GStrvDeleter> owner(argv);
  return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> splitByWindowsRules(const std::string& options) {
  const std::string_view text = std::string_view(options).substr(0, options.find('\0'));
  std::vector<std::string> arguments;
  std::string argument;
  bool inArgument = false;  // also an empty one, once a quote was seen
  bool quoted = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inArgument) arguments.push_back(std::move(argument));
      argument.clear();
      inArgument = false;
      ++i;
      continue;
    }
    inArgument = true;
    if (c == '\\') {
      const size_t end = std::min(text.find_first_not_of('\\', i), text.size());
      const size_t backslashes = end - i;
      i = end;
      if (i < text.size() && text[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
          ++i;
        }  // else the quote is read as a quote next
      } else {
        argument.append(backslashes, '\\');
      }
    } else if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        argument += '"';
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
    } else {
      argument += c;
      ++i;
    }
  }
  if (inArgument) arguments.push_back(std::move(argument));
  return arguments;
}

std::vector<std::string> splitOptions(const std::string& options) {
  if (std::optional<std::vector<std::string>> arguments = splitByShellRules(options)) {
    return std::move(*arguments);
  }
  return splitByWindowsRules(options);
}

DesktopLauncher::DesktopLauncher(std::string gioLibrary) : gioLibrary_(std::move(gioLibrary)) {}

DesktopLauncher::~DesktopLauncher() = default;

const DesktopLauncher::Gio& DesktopLauncher::gio() {
  // A library that could not be loaded is tried again next time: it may have been installed since.
  if (!gio_ || !gio_->loaded()) gio_ = std::make_unique<Gio>(gioLibrary_);
  return *gio_;
}

Launcher::Launched DesktopLauncher::openWithDefaultHandler(const std::string& uri) {
  const Gio& loaded = gio();
  if (!loaded.loaded()) return {Outcome::failed, loaded.reason};
  return openUri(loaded, uri);
}

Launcher::Launched DesktopLauncher::openFile(const std::string& path) {
  const Gio& loaded = gio();
  if (!loaded.loaded()) return {Outcome::failed, loaded.reason};
  return openDocument(loaded, path);
}

Launcher::Launched DesktopLauncher::launch(const std::string& program, const std::string& options,
                                           const std::string& folder) {
  if (program.empty() || program.find('\0') != std::string::npos) return {Outcome::notFound, ""};
  const std::string inFolder =
      absolutePath(program.front() == '/' ? program : joinPath(folder, program));
  struct stat st {};
  if (::stat(inFolder.c_str(), &st) == 0) {
    if (isExecutableFile(inFolder)) return startDetached(inFolder, program, options, folder);
    return openFile(inFolder);
  }
  const int missing = errno;
  if (program.find('/') == std::string::npos) {
    if (const std::optional<std::string> found = findInPath(program)) {
      return startDetached(*found, program, options, folder);
    }
  }
  if (g_uri_peek_scheme(program.c_str()) != nullptr) return openWithDefaultHandler(program);
  // A name the system could not even look at (a folder on the way that may not be read) is no
  // proof that nothing is there.
  return systemFailure(
      missing == ENOENT || missing == ENOTDIR ? Outcome::notFound : Outcome::failed, missing);
}

void DesktopLauncher::openUrl(const std::string& url) {
  if (url.empty() || url.find('\0') != std::string::npos) return;
  if (url.front() == '/') {
    openFile(url);  // a document: the README that ships with the program
  } else {
    openWithDefaultHandler(url);
  }
}

}  // namespace kemto
