// The program options over any bytes: splitting never fails badly, and what it splits, quoted
// again word by word, splits back into the same arguments.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/launcher_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string options(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  const bool split = kemto::splitOptions(options, arguments);
  if (options.find('\0') != std::string::npos && split) __builtin_trap();
  if (!split) {
    if (!arguments.empty()) __builtin_trap();
    return 0;
  }
  std::string quoted;
  for (const std::string& argument : arguments) {
    gchar* word = g_shell_quote(argument.c_str());
    quoted += word;
    quoted += ' ';
    g_free(word);
  }
  std::vector<std::string> again;
  if (!kemto::splitOptions(quoted, again) || again != arguments) __builtin_trap();
  return 0;
}
