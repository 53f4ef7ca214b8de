// The session log "kemto.log": what happened while nobody watched, one line per event.
//
// Each line is the local date and time to the second, a blank and the event, in the window's
// language. Lines are appended as they happen; a log past kLimit bytes loses its older half when
// the program starts, so it never grows without bound. The log is UTF-8 on every system. Writing
// it never stops or slows anything: a line that cannot be written is lost, nothing else.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"

namespace kemto {

inline constexpr const char* kSessionLogName = "kemto.log";

class SessionLog {
 public:
  static constexpr std::size_t kLimit = 256 * 1024;

  SessionLog(std::shared_ptr<Clock> clock, std::shared_ptr<Files> files);

  // Writes to the log at `path` from now on, after dropping the older half of what is there when
  // it is past the limit. Until then lines go nowhere.
  void open(const std::string& path);
  const std::string& path() const { return path_; }

  // Appends one line. Safe from any thread.
  void write(const std::string& event);

  // The time of day now, as the log's lines write it (HH:MM:SS).
  std::string timeOfDay() const;

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Files> files_;
  std::mutex mutex_;
  std::string path_;
};

// What is kept of a log that passed `limit`: its newer half, from the start of a line on (a line
// longer than that half is dropped whole). A log within the limit comes back unchanged.
std::string trimmedLog(std::string_view bytes, std::size_t limit);

}  // namespace kemto
