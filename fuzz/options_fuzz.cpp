// The program options over any bytes: splitting never fails badly, reads nothing past a NUL byte,
// and what each rule set splits, quoted again word by word by the same rules, splits back into the
// same arguments.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/launcher_linux.h"

namespace {

using Words = std::vector<std::string>;

std::string quoteForShell(const Words& words) {
  std::string quoted;
  for (const std::string& word : words) {
    gchar* text = g_shell_quote(word.c_str());
    quoted += text;
    quoted += ' ';
    g_free(text);
  }
  return quoted;
}

// Each word in double quotes; backslashes doubled where a quote follows them, quotes escaped.
std::string quoteForWindows(const Words& words) {
  std::string quoted;
  for (const std::string& word : words) {
    quoted += '"';
    size_t backslashes = 0;
    for (const char c : word) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      quoted += c;
      backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += "\" ";
  }
  return quoted;
}

bool holdsNul(const Words& words) {
  for (const std::string& word : words) {
    if (word.find('\0') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string options(reinterpret_cast<const char*>(data), size);
  const std::string beforeNul = options.substr(0, options.find('\0'));

  const std::optional<Words> shell = kemto::splitByShellRules(options);
  if (shell != kemto::splitByShellRules(beforeNul)) __builtin_trap();
  if (shell && (holdsNul(*shell) || kemto::splitByShellRules(quoteForShell(*shell)) != shell)) {
    __builtin_trap();
  }

  const Words windows = kemto::splitByWindowsRules(options);
  if (windows != kemto::splitByWindowsRules(beforeNul) || holdsNul(windows)) __builtin_trap();
  if (kemto::splitByWindowsRules(quoteForWindows(windows)) != windows) __builtin_trap();

  if (kemto::splitOptions(options) != shell.value_or(windows)) __builtin_trap();
  return 0;
}
