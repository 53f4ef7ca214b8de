#include "platform/linux/launcher_linux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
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
#include <system_error>
#include <thread>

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

// How the program is started, and why so.
//
// One posix_spawn: glibc clones a process that shares this one's memory (CLONE_VM with
// CLONE_VFORK), so nothing of kemto's memory is copied or marked copy-on-write, and the calling
// thread waits only until the new process's execve has succeeded or failed. In that process:
// a session of its own (POSIX_SPAWN_SETSID), every signal's disposition back to the default and
// an empty signal mask, standard input from /dev/null, the folder, and nothing of kemto's files
// but the standard three. glibc reports the first of those steps that failed, or execve's failure,
// as posix_spawn's result: the error number alone, not which step it was (see spawnFailure).
//
// So the program is kemto's child. A double fork (a child that calls setsid, forks the program and
// ends) would make it nobody's child from the start and keep it from leading its session, at the
// cost of two forks of a large process and a wait for the first child: milliseconds at the start
// time. What the single spawn gives up in detachment, and why that is sound:
// - Its parent is kemto until kemto ends; then the kernel re-parents it to the nearest subreaper
//   (such as the user's service manager) or to init, which reap it as before. Nothing ties its life
//   to kemto's: no parent-death signal is set, its session and process group are its own, so
//   kill()s of kemto's group, Ctrl+C and a hangup of kemto's terminal never reach it; and because
//   its group lies in another session, kemto's end cannot leave it newly orphaned, so the kernel
//   sends it no SIGHUP and SIGCONT then.
// - While kemto runs kemto must reap it, or its end would leave a zombie: a thread of its own
//   waits for exactly that process (reapWhenItEnds). The GUI thread never waits for it, and
//   SIGCHLD's disposition stays as GLib and Qt set it: their child watches wait only for the
//   children they started, so the program's SIGCHLD finds nothing of theirs and is passed by.
// - It leads its session instead of being a member of one it does not lead. It starts without a
//   controlling terminal all the same; it could acquire one only by opening a terminal itself
//   without O_NOCTTY, and that terminal would belong to its session alone, never to kemto's.

// Owners of posix_spawn's two descriptions. Neither init can fail in glibc.
class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Every signal, glibc's own two among them. sigfillset leaves out the real-time signals glibc
// keeps for itself (32 and 33: thread cancellation, set*id across threads), and posix_spawn sets
// those two to "ignored" in the new process unless they are among the signals to set to the
// default; ignored they would stay past execve, in a program to which they are real-time signals
// like any other.
sigset_t everySignal() {
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  return all;
}

// Puts the settings of the program's process (see above) into `attributes` and `actions`: 0, or
// the error number of the one that could not be made.
int describeProgramProcess(SpawnAttributes& attributes, SpawnFileActions& actions, int devNull,
                           int folder) {
  const sigset_t all = everySignal();
  sigset_t none;
  sigemptyset(&none);
  int error = ::posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (error == 0) error = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  // glibc takes a copy of /dev/null even when it already is descriptor 0 (this program's
  // standard input was closed): it clears close-on-exec then.
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(actions.get(), devNull, STDIN_FILENO);
  if (error == 0 && folder >= 0) {
    error = ::posix_spawn_file_actions_addfchdir_np(actions.get(), folder);
  }
  // Nothing of this program's files but the standard three: its own descriptors are all
  // close-on-exec, but a library's or those it inherited may not be.
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  return error;
}

// Whether execve's failure is the file's: it exists, but the system will not run it.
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

// Whether this process may enter the folder: a name looked up in it asks for the search
// permission that entering it asks for.
bool canEnter(int folder) {
  const UniqueFd itself(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return static_cast<bool>(itself);
}

// What posix_spawn's failure `error` says of the program at `path`. The folder was opened before
// (`folder`, or -1 for none), so in the new process only entering it can still fail, without the
// search permission: EACCES, as execve says of a file it may not run. The folder is looked at
// again to tell the two apart: a folder that cannot be entered is not the program's fault. The
// session cannot fail (a new process leads no process group), nor can the copy of /dev/null or
// the closing. Anything else is execve's, or the system's (no memory, no process to be had).
Launcher::Launched spawnFailure(int error, const std::string& path, int folder) {
  if (folder >= 0 && !canEnter(folder)) return systemFailure(Outcome::failed, error);
  if (!fileCannotRun(error)) return systemFailure(Outcome::failed, error);
  struct stat st {};
  if (error == ENOENT && ::stat(path.c_str(), &st) != 0) {
    return systemFailure(Outcome::notFound, error);  // removed since it was found
  }
  return systemFailure(Outcome::notExecutable, error);
}

// Reaps the program when it ends, on a thread of its own that waits for that process alone and
// ends with it. The thread takes none of kemto's signals. When no thread can be had the program
// runs all the same, and its zombie stays until kemto ends. (Were SIGCHLD ignored, as kemto's own
// parent may have left it, the kernel would reap the program itself and the wait would end with
// ECHILD.) Any thread of kemto may reap it, the one that started it or not.
void reapWhenItEnds(pid_t program) {
  sigset_t all;
  sigset_t kept;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &kept);
  try {
    std::thread([program] {
      while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

Launcher::Launched startProgram(const std::string& path, const std::string& name,
                                const std::string& options, const std::string& folder) {
  std::vector<std::string> arguments = splitOptions(options);
  std::string first = name;
  std::vector<char*> argv{first.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return systemFailure(Outcome::failed, errno);
  // Opened here, so that a folder that is not there or cannot be reached says so with its own
  // error number, which the new process's would not tell from the program's.
  UniqueFd folderFd;
  if (!folder.empty()) {
    folderFd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) return systemFailure(Outcome::failed, errno);
  }
  SpawnAttributes attributes;
  SpawnFileActions actions;
  if (const int error = describeProgramProcess(attributes, actions, devNull.get(), folderFd.get());
      error != 0) {
    return systemFailure(Outcome::failed, error);
  }
  pid_t program = 0;
  if (const int error = ::posix_spawn(&program, path.c_str(), actions.get(), attributes.get(),
                                      argv.data(), environ);
      error != 0) {
    return spawnFailure(error, path, folderFd.get());
  }
  reapWhenItEnds(program);
  return {Outcome::started, ""};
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
    if (isExecutableFile(inFolder)) return startProgram(inFolder, program, options, folder);
    return openFile(inFolder);
  }
  const int missing = errno;
  if (program.find('/') == std::string::npos) {
    if (const std::optional<std::string> found = findInPath(program)) {
      return startProgram(*found, program, options, folder);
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
