// The settings file reader over any bytes: it applies what it can or raises the load error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persist/settingsfile.h"
#include "platform/error.h"

namespace {

struct Handlers : kemto::SessionSettings::Handlers {
  void cbautostartClick() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const kemto::Utf8FileText text;
  kemto::SessionSettings settings;
  Handlers handlers;
  settings.setHandlers(&handlers);
  try {
    kemto::applySettingsText(bytes, settings, text);
  } catch (const kemto::Error&) {
    return 0;
  }
  // What was read must write back as eleven lines that read back the same.
  const std::string saved = kemto::settingsText(settings, text);
  const auto savedLines = kemto::splitLines(saved);
  if (savedLines.size() != 11) __builtin_trap();
  // A file used whole loses nothing: its texts and switches come back byte for byte. (An empty
  // file is used whole too: it has nothing to lose.)
  if (!bytes.empty() && kemto::usesWholeFile(bytes)) {
    auto lines = kemto::splitLines(bytes);
    if (lines.size() == 10) lines.emplace_back();
    for (const size_t kept : {2, 3, 4, 5, 6, 8, 9, 10}) {
      if (lines[kept] != savedLines[kept]) __builtin_trap();
    }
  }
  kemto::SessionSettings again;
  kemto::applySettingsText(saved, again, text);
  if (kemto::settingsText(again, text) != saved) __builtin_trap();
  return 0;
}
