// A single-byte code page as a FileText: bytes to UTF-8 and back, keeping every byte.
//
// The table gives the character of each byte, or kUnmapped. A byte with no character of its own
// (or one whose character the code page writes with another byte) is carried through the program
// as an escape, U+DC00 plus the byte, so that writing the text gives back the byte it came from.
// A character the code page cannot write becomes '?', as the system's own conversion does.
#pragma once

#include <array>
#include <map>

#include "platform/filetext.h"

namespace kemto {

class SingleByteCodePage final : public FileText {
 public:
  static constexpr char32_t kUnmapped = 0xFFFFFFFF;
  using Table = std::array<char32_t, 256>;

  explicit SingleByteCodePage(const Table& table);

  std::string decode(std::string_view fileBytes) const override;
  std::string encode(std::string_view text) const override;

 private:
  Table toChar_{};
  std::map<char32_t, unsigned char> toByte_;
};

}  // namespace kemto
