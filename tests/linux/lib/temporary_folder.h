// A folder of a test's own under /tmp, removed with everything in it when its owner goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kemto::test {

class TemporaryFolder {
 public:
  // Makes /tmp/<name>-XXXXXX. Its path is empty when it could not be made; a name under it
  // (operator/) is then refused with an exception, so that nothing lands in the working folder.
  explicit TemporaryFolder(const std::string& name = "kemto") {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    std::error_code error;
    path_ = std::filesystem::canonical(pattern, error);  // as the kernel names it, say as a cwd
    if (error) path_ = pattern;
  }
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    if (path_.empty()) throw std::runtime_error("no temporary folder (mkdtemp failed)");
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kemto::test
