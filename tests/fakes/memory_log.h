// A session log kept in memory, with a clock of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_files.h"
#include "session/sessionlog.h"

namespace kemto::test {

struct MemoryLog {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>(clock, files);

  MemoryLog() { log->open(kPath); }

  // The lines without their date and time.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string bytes, reason;
    files->readAll(kPath, bytes, reason);
    for (size_t at = 0; at < bytes.size();) {
      size_t end = bytes.find('\n', at);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line.size() > 20 ? line.substr(20) : line);
      at = end + 1;
    }
    return out;
  }

  static constexpr const char* kPath = "kemto.log";
};

}  // namespace kemto::test
