#include "persist/codepage.h"

#include <gtest/gtest.h>

namespace kemto {
namespace {

// Windows-1251 as far as these tests need it: 0xC0..0xFF are А..я, 0x98 has no character,
// and 0x88 (the euro sign) is given the character of 0x80 a second time to act as a duplicate.
SingleByteCodePage::Table cp1251Part() {
  SingleByteCodePage::Table table;
  table.fill(SingleByteCodePage::kUnmapped);
  for (int b = 0xC0; b <= 0xFF; ++b) table[b] = 0x0410 + (b - 0xC0);
  table[0x80] = 0x0402;
  table[0x88] = 0x0402;
  table[0xA0] = 0x00A0;
  return table;
}

TEST(SingleByteCodePage, CyrillicBothWays) {
  const SingleByteCodePage cp(cp1251Part());
  const std::string ansi = "\xEF\xF3\xF1\xEA\xEE\xE2 \xF7\xE0\xF1:";  // "пусков час:"
  const std::string utf8 =
      "\xD0\xBF\xD1\x83\xD1\x81\xD0\xBA\xD0\xBE\xD0\xB2 \xD1\x87\xD0\xB0\xD1\x81:";
  EXPECT_EQ(cp.decode(ansi), utf8);
  EXPECT_EQ(cp.encode(utf8), ansi);
}

TEST(SingleByteCodePage, EveryByteSurvivesARoundTrip) {
  const SingleByteCodePage cp(cp1251Part());
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(cp.encode(cp.decode(all)), all);
  EXPECT_EQ(cp.decode("\x98"), "\xED\xB2\x98");  // U+DC98, the escape of byte 0x98
}

TEST(SingleByteCodePage, CharactersItCannotWriteBecomeQuestionMarks) {
  const SingleByteCodePage cp(cp1251Part());
  EXPECT_EQ(cp.encode("\xE2\x82\xAC"), "?");  // U+20AC is not in this table
  EXPECT_EQ(cp.encode("a\xFF"
                      "b\xC3"),
            "a?b?");                          // broken UTF-8
  EXPECT_EQ(cp.encode("\xED\xB0\x80"), "?");  // U+DC00 escapes no byte of 0x80..0xFF
}

}  // namespace
}  // namespace kemto
