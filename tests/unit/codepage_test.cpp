#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/utf8.h"

namespace kemto {
namespace {

constexpr char32_t kNone = CodePage::kUnmapped;

std::string utf8(std::initializer_list<char32_t> characters) {
  std::string text;
  for (const char32_t c : characters) appendUtf8(text, c);
  return text;
}

// Windows-1251 as far as these tests need it: 0xC0..0xFF are А..я, 0x98 has no character,
// and 0x88 (the euro sign) is given the character of 0x80 a second time to act as a duplicate.
CodePage::Table cp1251Part() {
  CodePage::Table table;
  table.single.fill(kNone);
  for (int b = 0xC0; b <= 0xFF; ++b) table.single[b] = 0x0410 + (b - 0xC0);
  table.single[0x80] = 0x0402;
  table.single[0x88] = 0x0402;
  table.single[0xA0] = 0x00A0;
  return table;
}

// A double-byte code page in outline, after Shift-JIS: lead bytes 0x81, 0x82 and 0x88, single-byte
// half-width katakana, and the sequences a table from a system may hold that cannot keep their
// character: one that another sequence writes, one that is ASCII, one in the escape range, one
// whose second byte ends a line.
CodePage::Table doubleBytePart() {
  CodePage::Table table;
  table.single.fill(kNone);
  table.single[0xA1] = 0xFF61;  // ｡
  table.single[0xB1] = 0xFF71;  // ｱ
  table.single[0xA2] = 0xFF61;  // ｡ again
  for (const int lead : {0x81, 0x82, 0x88}) table.single[lead] = CodePage::kLeadByte;
  table.pairs.assign(3 * 256, kNone);
  const auto pair = [&table](int row, int trail, char32_t c) {
    table.pairs[row * 256 + trail] = c;
  };
  pair(0, 0x40, 0x3000);  // 0x81 0x40: ideographic space
  pair(0, 0x41, 0x3001);  // 、
  pair(0, 0x0A, 0x3002);  // ends a line
  pair(1, 0xA0, 0x3041);  // 0x82 0xA0: ぁ
  pair(1, 0x41, U'A');    // ASCII
  pair(2, 0x9F, 0x4E9C);  // 0x88 0x9F: 亜
  pair(2, 0x40, 0x3000);  // written as 0x81 0x40
  pair(2, 0x41, 0xDC85);  // the escape of byte 0x85
  return table;
}

TEST(CodePage, SingleByteCyrillicBothWays) {
  const CodePage cp(cp1251Part());
  const std::string ansi = "\xEF\xF3\xF1\xEA\xEE\xE2 \xF7\xE0\xF1:";  // "пусков час:"
  const std::string text =
      utf8({0x43F, 0x443, 0x441, 0x43A, 0x43E, 0x432, ' ', 0x447, 0x430, 0x441, ':'});
  EXPECT_EQ(cp.decode(ansi), text);
  EXPECT_EQ(cp.encode(text), ansi);
  // 0x98 has no character, and 0x88's is 0x80's: both travel as escapes.
  EXPECT_EQ(cp.decode("\x98\x88\x80"), utf8({0xDC98, 0xDC88, 0x0402}));
}

TEST(CodePage, DecodesEachSequenceAsItsCharacterOrAsOneEscapeAByte) {
  const CodePage cp(doubleBytePart());
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"a pair", "\x81\x40", utf8({0x3000})},
      {"pairs and single bytes", "a\x88\x9F\xA1\x82\xA0\xB1",
       utf8({'a', 0x4E9C, 0xFF61, 0x3041, 0xFF71})},
      {"a lead byte at the end", "x\x81", utf8({'x', 0xDC81})},
      {"a lead byte before a byte that makes nothing with it", "\x81z", utf8({0xDC81, 'z'})},
      {"a lead byte before a pair", "\x81\x81\x41", utf8({0xDC81, 0x3001})},
      {"a byte with no character", "\x80\x98", utf8({0xDC80, 0xDC98})},
      {"a single byte whose character another byte writes", "\xA2", utf8({0xDCA2})},
      {"a pair whose character another pair writes", "\x88\x40", utf8({0xDC88, '@'})},
      {"a pair giving an ASCII character", "\x82\x41", utf8({0xDC82, 'A'})},
      {"a pair giving an escape", "\x88\x41", utf8({0xDC88, 'A'})},
      {"a pair whose second byte ends a line", "\x81\n", utf8({0xDC81, '\n'})},
      {"ASCII", "C:\\kemto\\get.exe", "C:\\kemto\\get.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp.decode(c.bytes), c.text) << c.what;
    EXPECT_EQ(cp.encode(c.text), c.bytes) << c.what << ", written back";
  }
}

TEST(CodePage, CharactersItCannotWriteBecomeQuestionMarks) {
  const CodePage singleByte(cp1251Part());
  const CodePage doubleByte(doubleBytePart());
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"a character of neither page", utf8({0x20AC})},
      {"broken UTF-8", "\xC3"},
      {"a byte that starts no UTF-8", "\xFF"},
      {"U+DC41, the escape of no byte at or above 0x80", utf8({0xDC41})},
      {"a character a dropped sequence gave", utf8({0x3002})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(singleByte.encode(c.text), "?") << c.what;
    EXPECT_EQ(doubleByte.encode(c.text), "?") << c.what;
  }
  EXPECT_EQ(singleByte.encode(utf8({0x3000})), "?");
  EXPECT_EQ(doubleByte.encode(utf8({0x0410})), "?");
}

TEST(CodePage, AnyBytesSurviveARoundTrip) {
  for (const auto& [name, table] :
       {std::pair{"single-byte", cp1251Part()}, std::pair{"double-byte", doubleBytePart()}}) {
    const CodePage cp(table);
    // Every byte, every two bytes, and every byte after each lead byte and before another.
    for (int first = 0; first < 256; ++first) {
      const std::string one(1, static_cast<char>(first));
      ASSERT_EQ(cp.encode(cp.decode(one)), one) << name << ", byte " << first;
      for (int second = 0; second < 256; ++second) {
        const std::string two = one + static_cast<char>(second);
        ASSERT_EQ(cp.encode(cp.decode(two)), two) << name << ", bytes " << first << " " << second;
        const std::string three = "\x81" + two;
        ASSERT_EQ(cp.encode(cp.decode(three)), three)
            << name << ", 0x81 " << first << " " << second;
      }
    }
  }
}

TEST(CodePage, LeadBytesBeyondTheTablesRowsBeginNoPairs) {
  CodePage::Table table = doubleBytePart();
  table.pairs.resize(256);  // the row of 0x81 alone
  const CodePage cp(table);
  EXPECT_EQ(cp.decode("\x81\x40\x82\xA0\x88\x9F\xA1"),
            utf8({0x3000, 0xDC82, 0xDCA0, 0xDC88, 0xDC9F, 0xFF61}));
}

}  // namespace
}  // namespace kemto
