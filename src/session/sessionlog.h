// The session log "kemto.log": what happened while nobody watched, one line per event.
//
// Each line is the local date and time to the second, a blank and the event, in the window's
// language. Lines are appended as they happen. A log past its limit (kLimit bytes) loses its older
// half when the program opens it and at every trim (the end of each night), so it stays near the
// limit however long the program runs; a trim reads only the newer half it keeps, so even a huge
// file (another program's output in the same folder) costs no more memory or time than that. The
// log is UTF-8 on every system. Writing it never stops or slows anything: a line that cannot be
// written is lost, nothing else; a log that cannot be trimmed stays as it is.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"

namespace kemto {

inline constexpr const char* kSessionLogName = "kemto.log";

class SessionLog {
 public:
  static constexpr std::size_t kLimit = 256 * 1024;

  // `limit`: the size in bytes past which a trim drops the older half.
  SessionLog(std::shared_ptr<Clock> clock, std::shared_ptr<Files> files,
             std::size_t limit = kLimit);

  // Writes to the log at `path` from now on, after trimming what is there. Until then lines go
  // nowhere.
  void open(const std::string& path);
  const std::string& path() const { return path_; }

  // Appends one line. Safe from any thread.
  void write(const std::string& event);

  // When the log is past the limit, keeps only its newer half, from the start of a line on (a
  // line longer than that half is dropped whole; a last line without its end is kept as it is),
  // in one replace of the file. Lines written meanwhile from other threads wait for it and follow
  // what is kept. A log that cannot be read or replaced, or that may not be written (a read-only
  // file), is left as it was. Safe from any thread; never throws. Nothing happens before open.
  void trim();

  // The time of day now, as the log's lines write it (HH:MM:SS).
  std::string timeOfDay() const;

 private:
  void trimHeld();  // trim(), with mutex_ held

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Files> files_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::string path_;
};

}  // namespace kemto
