// The argument recorder, the program the launch tests start directly and through the desktop's
// default handlers: each start leaves a record of its executable, folder, session and arguments in
// KEMTO_RECORD_DIR (see DesktopHome). Also the children a start left this process, and the reaper
// that brings every process started, however deep, back to it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux/lib/desktop_home.h"
#include "linux/lib/read_file.h"

namespace kemto::test {

inline const std::string kRecorder = KEMTO_ARGV_RECORDER;

// A copy of the argument recorder under another name.
inline void copyRecorder(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(kRecorder, to);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

// ---------------------------------------------------------------------------------------------
// Processes.

struct ProcessState {
  pid_t pid;
  char state;  // as in /proc/<pid>/stat: R, S, Z, ...
};

// The state of a process, when it is still there.
inline std::optional<ProcessState> processState(pid_t pid, pid_t* parent = nullptr) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');  // the command name may hold anything
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  pid_t ppid = 0;
  if (!(fields >> state >> ppid)) return std::nullopt;
  if (parent != nullptr) *parent = ppid;
  return ProcessState{pid, state};
}

// Every child of this process, in whatever state, from /proc.
inline std::vector<ProcessState> childrenOfThisProcess() {
  std::vector<ProcessState> children;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0;
    const std::optional<ProcessState> state = processState(std::stoi(name), &parent);
    if (state && parent == ::getpid()) children.push_back(*state);
  }
  return children;
}

inline std::string describe(const std::vector<ProcessState>& processes) {
  std::string text;
  for (const ProcessState& p : processes) {
    text += std::to_string(p.pid) + " (" + std::string(1, p.state) + ") ";
  }
  return text.empty() ? "none" : text;
}

// Makes this process the reaper of everything it starts, however deep: a program started through
// a double fork comes back here as a child. So "no child left" means that every process started
// has ended, and "no child at all, at once" that nothing was started.
class Reaper {
 public:
  Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Reaper() {
    for (const ProcessState& child : childrenOfThisProcess()) ::kill(child.pid, SIGKILL);
    waitForAll();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Reaps children until none is left; false when one is still running after kPatience.
  bool waitForAll() {
    return waitFor([] {
      for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) continue;
        if (pid < 0 && errno == EINTR) continue;
        return pid < 0;  // ECHILD: nobody left
      }
    });
  }
};

// What the argument recorder wrote down about one start.
struct Record {
  pid_t pid = 0;
  std::string exe;
  std::string cwd;
  pid_t sid = 0;
  std::vector<std::string> argv;
};

inline fs::path recordFolder() { return std::getenv("KEMTO_RECORD_DIR"); }

// Reads and removes every finished record.
inline std::vector<Record> takeRecords() {
  std::vector<Record> records;
  for (const fs::directory_entry& entry : fs::directory_iterator(recordFolder())) {
    if (entry.path().extension() != ".rec") continue;
    const std::string bytes = readFile(entry.path());
    std::vector<std::string> fields;
    for (size_t start = 0; start < bytes.size();) {
      const size_t end = bytes.find('\0', start);
      fields.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 4) throw std::runtime_error("short record " + entry.path().string());
    Record record;
    record.pid = std::stoi(entry.path().stem().string());
    record.exe = fields[0];
    record.cwd = fields[1];
    record.sid = std::stoi(fields[2]);
    record.argv.assign(fields.begin() + 3, fields.end());
    records.push_back(std::move(record));
    fs::remove(entry.path());
  }
  return records;
}

}  // namespace kemto::test
