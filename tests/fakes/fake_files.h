// Files in memory, with failures on request.
#pragma once

#include <map>
#include <string>

#include "platform/files.h"

namespace kemto::test {

class FakeFiles : public Files {
 public:
  std::map<std::string, std::string> content;
  bool failRead = false;
  bool failCreate = false;
  bool failReplace = false;
  int replaces = 0;

  Read readAll(const std::string& path, std::string& bytes, std::string& reason) override {
    if (failRead) {
      reason = "Access denied";
      return Read::failed;
    }
    auto found = content.find(path);
    if (found == content.end()) {
      reason = "No such file";
      return Read::missing;
    }
    bytes = found->second;
    return Read::ok;
  }

  bool createEmpty(const std::string& path, std::string& reason) override {
    if (failCreate) {
      reason = "No such folder";
      return false;
    }
    content.emplace(path, std::string());
    return true;
  }

  bool replace(const std::string& path, std::string_view bytes, std::string& reason) override {
    if (failReplace) {
      reason = "Disk full";
      return false;
    }
    ++replaces;
    content[path] = std::string(bytes);
    return true;
  }
};

}  // namespace kemto::test
