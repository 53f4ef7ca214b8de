// The file service over Win32 calls, and the settings file's text in the ANSI code page.
#pragma once

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/filetext.h"

namespace kemto {

class WinFiles : public Files {
 public:
  Read readAll(const std::string& path, std::string& bytes, std::string& reason) override;
  Read readTail(const std::string& path, std::size_t most, std::string& bytes, std::uint64_t& size,
                std::string& reason) override;
  bool createEmpty(const std::string& path, std::string& reason) override;
  bool replace(const std::string& path, std::string_view bytes, std::string& reason) override;
  // Safe from any thread: each call opens the file for appending and writes the bytes at once.
  bool append(const std::string& path, std::string_view bytes, std::string& reason) override;

 protected:
  // Called once the new content is safely on disk and before it takes the old file's place.
  virtual void beforeReplace() {}
};

// A code page of the system (CP_ACP: the ANSI code page) as the system's own conversion reads and
// writes it, single-byte or double-byte.
CodePage::Table codePageTable(unsigned codePage);

// The system's ANSI code page, from its table, made on first use.
const FileText& ansiFileText();

}  // namespace kemto
