// The ANSI code-page conversion of the settings file's lines: every byte survives both ways, in a
// single-byte code page and in a double-byte one (Windows' 932, Shift-JIS, as glibc's iconv reads
// and writes it).
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/codepage.h"

namespace {

using kemto::CodePage;

// Windows-1251's layout in outline: mapped, unmapped and duplicated high bytes.
CodePage::Table singleByteTable() {
  CodePage::Table t;
  t.single.fill(CodePage::kUnmapped);
  for (int b = 0xC0; b <= 0xFF; ++b) t.single[b] = 0x0410 + (b - 0xC0);
  for (int b = 0x80; b < 0x98; ++b) t.single[b] = 0x2000 + b;
  t.single[0x99] = 0x2080;  // the character of 0x80 once more
  return t;
}

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      std::fprintf(stderr, "iconv knows no conversion from %s to %s\n", from, to);
      std::abort();
    }
  }
  ~Converter() { ::iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of `in`; the bytes written, or -1 with errno (EINVAL: `in` ends inside a
  // sequence).
  long convert(const char* in, size_t length, char* out, size_t room) {
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* from = const_cast<char*>(in);
    char* to = out;
    size_t left = room;
    if (::iconv(cd_, &from, &length, &to, &left) == static_cast<size_t>(-1)) return -1;
    return static_cast<long>(room - left);
  }

 private:
  iconv_t cd_;
};

// A code page as iconv reads it, keeping what iconv writes back as the same bytes.
CodePage::Table iconvTable(const char* name) {
  Converter read("UTF-32LE", name);
  Converter write(name, "UTF-32LE");
  const auto character = [&](const char* bytes, int length) -> char32_t {
    char32_t c[2] = {};
    char back[8] = {};
    if (read.convert(bytes, length, reinterpret_cast<char*>(c), sizeof c) != 4 ||
        write.convert(reinterpret_cast<const char*>(c), 4, back, sizeof back) != length ||
        std::memcmp(back, bytes, static_cast<size_t>(length)) != 0) {
      return CodePage::kUnmapped;
    }
    return c[0];
  };
  CodePage::Table t;
  t.single.fill(CodePage::kUnmapped);
  for (int b = 0x80; b < 0x100; ++b) {
    const char byte = static_cast<char>(b);
    char32_t c[2];
    // A byte that iconv reads as the start of a longer sequence is a lead byte.
    if (read.convert(&byte, 1, reinterpret_cast<char*>(c), sizeof c) >= 0 || errno != EINVAL) {
      t.single[b] = character(&byte, 1);
      continue;
    }
    t.single[b] = CodePage::kLeadByte;
    for (int trail = 0; trail < 0x100; ++trail) {
      const char pair[2] = {byte, static_cast<char>(trail)};
      t.pairs.push_back(character(pair, 2));
    }
  }
  if (t.pairs.empty()) {
    std::fprintf(stderr, "iconv reads %s with no lead bytes\n", name);
    std::abort();
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CodePage singleByte(singleByteTable());
  static const CodePage doubleByte(iconvTable("CP932"));
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const CodePage* codePage : {&singleByte, &doubleByte}) {
    if (codePage->encode(codePage->decode(bytes)) != bytes) __builtin_trap();
    // Any text, valid UTF-8 or not, is written with the line ends and NULs it holds and no other:
    // a text field stays one line of the settings file.
    const std::string written = codePage->encode(bytes);
    for (const char end : {'\r', '\n', '\0'}) {
      if (std::count(written.begin(), written.end(), end) !=
          std::count(bytes.begin(), bytes.end(), end)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
