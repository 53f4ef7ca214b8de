#include "persist/settingsfile.h"

#include "platform/error.h"
#include "platform/utf8.h"

namespace kemto {
namespace {

constexpr size_t kLineCount = 11;
// A file this short is read as if its last, empty line had been dropped.
constexpr size_t kShortestRead = kLineCount - 1;
constexpr size_t kQuotedCharacters = 60;

// The file's lines, with the empty eleventh line of a ten-line file put back.
std::vector<std::string_view> fileLines(std::string_view bytes) {
  std::vector<std::string_view> lines = splitLines(bytes);
  if (lines.size() == kShortestRead) lines.emplace_back();
  return lines;
}

std::string invalidTime(std::string_view line) {
  return "'" + quotedValue(line) + "' is not a valid date and time";
}

bool flagLine(std::string_view line) { return line == "x"; }

// A switch line that a save writes back the same.
bool plainFlag(std::string_view line) { return line.empty() || line == "x"; }

const char* flag(bool on) { return on ? "x" : ""; }

// A text field is one line of the file: a line end or NUL inside it would shift every line after
// it on the next load, so those become blanks.
std::string oneLine(const std::string& value, const FileText& text) {
  std::string bytes = text.encode(value);
  for (char& c : bytes) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return bytes;
}

// Runs the enabling rule when the load ends, however it ends.
class EnablingRuleAtEnd {
 public:
  explicit EnablingRuleAtEnd(SessionSettings& settings) : settings_(settings) {}
  ~EnablingRuleAtEnd() { settings_.applyEnablingRule(); }
  EnablingRuleAtEnd(const EnablingRuleAtEnd&) = delete;
  EnablingRuleAtEnd& operator=(const EnablingRuleAtEnd&) = delete;

 private:
  SessionSettings& settings_;
};

}  // namespace

std::vector<std::string_view> splitLines(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);

  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
    if (bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n') ++start;
  }
  return lines;
}

std::string quotedValue(std::string_view value) {
  size_t end = 0;
  for (size_t characters = 0; end < value.size() && characters < kQuotedCharacters; ++characters) {
    nextUtf8(value, end);
  }
  if (end >= value.size()) return std::string(value);
  return std::string(value.substr(0, end)) + "…";
}

void applySettingsText(std::string_view bytes, SessionSettings& settings, const FileText& text) {
  EnablingRuleAtEnd rule(settings);
  const std::vector<std::string_view> lines = fileLines(bytes);
  if (lines.size() < kLineCount) return;

  std::string firstError;
  const auto timeLine = [&](std::string_view line, DateTime& field) {
    if (const std::optional<DateTime> time = TextToTime(line)) {
      field = *time;
    } else if (firstError.empty()) {
      firstError = invalidTime(text.decode(line));
    }
  };
  timeLine(lines[1], settings.dtstarton);
  settings.edialupname = text.decode(lines[2]);
  settings.eexepath = text.decode(lines[3]);
  settings.eexeoptions = text.decode(lines[4]);
  if (flagLine(lines[5])) settings.cbping = true;
  settings.epinghost = text.decode(lines[6]);
  timeLine(lines[7], settings.dtendon);
  if (flagLine(lines[8])) settings.setCbend(true);
  if (flagLine(lines[9])) settings.setRbdiscon(true);
  if (flagLine(lines[10])) settings.setCbautostart(true);
  if (!firstError.empty()) throw Error(firstError);
}

UnusedPart unusedPartOf(std::string_view bytes) {
  using Kind = UnusedPart::Kind;
  if (bytes.empty()) return {};
  const std::vector<std::string_view> lines = fileLines(bytes);
  const size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) {
    size_t line = 0;  // the line ends before it, CR LF counted once
    for (size_t i = 0; i < nul; ++i) {
      if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= nul || bytes[i + 1] != '\n'))) ++line;
    }
    if (lines.size() < kLineCount) return {Kind::nulTooEarly, splitLines(bytes).size()};
    return {Kind::nulByte, line};
  }
  if (lines.size() < kLineCount) return {Kind::tooFewLines, splitLines(bytes).size()};
  for (const size_t time : {1, 7}) {
    if (!TextToTime(lines[time])) return {Kind::invalidTime, time};
  }
  for (const size_t flag : {5, 8, 9, 10}) {
    if (!plainFlag(lines[flag])) return {Kind::flagLine, flag};
  }
  for (size_t extra = kLineCount; extra < lines.size(); ++extra) {
    if (!lines[extra].empty()) return {Kind::extraText, extra};
  }
  return {};
}

std::string settingsText(const SessionSettings& settings, const FileText& text) {
  const std::string lines[kLineCount] = {
      kSettingsHeader,
      TimeToText(settings.dtstarton),
      oneLine(settings.edialupname, text),
      oneLine(settings.eexepath, text),
      oneLine(settings.eexeoptions, text),
      flag(settings.cbping),
      oneLine(settings.epinghost, text),
      TimeToText(settings.dtendon),
      flag(settings.cbend()),
      flag(settings.rbdiscon()),
      flag(settings.cbautostart()),
  };
  std::string bytes;
  for (const std::string& line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}

void loadSettings(const std::string& path, SessionSettings& settings, Files& files,
                  const FileText& text, std::optional<std::string>& unused) {
  EnablingRuleAtEnd rule(settings);
  std::string bytes;
  std::string reason;
  switch (files.readAll(path, bytes, reason)) {
    case Files::Read::ok:
      if (!usesWholeFile(bytes)) unused = bytes;
      applySettingsText(bytes, settings, text);
      return;
    case Files::Read::missing:
      if (!files.createEmpty(path, reason)) {
        throw Error("Cannot create file \"" + path + "\". " + reason);
      }
      return;
    case Files::Read::failed:
      throw Error("Cannot open file \"" + path + "\". " + reason);
  }
}

void saveSettings(const std::string& path, const SessionSettings& settings, Files& files,
                  const FileText& text, std::optional<std::string>& unused) {
  std::string reason;
  if (unused) {
    const std::string backup = path + kSettingsBackupSuffix;
    if (!files.replace(backup, *unused, reason)) {
      throw Error("Cannot create file \"" + backup + "\". " + reason);
    }
    unused.reset();
  }
  if (!files.replace(path, settingsText(settings, text), reason)) {
    throw Error("Cannot create file \"" + path + "\". " + reason);
  }
}

}  // namespace kemto
