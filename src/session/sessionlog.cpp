#include "session/sessionlog.h"

#include "schedule/datetime.h"

namespace kemto {
namespace {

// Each system's own line end, so that its plain text viewer shows the lines.
#if defined(_WIN32)
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

}  // namespace

SessionLog::SessionLog(std::shared_ptr<Clock> clock, std::shared_ptr<Files> files)
    : clock_(std::move(clock)), files_(std::move(files)) {}

std::string trimmedLog(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return std::string(bytes);
  std::string_view newer = bytes.substr(bytes.size() - limit / 2);
  // The cut starts a line only when the byte before it ended one.
  if (bytes[bytes.size() - newer.size() - 1] != '\n') {
    const std::size_t end = newer.find('\n');
    newer = end == std::string_view::npos ? std::string_view() : newer.substr(end + 1);
  }
  return std::string(newer);
}

void SessionLog::open(const std::string& path) {
  std::string bytes;
  std::string reason;
  if (files_->readAll(path, bytes, reason) == Files::Read::ok && bytes.size() > kLimit) {
    files_->replace(path, trimmedLog(bytes, kLimit), reason);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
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
