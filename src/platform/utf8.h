// UTF-8 one code point at a time, for the conversions at the program's edges.
//
// Lone surrogates pass both ways: the settings file's undecodable bytes travel through the program
// as such escapes, and Windows' wide strings may hold them too.
#pragma once

#include <string>
#include <string_view>

namespace kemto {

inline constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

// Appends the UTF-8 of one code point.
void appendUtf8(std::string& out, char32_t c);

// The code point at `pos`, moving `pos` past it; kNoCodePoint, one byte consumed, for a byte that
// starts no valid sequence.
char32_t nextUtf8(std::string_view text, size_t& pos);

}  // namespace kemto
