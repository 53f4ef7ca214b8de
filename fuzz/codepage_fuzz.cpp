// The ANSI code-page conversion of the settings file's lines: every byte survives both ways.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persist/codepage.h"

namespace {

// Windows-1251's layout in outline: mapped, unmapped and duplicated high bytes.
kemto::SingleByteCodePage::Table table() {
  kemto::SingleByteCodePage::Table t;
  t.fill(kemto::SingleByteCodePage::kUnmapped);
  for (int b = 0xC0; b <= 0xFF; ++b) t[b] = 0x0410 + (b - 0xC0);
  for (int b = 0x80; b < 0x98; ++b) t[b] = 0x2000 + b;
  t[0x99] = 0x2080;  // the character of 0x80 once more
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kemto::SingleByteCodePage codePage(table());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (codePage.encode(codePage.decode(bytes)) != bytes) __builtin_trap();
  codePage.encode(bytes);  // any text, valid UTF-8 or not
  return 0;
}
