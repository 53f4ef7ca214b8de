/*
 * Tests the settings text and its file handling. splitLines cuts bytes into lines,
 * applySettingsText reads up to eleven of them into a SessionSettings, and settingsText writes
 * eleven CRLF lines back. loadSettings and saveSettings carry that text through a fake file store.
 * A bad time throws only after every other line has been applied. The optional string that load
 * and save both receive holds the bytes load could not use whole, so the first save writes them to
 * a ".bak" file before the file itself is replaced.
 */
#include "persist/settingsfile.h"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/fake_files.h"
#include "platform/error.h"

namespace kemto {
namespace {

// Passed as the text conversion to every read and write in these tests.
const Utf8FileText kUtf8;
const std::string kPath = "/opt/kemto/kemto.ini";

// Every item gets the end after it, the last one too: lines({"a", "b"}) gives "a\r\nb\r\n".
std::string lines(std::initializer_list<const char*> items, const char* end = "\r\n") {
  std::string out;
  for (const char* item : items) out += std::string(item) + end;
  return out;
}

const std::string kFullFile =
    lines({"<<tinkrehouse-kemto_options DON`T EDIT>>", "02:00:00", "nightline", "C:\\dl\\get.exe",
           "-q \"a b\"", "x", "example.org", "06:00:00", "x", "x", "x"});

// It can make cbautostartClick throw, to show what applySettingsText leaves behind when a handler
// fails.
struct Recorder : SessionSettings::Handlers {
  SessionSettings* settings = nullptr;
  std::vector<std::string> calls;
  bool failAutostart = false;
  void cbendClick() override { calls.push_back("cbendClick"); }
  void cbautostartClick() override {
    calls.push_back("cbautostartClick");
    if (failAutostart) throw Error("Failed to set data for 'tinkerhouse-kemto'");
  }
};

// Loads into a default object and saves it again, so the result shows which bytes survive a full
// pass.
std::string roundTrip(const std::string& bytes) {
  SessionSettings s;
  applySettingsText(bytes, s, kUtf8);
  return settingsText(s, kUtf8);
}

TEST(SettingsFile, SplitsLinesAtCrLfCrLfAndNul) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitLines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(splitLines("a\nb"), (V{"a", "b"}));  // a last line without an end counts
  // A CR or LF on its own ends a line, and only CR directly followed by LF counts as one end. An
  // end at the very end adds no empty line, so "\n\n" after "b" yields a single "".
  EXPECT_EQ(splitLines("a\r\rb\n\n"), (V{"a", "", "b", ""}));
  EXPECT_EQ(splitLines("a\n\rb"), (V{"a", "", "b"}));  // LF CR is two ends
  // The explicit length 10 keeps the NUL inside the view. Everything from the NUL on is dropped,
  // so "c" and "d" never appear.
  EXPECT_EQ(splitLines(std::string_view("a\r\nb\0c\r\nd", 10)), (V{"a", "b"}));
  EXPECT_EQ(splitLines(""), V{});
}

TEST(SettingsFile, AppliesElevenLinesWithAnyLineEnds) {
  for (const char* end : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(end));
    std::string bytes = kFullFile;
    // Every CRLF first becomes "#" (kFullFile holds none). Replacing CRLF directly with "\r\n"
    // would find its own output again and never end.
    for (size_t at; (at = bytes.find("\r\n")) != std::string::npos;) bytes.replace(at, 2, "#");
    for (size_t at; (at = bytes.find('#')) != std::string::npos;) bytes.replace(at, 1, end);

    SessionSettings s;
    Recorder r;
    s.setHandlers(&r);
    applySettingsText(bytes, s, kUtf8);
    EXPECT_EQ(TimeToText(s.dtstarton), "02:00:00");
    EXPECT_EQ(s.dtstarton, EncodeTime(2, 0, 0));  // day count 0
    EXPECT_EQ(s.edialupname, "nightline");
    EXPECT_EQ(s.eexepath, "C:\\dl\\get.exe");
    EXPECT_EQ(s.eexeoptions, "-q \"a b\"");
    EXPECT_TRUE(s.cbping);
    EXPECT_EQ(s.epinghost, "example.org");
    EXPECT_EQ(s.dtendon, EncodeTime(6, 0, 0));
    EXPECT_TRUE(s.cbend());
    EXPECT_TRUE(s.rbdiscon());
    EXPECT_TRUE(s.cbautostart());
    EXPECT_TRUE(s.endControlsEnabled());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"cbendClick", "cbautostartClick"}));
    // Whatever line ends were read, saving gives back kFullFile's CRLF bytes exactly.
    EXPECT_EQ(settingsText(s, kUtf8), kFullFile);
  }
}

