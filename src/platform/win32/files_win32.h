// The file service over Win32 calls, and the settings file's text in the ANSI code page.
#pragma once

#include "platform/files.h"
#include "platform/filetext.h"

namespace kemto {

class WinFiles : public Files {
 public:
  Read readAll(const std::string& path, std::string& bytes, std::string& reason) override;
  bool createEmpty(const std::string& path, std::string& reason) override;
  bool replace(const std::string& path, std::string_view bytes, std::string& reason) override;
  // Safe from any thread: each call opens the file for appending and writes the bytes at once.
  bool append(const std::string& path, std::string_view bytes, std::string& reason) override;

 protected:
  // Called once the new content is safely on disk and before it takes the old file's place.
  virtual void beforeReplace() {}
};

// The system's ANSI code page, as a table built from the system's own conversion.
const FileText& ansiFileText();

}  // namespace kemto
