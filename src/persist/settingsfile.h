// The settings file "kemto.ini": eleven CR LF lines beside the executable.
//
//   0  header "<<tinkrehouse-kemto_options DON`T EDIT>>" (never checked)
//   1  dtstarton as HH:MM:SS        6  epinghost
//   2  edialupname                  7  dtendon as HH:MM:SS
//   3  eexepath                     8  "x" when cbend is on
//   4  eexeoptions                  9  "x" when rbdiscon is on
//   5  "x" when cbping is on       10  "x" when cbautostart is on
//
// Errors reach the user as kemto::Error with the box's text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/filetext.h"
#include "schedule/settings.h"

namespace kemto {

inline constexpr const char* kSettingsFileName = "kemto.ini";
// Beside the file: what the user wrote that a load could not use, kept before a save replaces it.
inline constexpr const char* kSettingsBackupSuffix = ".bak";
inline constexpr const char* kSettingsHeader = "<<tinkrehouse-kemto_options DON`T EDIT>>";

// The file's text as lines: a line ends at CR, LF or CR LF; a last line without an end counts;
// a NUL byte ends the text.
std::vector<std::string_view> splitLines(std::string_view bytes);

// Applies a file's bytes to the settings, as far as they can be read. Nine lines or fewer change
// nothing; ten lines read as if an empty eleventh line followed (an editor may drop it). Lines 1
// to 10 are applied in order; an invalid time leaves its own field as it was and the other lines
// are still applied, then the first invalid time raises its error. Lines after line 10 are
// ignored. The enabling rule runs at the end whatever happened.
void applySettingsText(std::string_view bytes, SessionSettings& settings, const FileText& text);

// The first thing in a file's bytes that a load does not use; saving over such a file would lose
// it.
struct UnusedPart {
  enum class Kind {
    none,         // the load uses everything
    tooFewLines,  // not empty, but under ten lines: nothing is read; `line` is how many there are
    nulByte,      // a NUL byte on line `line` (from 0) ends the text there
    nulTooEarly,  // a NUL byte ends the text after `line` lines, under ten: nothing is read
    invalidTime,  // line `line` is not a time of day
    flagLine,     // switch line `line` is neither empty nor "x": read as off
    extraText,    // text on line `line`, after line 10
  };
  Kind kind = Kind::none;
  std::size_t line = 0;
};
UnusedPart unusedPartOf(std::string_view bytes);

// Whether a load uses everything the user wrote in these bytes.
inline bool usesWholeFile(std::string_view bytes) {
  return unusedPartOf(bytes).kind == UnusedPart::Kind::none;
}

// The eleven lines, each ending CR LF.
std::string settingsText(const SessionSettings& settings, const FileText& text);

// Fills the settings from the file, creating an empty file when there is none. When the file is not
// used whole, its bytes go to `unused` (also when the load then raises an error), for the save.
void loadSettings(const std::string& path, SessionSettings& settings, Files& files,
                  const FileText& text, std::optional<std::string>& unused);

// Writes the settings; the old file stays as it was when the write fails. Bytes a load could not
// use are first kept in the backup beside the file (replacing an older one) and then forgotten;
// when that fails, the file is not replaced either.
void saveSettings(const std::string& path, const SessionSettings& settings, Files& files,
                  const FileText& text, std::optional<std::string>& unused);

// A value quoted in an error box: cut to 60 characters, with "…", when it is longer.
std::string quotedValue(std::string_view value);

}  // namespace kemto
