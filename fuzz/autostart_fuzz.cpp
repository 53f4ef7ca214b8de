// The autostart entry over any executable path: written, then read back as a desktop reads it
// (GLib's key-file reader, then the Exec rules), it must name the same path, in one group.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/autostart_linux.h"

namespace {

struct KeyFileDeleter {
  void operator()(GKeyFile* keys) const { g_key_file_unref(keys); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> entry = kemto::autostartEntryText(path);
  // Every path that a key file can hold (UTF-8 without NUL) has an entry, and no other.
  const bool fits = !path.empty() && g_utf8_validate_len(path.data(), path.size(), nullptr);
  if (entry.has_value() != fits) __builtin_trap();
  if (!entry) return 0;

  const std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), entry->data(), entry->size(), G_KEY_FILE_NONE,
                                 nullptr)) {
    __builtin_trap();
  }
  gsize groups = 0;
  g_strfreev(g_key_file_get_groups(keys.get(), &groups));
  if (groups != 1) __builtin_trap();
  gchar* exec = g_key_file_get_string(keys.get(), "Desktop Entry", "Exec", nullptr);
  if (exec == nullptr) __builtin_trap();
  std::string program;
  const bool read = kemto::desktopExecProgram(exec, program);
  g_free(exec);
  if (!read || program != path) __builtin_trap();
  return 0;
}
