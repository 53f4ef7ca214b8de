// The real file service of this system, and the settings file through it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "persist/settingsfile.h"
#include "platform/error.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/utf8.h"
#include "platform/win32/files_win32.h"
using SystemFiles = kemto::WinFiles;
#else
#include "platform/linux/files_linux.h"
using SystemFiles = kemto::PosixFiles;
#endif

namespace kemto {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // A folder name outside ASCII, so that paths must reach the system intact.
    const std::u8string name = u8"kemto-files-\u0442\u0435\u0441\u0442-";
    folder = fs::temp_directory_path() /
             (name + std::u8string(reinterpret_cast<const char8_t*>(
                         testing::UnitTest::GetInstance()->current_test_info()->name())));
    fs::remove_all(folder);
    fs::create_directories(folder);
    ini = folder / "kemto.ini";
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder, ini;
  SystemFiles files;
  std::string reason;
};

TEST_F(FilesTest, ReadsCreatesAndReplaces) {
  std::string bytes;
  EXPECT_EQ(files.readAll(utf8(ini), bytes, reason), Files::Read::missing);
  ASSERT_TRUE(files.createEmpty(utf8(ini), reason)) << reason;
  EXPECT_EQ(fs::file_size(ini), 0u);

  const std::string content("one\r\ntwo\0three\r\n\xff", 17);
  ASSERT_TRUE(files.replace(utf8(ini), content, reason)) << reason;
  EXPECT_EQ(contentOf(ini), content);
  ASSERT_TRUE(files.createEmpty(utf8(ini), reason)) << reason;  // an existing file stays
  EXPECT_EQ(files.readAll(utf8(ini), bytes, reason), Files::Read::ok);
  EXPECT_EQ(bytes, content);
  EXPECT_FALSE(fs::exists(fs::path(ini) += ".tmp"));
}

TEST_F(FilesTest, AFolderThatCannotHoldTheFileFailsWithTheSystemsReason) {
  write(folder / "plain", "a file, not a folder");
  for (const fs::path& bad : {folder / "missing" / "kemto.ini", folder / "plain" / "kemto.ini"}) {
    SCOPED_TRACE(utf8(bad));
    reason.clear();
    EXPECT_FALSE(files.createEmpty(utf8(bad), reason));
    EXPECT_FALSE(reason.empty());
    reason.clear();
    EXPECT_FALSE(files.replace(utf8(bad), "x", reason));
    EXPECT_FALSE(reason.empty());
    reason.clear();
    EXPECT_FALSE(files.append(utf8(bad), "x\n", reason));
    EXPECT_FALSE(reason.empty());
  }
  std::string bytes;
  EXPECT_EQ(files.readAll(utf8(folder), bytes, reason), Files::Read::failed);  // a folder
}

TEST_F(FilesTest, AppendCreatesTheFileAndAddsAtItsEndWhileAReaderHasItOpen) {
  const fs::path log = folder / "kemto.log";
  ASSERT_TRUE(files.append(utf8(log), "first\r\n", reason)) << reason;
  EXPECT_EQ(contentOf(log), "first\r\n");
  {
    // A viewer holding the log open for reading does not stop the next lines.
    std::ifstream viewer(log, std::ios::binary);
    ASSERT_TRUE(viewer.is_open());
    ASSERT_TRUE(files.append(utf8(log), std::string("second\0\xff\r\n", 10), reason)) << reason;
  }
  ASSERT_TRUE(files.append(utf8(log), "", reason)) << reason;
  EXPECT_EQ(contentOf(log), std::string("first\r\nsecond\0\xff\r\n", 17));
}

