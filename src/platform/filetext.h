// Encoding of the settings file's text lines.
//
// Inside the program text is UTF-8. The settings file holds the system's 8-bit encoding: UTF-8
// bytes on Linux, the ANSI code page on Windows. Both directions must keep every byte: a line read
// and written again comes back unchanged, even where it is not valid in the file's encoding.
#pragma once

#include <string>
#include <string_view>

namespace kemto {

class FileText {
 public:
  virtual ~FileText() = default;
  virtual std::string decode(std::string_view fileBytes) const = 0;
  virtual std::string encode(std::string_view text) const = 0;
};

// The file's bytes are the program's bytes.
class Utf8FileText final : public FileText {
 public:
  std::string decode(std::string_view fileBytes) const override { return std::string(fileBytes); }
  std::string encode(std::string_view text) const override { return std::string(text); }
};

}  // namespace kemto
