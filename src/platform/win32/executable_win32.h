// Where the running program lives; its settings live there too.
#pragma once

#include <string>

#include "platform/executable.h"

namespace kemto {

// The path of this process's executable in UTF-8, read into a buffer of `firstBufferSize`
// characters that grows until the whole path fits; empty when the system gives none.
std::string moduleFileName(unsigned long firstBufferSize);

class Win32Executable final : public Executable {
 public:
  // The path of this process's executable, however long.
  Win32Executable();

  std::string path() override;
  // Up to and with the last backslash.
  std::string folder() override;
  // README.txt beside the executable, which the build puts there.
  std::string readme() override;

 private:
  std::string path_;
};

}  // namespace kemto