TEST_F(FilesTest, AppendsFromSeveralThreadsAtOnceKeepEveryLineWhole) {
  const fs::path log = folder / "kemto.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Lines of many lengths, up to a few kilobytes, so that a write cut in two would show.
  const auto line = [](int thread, int n) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(n) + " " +
           std::string(static_cast<size_t>(n % 7) * 500 + 1, static_cast<char>('a' + thread)) +
           "\r\n";
  };
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string why;
      for (int n = 0; n < kLines; ++n) {
        if (!files.append(utf8(log), line(t, n), why)) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;

  // Every line once, whole; each thread's in its own order.
  std::istringstream in(contentOf(log));
  std::map<int, int> next;  // thread -> its next line's number
  std::string got;
  int count = 0;
  while (std::getline(in, got)) {
    got += '\n';
    int thread = -1, n = -1;
    ASSERT_EQ(std::sscanf(got.c_str(), "thread %d line %d", &thread, &n), 2) << "line " << count;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << "line " << count;
    ASSERT_EQ(n, next[thread]) << "thread " << thread << "'s lines out of order";
    ASSERT_EQ(got, line(thread, n)) << "line " << count << " is not whole";
    ++next[thread];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

struct Interrupted {};

class InterruptedFiles : public SystemFiles {
 protected:
  void beforeReplace() override { throw Interrupted{}; }
};

TEST_F(FilesTest, ASaveInterruptedBeforeTheReplaceLeavesTheOldFileIntact) {
  const std::string old = "the old settings\r\n";
  write(ini, old);
  InterruptedFiles interrupted;
  EXPECT_THROW(interrupted.replace(utf8(ini), "the new settings\r\n", reason), Interrupted);
  EXPECT_EQ(contentOf(ini), old);

  write(fs::path(ini) += ".tmp", "left over by a crash");
  ASSERT_TRUE(files.replace(utf8(ini), "the new settings\r\n", reason)) << reason;
  EXPECT_EQ(contentOf(ini), "the new settings\r\n");
}

TEST_F(FilesTest, SettingsFileThroughTheSystem) {
#ifdef _WIN32
  const FileText& text = ansiFileText();
#else
  const Utf8FileText text;
#endif
  SessionSettings s;
  std::optional<std::string> unused;
  loadSettings(utf8(ini), s, files, text, unused);
  EXPECT_EQ(fs::file_size(ini), 0u);  // created empty

  s.edialupname = "nightline";
  s.setCbend(true);
  saveSettings(utf8(ini), s, files, text, unused);
  SessionSettings again;
  loadSettings(utf8(ini), again, files, text, unused);
  EXPECT_EQ(again.edialupname, "nightline");
  EXPECT_TRUE(again.cbend());
  EXPECT_EQ(contentOf(ini), settingsText(s, text));

  const std::string nowhere = utf8(folder / "missing" / "kemto.ini");
  try {
    saveSettings(nowhere, s, files, text, unused);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + nowhere + "\". ", 0), 0u)
        << e.what();
  }
}

TEST_F(FilesTest, BytesALoadCouldNotUseAreKeptBesideTheFileByteForByte) {
#ifdef _WIN32
  const FileText& text = ansiFileText();
#else
  const Utf8FileText text;
#endif
  // An invalid start time, bytes of no encoding, a line after the eleventh and a NUL byte.
  const std::string written =
      "<<tinkrehouse-kemto_options DON`T EDIT>>\r\n25:61:00\r\nline \xC0\xFF\r\n\r\n\r\nx\r\n"
      "host\r\n06:00:00\r\nx\r\n\r\n\r\nmy own\0notes\n"s;
  write(ini, written);
  SessionSettings s;
  std::optional<std::string> unused;
  EXPECT_THROW(loadSettings(utf8(ini), s, files, text, unused), Error);
  saveSettings(utf8(ini), s, files, text, unused);
  EXPECT_EQ(contentOf(fs::path(ini) += ".bak"), written);
  EXPECT_EQ(contentOf(ini), settingsText(s, text));
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << utf8(entry.path());
  }
}

// The temporary files of a save left anywhere under the folder.
std::vector<fs::path> temporaryFilesUnder(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  }
  return found;
}

bool isLink(const fs::path& p) {
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  return fs::is_symlink(p);
#endif
}

// Makes a symbolic link as the system's own tools do; the reason when this system makes none.
std::string makeLink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  // Without administrator rights where the system allows it (developer mode, Windows 10 on).
  const std::wstring to = fs::path(target).make_preferred().wstring();
  if (!::CreateSymbolicLinkW(link.c_str(), to.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      !::CreateSymbolicLinkW(link.c_str(), to.c_str(), 0)) {
    return "CreateSymbolicLinkW fails here (error " + std::to_string(::GetLastError()) + ")";
  }
  if (!isLink(link)) return "CreateSymbolicLinkW reports success here but makes no link (Wine)";
#else
  fs::create_symlink(target, link);
#endif
  return {};
}

// Why the system makes no links in `folder`; empty when it does.
std::string noLinksIn(const fs::path& folder) {
  const fs::path probe = folder / "probe-link";
  const std::string why = makeLink("probe-target", probe);
  fs::remove(probe);
  return why;
}

