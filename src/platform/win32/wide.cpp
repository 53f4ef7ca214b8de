#include "platform/win32/wide.h"

#include <windows.h>

#include "platform/unique_object.h"
#include "platform/utf8.h"

namespace kemto {
namespace {

void freeLocal(wchar_t* text) { ::LocalFree(text); }

// A text the system allocated for us (FORMAT_MESSAGE_ALLOCATE_BUFFER), freed with LocalFree.
using LocalText = UniqueObject<wchar_t*, freeLocal>;

// An error code that the system has no text for (Wine has none for many), in the program's
// own words.
std::string unexplainedError(unsigned long error) {
  return "системна грешка " + std::to_string(error) + " (системата не дава описание)";
}

}  // namespace

std::wstring widen(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = nextUtf8(text, pos);
    if (c == kNoCodePoint) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    appendUtf8(out, c);
  }
  return out;
}

std::string systemMessage(unsigned long error) {
  LocalText buffer;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  if (length == 0 || !buffer) return unexplainedError(error);
  std::wstring text(buffer.get(), length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return text.empty() ? unexplainedError(error) : narrow(text);
}

}  // namespace kemto