TEST(SettingsFile, NineLinesOrFewerChangeNothingTenReadLikeElevenAndLaterLinesAreIgnored) {
  const std::string ten = kFullFile.substr(0, kFullFile.rfind("x\r\n"));
  const std::string nine = ten.substr(0, ten.rfind("x\r\n"));
  SessionSettings s;
  applySettingsText(nine, s, kUtf8);
  // With nine lines every field keeps its default, so the saved text equals that of a fresh
  // object.
  EXPECT_EQ(settingsText(s, kUtf8), settingsText(SessionSettings(), kUtf8));

  // An editor dropped the empty last line of a file that had autostart off.
  SessionSettings t;
  applySettingsText(ten, t, kUtf8);
  // The missing eleventh line reads as an off switch, and saving writes it back as an empty line.
  EXPECT_EQ(settingsText(t, kUtf8), ten + "\r\n");

  SessionSettings u;
  // Lines after the eleventh are read over, even one holding a valid time.
  applySettingsText(kFullFile + "extra\r\n23:00:00\r\n", u, kUtf8);
  EXPECT_EQ(settingsText(u, kUtf8), kFullFile);
}

TEST(SettingsFile, OnlyExactlyLowerXSwitchesOn) {
  // Only the exact text "x" turns a switch on. Upper case, spaces, doubling, empty and "1" all
  // read as off, and rbshutdn stays the selected radio button.
  for (const char* flag : {"X", "x ", " x", "xx", "", "1"}) {
    SCOPED_TRACE(flag);
    SessionSettings s;
    applySettingsText(lines({"h", "02:00:00", "", "", "", flag, "", "06:00:00", flag, flag, flag}),
                      s, kUtf8);
    EXPECT_FALSE(s.cbping || s.cbend() || s.rbdiscon() || s.cbautostart());
    EXPECT_TRUE(s.rbshutdn());
    EXPECT_FALSE(s.endControlsEnabled());
  }
}

TEST(SettingsFile, SavesElevenCrLfLinesWithEverySwitchOffAndEmptyTexts) {
  // Defaults give the header, "00:00:01" for both times, and empty lines for every text and
  // switch.
  const std::string expected =
      "<<tinkrehouse-kemto_options DON`T EDIT>>\r\n00:00:01\r\n\r\n\r\n\r\n\r\n\r\n00:00:01\r\n"
      "\r\n\r\n\r\n";
  EXPECT_EQ(settingsText(SessionSettings(), kUtf8), expected);
  SessionSettings s;
  // 23:59:59 plus 999 ms is written as "23:59:59": the milliseconds are cut, never rounded up into
  // the next day.
  s.dtstarton = 37848.0 + EncodeTime(23, 59, 59, 999);
  EXPECT_EQ(splitLines(settingsText(s, kUtf8))[1], "23:59:59");
}

TEST(SettingsFile, AnInvalidTimeKeepsItsDefaultAndEveryOtherLineIsApplied) {
  for (const char* bad : {"25:00:00", "6 Uhr"}) {
    SCOPED_TRACE(bad);
    SessionSettings s;
    Recorder r;
    s.setHandlers(&r);
    const std::string bytes =
        lines({"h", bad, "nightline", "get.exe", "-q", "x", "host", bad, "x", "x", "x"});
    // The error comes only after all eleven lines were applied and both handlers had run, so the
    // checks after the catch see a fully read file.
    try {
      applySettingsText(bytes, s, kUtf8);
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), "'" + std::string(bad) + "' is not a valid date and time");
    }
    // A time that fails keeps the value the object already held, here the default.
    EXPECT_EQ(TimeToText(s.dtstarton), "00:00:01");
    EXPECT_EQ(TimeToText(s.dtendon), "00:00:01");
    EXPECT_EQ(s.edialupname, "nightline");
    EXPECT_EQ(s.eexepath, "get.exe");
    EXPECT_EQ(s.epinghost, "host");
    EXPECT_TRUE(s.cbping && s.cbend() && s.rbdiscon() && s.cbautostart());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"cbendClick", "cbautostartClick"}));
    EXPECT_TRUE(s.endControlsEnabled());
  }
  // Only the first bad time is told; a good end time after a bad start time is read.
  SessionSettings s;
  try {
    applySettingsText(lines({"h", "2 AM", "", "", "", "", "", "7 AM", "", "", ""}), s, kUtf8);
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "'2 AM' is not a valid date and time");
  }
  SessionSettings t;
  EXPECT_THROW(
      applySettingsText(lines({"h", "2 AM", "", "", "", "", "", "07:00:00", "", "", ""}), t, kUtf8),
      Error);
  // A valid end time is applied even after an invalid start time, and only then does the call
  // throw.
  EXPECT_EQ(TimeToText(t.dtendon), "07:00:00");
}

