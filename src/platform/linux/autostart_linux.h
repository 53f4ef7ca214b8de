// The run-at-logon entry as an XDG autostart desktop entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/autostart.h"

namespace kemto {

// The Exec value that starts the program at `path`, as it stands in the file: the path as one
// double-quoted argument ('"', '`', '$' and '\' escaped with '\', '%' written as "%%"), then the
// key file's escapes ('\' doubled; newline, tab and carriage return as \n, \t and \r).
std::string desktopExecValue(std::string_view path);

// The program of an Exec value as a key-file reader returns it (its escapes undone): one
// double-quoted argument by the Exec rules above; false when the value is anything else.
bool desktopExecProgram(std::string_view exec, std::string& path);

// The whole entry that starts the executable; nothing when the path cannot stand in a desktop
// entry (empty, or not UTF-8, which also excludes NUL).
std::optional<std::string> autostartEntryText(const std::string& executablePath);

class XdgAutostart final : public Autostart {
 public:
  // The user's autostart folder: $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
  XdgAutostart();
  // The autostart folder of a user whose configuration folder is `configHome`.
  explicit XdgAutostart(const std::string& configHome);

  // The entry is the file <name>.desktop in the autostart folder.
  bool exists(const std::string& name) override;
  // Made when missing, like the folder (0700); replaced in one step, never half written.
  bool write(const std::string& name, const std::string& executablePath) override;
  void remove(const std::string& name) override;

 private:
  std::optional<std::string> entryPath(const std::string& name) const;

  std::string folder_;
};

}  // namespace kemto