// A kemto.ini that is a link (the user keeps the file with others elsewhere) stays a link.
TEST_F(FilesTest, ASaveThroughLinksKeepsThemAndReplacesTheFileAtTheirEnd) {
  if (const std::string why = noLinksIn(folder); !why.empty()) GTEST_SKIP() << why;
  const fs::path dotfiles = folder / "dotfiles";
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;  // link, its target as written
    fs::path file;                                     // where the links lead
    bool fileExists;
  };
  const std::vector<Case> cases = {
      {"a link", {{ini, "dotfiles/kemto.ini"}}, dotfiles / "kemto.ini", true},
      {"a chain of two links",
       {{ini, dotfiles / "second-link"}, {dotfiles / "second-link", "deeper/kemto.ini"}},
       dotfiles / "deeper/kemto.ini",
       true},
      {"a dangling link", {{ini, "dotfiles/new.ini"}}, dotfiles / "new.ini", false},
  };
  const std::string content = "the new settings\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dotfiles);
    fs::remove(ini);
    fs::create_directories(dotfiles / "deeper");
    for (const auto& [link, target] : c.links) ASSERT_EQ(makeLink(target, link), "");
    if (c.fileExists) {
      write(c.file, "the old settings\r\n");
#ifndef _WIN32
      fs::permissions(c.file, fs::perms(0640), fs::perm_options::replace);
#endif
    }

    for (int save = 0; save < 2; ++save) {
      ASSERT_TRUE(files.replace(utf8(ini), content, reason)) << reason;
    }
    for (const auto& [link, target] : c.links) {
      EXPECT_TRUE(isLink(link)) << utf8(link) << " is no link any more";
#ifndef _WIN32
      EXPECT_EQ(fs::read_symlink(link), target);
#endif
    }
    EXPECT_EQ(contentOf(c.file), content);
    EXPECT_EQ(contentOf(ini), content) << "the link leads elsewhere now";
#ifndef _WIN32
    if (c.fileExists) {
      EXPECT_EQ(static_cast<unsigned>(fs::status(c.file).permissions()), 0640u);
    }
#endif
    EXPECT_EQ(temporaryFilesUnder(folder), std::vector<fs::path>{});
  }
}

TEST_F(FilesTest, ALoopOfLinksFailsWithTheSystemsReasonAndTouchesNothing) {
  if (const std::string why = noLinksIn(folder); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(makeLink("other.ini", ini), "");
  ASSERT_EQ(makeLink("kemto.ini", folder / "other.ini"), "");
  EXPECT_FALSE(files.replace(utf8(ini), "x", reason));
#ifdef _WIN32
  EXPECT_FALSE(reason.empty());
#else
  EXPECT_EQ(reason, std::strerror(ELOOP));
  EXPECT_EQ(fs::read_symlink(ini), "other.ini");
#endif
  EXPECT_TRUE(isLink(ini));
  EXPECT_TRUE(isLink(folder / "other.ini"));
  EXPECT_EQ(temporaryFilesUnder(folder), std::vector<fs::path>{});
}

#ifdef _WIN32
// Code pages of every kind as the system reads and writes them, whatever the ANSI code page here:
// their characters come through as such, and any one or two bytes survive a round trip.
TEST(SystemCodePage, ReadsAsTheSystemReadsAndLosesNoByte) {
  struct Case {
    unsigned codePage;
    std::string bytes;
    std::string text;
    bool doubleByte;
  };
  const Case cases[] = {
      {932, "\x83\x63\x81\x5B\x83\x8B C:\\\x83\x5C\x95\x5C", "ツール C:\\ソ表", true},
      {936, "\xD6\xD0\xCE\xC4", "中文", true},
      {949, "\xC7\xD1\xB1\xB9", "한국", true},
      {950, "\xA4\xA4\xA4\xE5", "中文", true},
      {1251, "\xED\xEE\xF9", "нощ", false},
      {1252, "\xE9t\xE9", "été", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code page " + std::to_string(c.codePage));
    CodePage::Table table = codePageTable(c.codePage);
    EXPECT_EQ(!table.pairs.empty(), c.doubleByte);
    const CodePage codePage(std::move(table));
    EXPECT_EQ(codePage.decode(c.bytes), c.text);
    EXPECT_EQ(codePage.encode(c.text), c.bytes);
    for (int first = 0; first < 256; ++first) {
      for (int second = 0; second < 256; ++second) {
        const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
        ASSERT_EQ(codePage.encode(codePage.decode(bytes)), bytes) << first << " " << second;
      }
    }
  }
}

TEST(AnsiFileText, EveryByteOfTheSystemCodePageSurvivesARoundTrip) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const FileText& text = ansiFileText();
  EXPECT_EQ(text.encode(text.decode(all)), all);
  // Whatever the code page, its letters arrive as characters, not as escapes.
  wchar_t wide = 0;
  const char byte = '\xE0';
  ASSERT_EQ(::MultiByteToWideChar(CP_ACP, 0, &byte, 1, &wide, 1), 1);
  std::string expected;
  appendUtf8(expected, wide);
  EXPECT_EQ(text.decode("\xE0"), expected);
}
#endif

}  // namespace
}  // namespace kemto