TEST(SettingsFile, AValueQuotedInAnErrorIsCutToSixtyCharacters) {
  EXPECT_EQ(quotedValue("25:00:00"), "25:00:00");
  const std::string sixty(60, 'x');
  EXPECT_EQ(quotedValue(sixty), sixty);
  // Exactly 60 characters are kept whole. One more is cut to 60 and marked with "…".
  EXPECT_EQ(quotedValue(sixty + "y"), sixty + "…");
  // Characters, not bytes: a cut never splits one.
  std::string cyrillic;
  for (int i = 0; i < 61; ++i) cyrillic += "ч";
  // "ч" takes two bytes in UTF-8, so 60 characters are 120 bytes. quotedValue counts characters,
  // so the cut falls between two of them.
  EXPECT_EQ(quotedValue(cyrillic), cyrillic.substr(0, 120) + "…");
  SessionSettings s;
  try {
    applySettingsText(
        lines({"h", (std::string(5000, '9')).c_str(), "", "", "", "", "", "06:00:00", "", "", ""}),
        s, kUtf8);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The 5000-digit start time appears in the message cut to 60 characters.
    EXPECT_EQ(e.what(), "'" + std::string(60, '9') + "…' is not a valid date and time");
  }
}

TEST(SettingsFile, EnablingRuleRunsAfterAFailedAutostartWrite) {
  SessionSettings s;
  Recorder r;
  s.setHandlers(&r);
  r.failAutostart = true;
  s.applyEnablingRule();
  // cbautostartClick throws, and that error leaves applySettingsText.
  EXPECT_THROW(applySettingsText(kFullFile, s, kUtf8), Error);
  EXPECT_TRUE(s.cbautostart());  // the switch stays on
  // The enabling rule is still applied after the throw, so with cbend on the end controls stay
  // enabled.
  EXPECT_TRUE(s.endControlsEnabled());
}

TEST(SettingsFile, TextLinesKeepTheirBytes) {
  const std::string bytes = lines(
      {"anything", "02:00:00", "\xd0\xbb\xd0\xb8\xd0\xbd\xd0\xb8\xd1\x8f",
       "\xff\xfe\x80 broken \xc3", "\t spaced \t", "x", "\xed\xa0\x80", "06:00:00", "", "x", ""});
  const std::string saved = roundTrip(bytes);
  // Indices 2 to 6 cover the four text lines and the cbping switch between them.
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(splitLines(saved)[i], splitLines(bytes)[i]) << i;
}

TEST(SettingsFile, ALineEndInsideATextCannotShiftTheLines) {
  SessionSettings s;
  s.edialupname = "two\r\nlines";
  s.epinghost = std::string("nul\0inside", 10);
  const std::string text = settingsText(s, kUtf8);
  const auto saved = splitLines(text);
  // Each CR, LF and NUL inside a text is written as one space, so the file still splits into
  // exactly 11 lines.
  ASSERT_EQ(saved.size(), 11u);
  // CR and LF each became a space, giving two spaces between the words.
  EXPECT_EQ(saved[2], "two  lines");
  EXPECT_EQ(saved[6], "nul inside");
}

TEST(SettingsFile, AMegabyteLineIsJustText) {
  const std::string huge(1 << 20, 'h');
  SessionSettings s;
  applySettingsText(lines({"h", "02:00:00", huge.c_str(), "", "", "", "", "06:00:00", "", "", ""}),
                    s, kUtf8);
  // Text lines have no length limit.
  EXPECT_EQ(s.edialupname, huge);
  // A megabyte in a time line is no valid time, so that load throws.
  EXPECT_THROW(
      applySettingsText(lines({"h", huge.c_str(), "", "", "", "", "", "", "", "", ""}), s, kUtf8),
      Error);
}

