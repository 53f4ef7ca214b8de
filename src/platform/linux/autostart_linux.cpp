#include "platform/linux/autostart_linux.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/executable_linux.h"
#include "platform/linux/files_linux.h"

namespace kemto {

std::string desktopExecValue(std::string_view path) {
  std::string quoted = "\"";
  for (const char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';

  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

bool desktopExecProgram(std::string_view exec, std::string& path) {
  if (exec.size() < 2 || exec.front() != '"' || exec.back() != '"') return false;
  const std::string_view inside = exec.substr(1, exec.size() - 2);
  std::string program;
  for (size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (c == '"') return false;  // a second argument, or text after the quote
    if (c == '\\' || c == '%') {
      if (i + 1 == inside.size()) return false;
      const char next = inside[++i];
      const bool escaped =
          c == '%' ? next == '%' : next == '"' || next == '`' || next == '$' || next == '\\';
      if (!escaped) return false;
      program += next;
      continue;
    }
    program += c;
  }
  path = std::move(program);
  return true;
}

std::optional<std::string> autostartEntryText(const std::string& executablePath) {
  if (executablePath.empty() ||
      !g_utf8_validate_len(executablePath.data(), executablePath.size(), nullptr)) {
    return std::nullopt;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=kemto\n"
         "Exec=" +
         desktopExecValue(executablePath) +
         "\n"
         "Icon=kemto\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart() : XdgAutostart(userConfigHome()) {}

XdgAutostart::XdgAutostart(const std::string& configHome) : folder_(configHome + "/autostart") {}

std::optional<std::string> XdgAutostart::entryPath(const std::string& name) const {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return folder_ + "/" + name + ".desktop";
}

bool XdgAutostart::exists(const std::string& name) {
  const std::optional<std::string> path = entryPath(name);
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) == 0;
}

bool XdgAutostart::write(const std::string& name, const std::string& executablePath) {
  const std::optional<std::string> path = entryPath(name);
  const std::optional<std::string> text = autostartEntryText(executablePath);
  if (!path || !text || !makeFolders(folder_)) return false;
  PosixFiles files;
  std::string reason;
  return files.replace(*path, *text, reason);
}

void XdgAutostart::remove(const std::string& name) {
  if (const std::optional<std::string> path = entryPath(name)) ::unlink(path->c_str());
}

}  // namespace kemto
