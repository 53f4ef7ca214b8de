#include "platform/codepage.h"

#include <algorithm>
#include <cstdlib>

#include "platform/utf8.h"

namespace kemto {
namespace {

constexpr char32_t kEscapeBase = 0xDC00;

// A character the program can carry: a code point, and no surrogate (the escapes are surrogates).
bool carried(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

char32_t& CodePage::characterOf(std::uint16_t bytes) {
  if (bytes < 0x100) return single_[bytes];
  return pairs_[(leadRow_[bytes >> 8] - 1u) * 256u + (bytes & 0xFFu)];
}

CodePage::CodePage(Table table) : pairs_(std::move(table.pairs)) {
  size_t rows = 0;
  for (int b = 0; b < 256; ++b) {
    single_[b] = b < 0x80 ? static_cast<char32_t>(b) : table.single[b];
    if (single_[b] != kLeadByte) continue;
    single_[b] = kUnmapped;
    if (rows == pairs_.size() / 256) continue;  // a lead byte without its row begins no pairs
    leadRow_[b] = static_cast<std::uint8_t>(++rows);
    // A line of the settings file ends at these bytes, so no character of a line holds them.
    for (const unsigned char end : {'\0', '\n', '\r'}) pairs_[(rows - 1) * 256 + end] = kUnmapped;
  }

  // Every sequence with a character: single bytes first, then the pairs in the order of their
  // bytes, so that of the sequences that give the same character the first keeps it.
  size_t count = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) written_ = std::vector<Written>(count);
    count = 0;
    for (unsigned bytes = 0; bytes < 0x10000; ++bytes) {
      if (bytes >= 0x100 && (bytes < 0x8000 || leadRow_[bytes >> 8] == 0)) continue;
      char32_t& c = characterOf(static_cast<std::uint16_t>(bytes));
      if (c == kUnmapped) continue;
      if (!carried(c)) {
        c = kUnmapped;
        continue;
      }
      if (pass == 1) written_[count] = {c, static_cast<std::uint16_t>(bytes)};
      ++count;
    }
  }
  // std::qsort: the C library's sort, with no sorting template of its own in kemto.exe.
  std::qsort(written_.data(), written_.size(), sizeof(Written), [](const void* a, const void* b) {
    const auto& x = *static_cast<const Written*>(a);
    const auto& y = *static_cast<const Written*>(b);
    if (x.character != y.character) return x.character < y.character ? -1 : 1;
    return static_cast<int>(x.bytes) - static_cast<int>(y.bytes);
  });
  auto kept = written_.begin();
  for (const Written& w : written_) {
    if (kept != written_.begin() && kept[-1].character == w.character) {
      characterOf(w.bytes) = kUnmapped;  // escaped: the character is written with other bytes
    } else {
      *kept++ = w;
    }
  }
  written_.erase(kept, written_.end());
}

std::string CodePage::decode(std::string_view fileBytes) const {
  std::string out;
  out.reserve(fileBytes.size());
  for (size_t i = 0; i < fileBytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(fileBytes[i]);
    if (leadRow_[b] != 0 && i + 1 < fileBytes.size()) {
      const auto trail = static_cast<unsigned char>(fileBytes[i + 1]);
      const char32_t c = pairs_[(leadRow_[b] - 1u) * 256u + trail];
      if (c != kUnmapped) {
        appendUtf8(out, c);
        ++i;
        continue;
      }
    }
    const char32_t c = single_[b];
    appendUtf8(out, c != kUnmapped ? c : kEscapeBase + b);
  }
  return out;
}

std::string CodePage::encode(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = nextUtf8(text, pos);
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
      out += static_cast<char>(c - kEscapeBase);
      continue;
    }
    const auto found = std::lower_bound(
        written_.begin(), written_.end(), c,
        [](const Written& w, char32_t character) { return w.character < character; });
    if (found == written_.end() || found->character != c) {
      out += '?';
      continue;
    }
    if (found->bytes >= 0x100) out += static_cast<char>(found->bytes >> 8);
    out += static_cast<char>(found->bytes & 0xFF);
  }
  return out;
}

}  // namespace kemto
