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
  std::vector<std::string> lines() const { return sessionLogLines(*files, kPath); }

  static constexpr const char* kPath = "kemto.log";
};

}  // namespace kemto::test
