// A code page of one or two bytes a character as a FileText: bytes to UTF-8 and back, keeping every
// byte.
//
// The table gives the character of each byte, and of each lead byte followed by each trail byte,
// as the system's own conversion reads them. A byte sequence is a character only when that
// character is written back as the same bytes. Anything else (a lone lead byte, a lead byte whose
// next byte makes no character with it, a byte with no character, a sequence whose character the
// code page writes with other bytes) travels through the program as escapes, U+DC00 plus the
// byte, one for each byte, so that writing the text gives back the bytes it came from. Bytes below
// 0x80 are ASCII. A character the code page cannot write becomes '?', as the system's own
// conversion does.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/filetext.h"

namespace kemto {

class CodePage final : public FileText {
 public:
  static constexpr char32_t kUnmapped = 0xFFFFFFFF;
  static constexpr char32_t kLeadByte = 0xFFFFFFFE;

  struct Table {
    // The character of each byte on its own; kUnmapped for none, kLeadByte for a byte that begins
    // two-byte characters (and has none on its own).
    std::array<char32_t, 256> single;
    // For each lead byte, in the order of their values, the character of it followed by each
    // trail byte: 256 a lead byte, kUnmapped for none.
    std::vector<char32_t> pairs;
  };

  explicit CodePage(Table table);

  std::string decode(std::string_view fileBytes) const override;
  std::string encode(std::string_view text) const override;

 private:
  // A character and the bytes that write it: one byte, or a lead byte (0x80 or more) times 256
  // plus a trail byte.
  struct Written {
    char32_t character;
    std::uint16_t bytes;
  };
  char32_t& characterOf(std::uint16_t bytes);

  std::array<char32_t, 256> single_{};
  std::array<std::uint8_t, 256> leadRow_{};  // 1 + the lead byte's row in pairs_; 0: no lead byte
  std::vector<char32_t> pairs_;              // 256 a row
  std::vector<Written> written_;             // by character
};

}  // namespace kemto