// What the user wrote and a load could not use is kept in kemto.ini.bak before the first save.
TEST(SettingsFile, AFileNotUsedWholeIsBackedUpBeforeTheFirstSave) {
  const std::string ten = kFullFile.substr(0, kFullFile.rfind("x\r\n"));
  const std::string nine = ten.substr(0, ten.rfind("x\r\n"));
  // backup is true exactly where usesWholeFile must be false. An empty file, ten lines and
  // trailing empty lines count as used whole. An unused line, a failed time, a switch other than
  // "x" or a NUL do not.
  struct Case {
    const char* what;
    std::string bytes;
    bool backup;
  } cases[] = {
      {"a correct file", kFullFile, false},
      {"ten lines", ten, false},
      {"LF line ends", "h\n02:00:00\n\n\n\n\n\n06:00:00\n\n\n\n", false},
      {"an empty file", "", false},
      {"empty lines after the last", kFullFile + "\r\n\r\n", false},
      {"nine lines", nine, true},
      {"one line", "02:00:00", true},
      {"an invalid start time",
       lines({"h", "25:00:00", "a", "", "", "", "", "06:00:00", "", "", ""}), true},
      {"an invalid end time", lines({"h", "02:00:00", "a", "", "", "", "", "6 Uhr", "", "", ""}),
       true},
      {"a NUL", std::string("h\r\n02:00:00\r\nnight\0line\r\n", 25) + kFullFile.substr(25), true},
      {"a switch written X", lines({"h", "02:00:00", "", "", "", "X", "", "06:00:00", "", "", ""}),
       true},
      {"text after line 10", kFullFile + "my notes\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(usesWholeFile(c.bytes), !c.backup);

    test::FakeFiles files;
    files.content[kPath] = c.bytes;
    SessionSettings s;
    std::optional<std::string> unused;
    try {
      // Load may throw on a bad time. The error is swallowed because the save after it must still
      // run.
      loadSettings(kPath, s, files, kUtf8, unused);
    } catch (const Error&) {
    }
    // unused holds what load could not use. Save writes it byte for byte to kPath + ".bak" and
    // then replaces kPath with the normal eleven lines.
    saveSettings(kPath, s, files, kUtf8, unused);
    const auto backup = files.content.find(kPath + ".bak");
    ASSERT_EQ(backup != files.content.end(), c.backup);
    if (c.backup) {
      EXPECT_EQ(backup->second, c.bytes);  // byte for byte
    }
    EXPECT_EQ(files.content[kPath], settingsText(s, kUtf8));

    // Only the first save makes it: a second one leaves the backup alone.
    files.content.erase(kPath + ".bak");
    saveSettings(kPath, s, files, kUtf8, unused);
    EXPECT_EQ(files.content.count(kPath + ".bak"), 0u);
  }
}

TEST(SettingsFile, WhenTheBackupCannotBeWrittenTheFileIsNotReplaced) {
  test::FakeFiles files;
  files.content[kPath] = "my own notes\r\n";
  SessionSettings s;
  std::optional<std::string> unused;
  // A single line of notes is not used whole, so load keeps it for the backup.
  loadSettings(kPath, s, files, kUtf8, unused);
  files.failReplace = true;
  // The failing replace also stops the backup, and save throws before kPath is touched.
  EXPECT_THROW(saveSettings(kPath, s, files, kUtf8, unused), Error);
  files.failReplace = false;
  EXPECT_EQ(files.content[kPath], "my own notes\r\n");
  // unused still holds the bytes after the failed save, so this save writes the backup.
  saveSettings(kPath, s, files, kUtf8, unused);  // it comes at the next save
  EXPECT_EQ(files.content[kPath + ".bak"], "my own notes\r\n");
}

TEST(SettingsFile, LoadCreatesAMissingFileEmptyAndKeepsTheDefaults) {
  test::FakeFiles files;
  SessionSettings s;
  std::optional<std::string> unused;
  // A missing file is created empty and is no error. The object keeps its defaults.
  loadSettings(kPath, s, files, kUtf8, unused);
  ASSERT_EQ(files.content.count(kPath), 1u);
  EXPECT_EQ(files.content[kPath], "");
  EXPECT_EQ(settingsText(s, kUtf8), settingsText(SessionSettings(), kUtf8));

  saveSettings(kPath, s, files, kUtf8, unused);
  EXPECT_EQ(splitLines(files.content[kPath]).size(), 11u);
}

TEST(SettingsFile, LoadAndSaveFailuresNameTheFileAndTheReason) {
  struct Case {
    bool failRead, failCreate, failReplace;
    bool existing;
    const char* message;
  } cases[] = {
      {true, false, false, true, "Cannot open file \"/opt/kemto/kemto.ini\". Access denied"},
      {false, true, false, false, "Cannot create file \"/opt/kemto/kemto.ini\". No such folder"},
      {false, false, true, true, "Cannot create file \"/opt/kemto/kemto.ini\". Disk full"},
  };
  // Each case makes one fake operation fail: reading an existing file or creating a missing one
  // during load, or replacing during save. The message is "Cannot open" or "Cannot create" with
  // the quoted path and the reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::FakeFiles files;
    if (c.existing) files.content[kPath] = kFullFile;
    files.failRead = c.failRead;
    files.failCreate = c.failCreate;
    files.failReplace = c.failReplace;
    SessionSettings s;
    std::optional<std::string> unused;
    try {
      // Only the replace failure needs a save to show. The other two happen during load.
      if (c.failReplace) {
        saveSettings(kPath, s, files, kUtf8, unused);
      } else {
        loadSettings(kPath, s, files, kUtf8, unused);
      }
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A failed load or save leaves an existing file's bytes unchanged.
    if (c.existing) {
      EXPECT_EQ(files.content[kPath], kFullFile);
    }
  }
}

}  // namespace
}  // namespace kemto
