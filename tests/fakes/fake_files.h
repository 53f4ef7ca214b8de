// Files in memory, with failures on request. The calls may come from several threads (the session
// log's lines from ping workers); the test reads `content` while no worker runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  // The most bytes one read (readAll or readTail) gave back: what a reader had to hold.
  std::size_t mostRead = 0;
  // Runs after each readTail has read, outside the lock: other threads may use the files then.
  std::function<void()> afterReadTail;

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
    mostRead = std::max(mostRead, bytes.size());
    return Read::ok;
  }

  Read readTail(const std::string& path, std::size_t most, std::string& bytes, std::uint64_t& size,
                std::string& reason) override {
    const Read read = readTailOnly(path, most, bytes, size, reason);
    if (afterReadTail) afterReadTail();
    return read;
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
  Read readTailOnly(const std::string& path, std::size_t most, std::string& bytes,
                    std::uint64_t& size, std::string& reason) {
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
    const std::string& whole = found->second;
    size = whole.size();
    bytes = whole.substr(whole.size() > most ? whole.size() - most : 0);
    mostRead = std::max(mostRead, bytes.size());
    return Read::ok;
  }

  std::mutex mutex_;
};

// The lines of a session log kept in these files, without their date and time.
inline std::vector<std::string> sessionLogLines(FakeFiles& files, const std::string& path) {
  std::vector<std::string> lines;
  std::string bytes, reason;
  files.readAll(path, bytes, reason);
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
    at = end + 1;
  }
  return lines;
}

}  // namespace kemto::test
