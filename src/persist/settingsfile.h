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

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/filetext.h"
#include "schedule/settings.h"

namespace kemto {

inline constexpr const char* kSettingsFileName = "kemto.ini";
inline constexpr const char* kSettingsHeader = "<<tinkrehouse-kemto_options DON`T EDIT>>";

// The file's text as lines: a line ends at CR, LF or CR LF; a last line without an end counts;
// a NUL byte ends the text.
std::vector<std::string_view> splitLines(std::string_view bytes);

// Applies a file's bytes to the settings. Ten lines or fewer change nothing; lines 1 to 10 are
// applied in order, each at once, so an invalid time leaves the lines before it applied; lines
// after line 10 are ignored. The enabling rule runs at the end whatever happened.
void applySettingsText(std::string_view bytes, SessionSettings& settings, const FileText& text);

// The eleven lines, each ending CR LF.
std::string settingsText(const SessionSettings& settings, const FileText& text);

// Fills the settings from the file, creating an empty file when there is none.
void loadSettings(const std::string& path, SessionSettings& settings, Files& files,
                  const FileText& text);

// Writes the settings; the old file stays as it was when the write fails.
void saveSettings(const std::string& path, const SessionSettings& settings, Files& files,
                  const FileText& text);

}  // namespace kemto
