#include "session/sessionlog.h"

#include <cstdint>
#include <exception>
#include <string_view>

#include "schedule/datetime.h"

namespace kemto {
namespace {

// Each system's own line end, so that its plain text viewer shows the lines.
#if defined(_WIN32)
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// What is kept of a log's newer half, given the byte before the half and then the half: the half
// from its first line start on. The cut starts a line only when the byte before it ended one.
std::string_view fromLineStart(std::string_view byteBeforeAndHalf) {
  const std::size_t end = byteBeforeAndHalf.find('\n');
  return end == std::string_view::npos ? std::string_view() : byteBeforeAndHalf.substr(end + 1);
}

}  // namespace

SessionLog::SessionLog(std::shared_ptr<Clock> clock, std::shared_ptr<Files> files,
                       std::size_t limit)
    : clock_(std::move(clock)), files_(std::move(files)), limit_(limit) {}

void SessionLog::open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  trimHeld();
}

void SessionLog::trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  trimHeld();
}

void SessionLog::trimHeld() {
  if (path_.empty()) return;
  try {
    const std::size_t half = limit_ / 2;
    std::string tail;
    std::uint64_t size = 0;
    std::string reason;
    if (files_->readTail(path_, half + 1, tail, size, reason) != Files::Read::ok ||
        size <= limit_ || tail.size() != half + 1) {  // within the limit, or shrunk meanwhile
      return;
    }
    // A log the user may not add to (a read-only file) is not shortened either: an append of
    // nothing asks whether a line could be written.
    if (!files_->append(path_, {}, reason)) return;
    files_->replace(path_, fromLineStart(tail), reason);
  } catch (const std::exception&) {
    // No memory for the kept half: the log stays as it was, and so does everything else.
  }
}

std::string SessionLog::timeOfDay() const { return TimeToText(clock_->now()); }

void SessionLog::write(const std::string& event) {
  std::string line = DateTimeToText(clock_->now());
  line += ' ';
  // One event, one line: a line end inside it (a name typed with one) would start a false line.
  for (const char c : event) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += kLineEnd;
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return;
  std::string reason;
  files_->append(path_, line, reason);
}

}  // namespace kemto
