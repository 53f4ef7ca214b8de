// Files in memory, with failures on request. The calls may come from several threads (the session
// log's lines from ping workers); the test reads `content` while no worker runs.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace kemto::test {

class FakeFiles : public Files {
 public:
  std::map<std::string, std::string> content;
  bool failRead = false;
  bool failCreate = false;
  bool failReplace = false;
  bool failAppend = false;
  int replaces = 0;

  Read readAll(const std::string& path, std::string& bytes, std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (failCreate) {
      reason = "No such folder";
      return false;
    }
    content.emplace(path, std::string());
    return true;
  }

  bool replace(const std::string& path, std::string_view bytes, std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failReplace) {
      reason = "Disk full";
      return false;
    }
    ++replaces;
    content[path] = std::string(bytes);
    return true;
  }

  bool append(const std::string& path, std::string_view bytes, std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failAppend) {
      reason = "Read-only file system";
      return false;
    }
    content[path] += bytes;
    return true;
  }

 private:
  std::mutex mutex_;
};

}  // namespace kemto::test
