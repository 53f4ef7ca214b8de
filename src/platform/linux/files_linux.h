// The file service over POSIX calls.
#pragma once

#include "platform/files.h"

namespace kemto {

class PosixFiles : public Files {
 public:
  Read readAll(const std::string& path, std::string& bytes, std::string& reason) override;
  Read readTail(const std::string& path, std::size_t most, std::string& bytes, std::uint64_t& size,
                std::string& reason) override;
  bool createEmpty(const std::string& path, std::string& reason) override;
  // A path that is a symbolic link stays one: every link on the way is followed, and the file at
  // the end (made there when the last link dangles) is replaced in its own folder, keeping its
  // permission bits.
  bool replace(const std::string& path, std::string_view bytes, std::string& reason) override;
  bool append(const std::string& path, std::string_view bytes, std::string& reason) override;

 protected:
  // Called once the new content is safely on disk and before it takes the old file's place.
  virtual void beforeReplace() {}
};

}  // namespace kemto
