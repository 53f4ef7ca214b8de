#include "persist/codepage.h"

#include "platform/utf8.h"

namespace kemto {
namespace {

constexpr char32_t kEscapeBase = 0xDC00;

}  // namespace

SingleByteCodePage::SingleByteCodePage(const Table& table) {
  for (int b = 0; b < 256; ++b) {
    char32_t c = b < 0x80 ? static_cast<char32_t>(b) : table[b];
    // The escape range stays free for bytes; a character written by an earlier byte is escaped.
    if (c != kUnmapped && c >= kEscapeBase && c <= kEscapeBase + 0xFF) c = kUnmapped;
    if (c != kUnmapped && !toByte_.emplace(c, static_cast<unsigned char>(b)).second) c = kUnmapped;
    toChar_[b] = c;
  }
}

std::string SingleByteCodePage::decode(std::string_view fileBytes) const {
  std::string out;
  out.reserve(fileBytes.size());
  for (char ch : fileBytes) {
    const auto b = static_cast<unsigned char>(ch);
    const char32_t c = toChar_[b];
    appendUtf8(out, c != kUnmapped ? c : kEscapeBase + b);
  }
  return out;
}

std::string SingleByteCodePage::encode(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = nextUtf8(text, pos);
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
      out += static_cast<char>(c - kEscapeBase);
    } else if (auto found = toByte_.find(c); found != toByte_.end()) {
      out += static_cast<char>(found->second);
    } else {
      out += '?';
    }
  }
  return out;
}

}  // namespace kemto
