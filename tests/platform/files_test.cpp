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

#include "fakes/fake_clock.h"
#include "persist/settingsfile.h"
#include "platform/error.h"
#include "session/sessionlog.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "platform/utf8.h"
#include "platform/win32/files_win32.h"
#include "platform/win32/unique_handle.h"
using SystemFiles = kemto::WinFiles;
#else
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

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

TEST_F(FilesTest, ReadsTheTailOfAFileAndItsSize) {
  const fs::path log = folder / "kemto.log";
  const std::string content("first line\r\nsecond\0\xff\r\n", 22);
  write(log, content);
  for (const std::size_t most :
       {std::size_t{0}, std::size_t{4}, std::size_t{21}, content.size(), content.size() + 100}) {
    SCOPED_TRACE(most);
    std::string bytes = "what was there";
    std::uint64_t size = 0;
    ASSERT_EQ(files.readTail(utf8(log), most, bytes, size, reason), Files::Read::ok) << reason;
    EXPECT_EQ(bytes, content.substr(content.size() - std::min(most, content.size())));
    EXPECT_EQ(size, content.size());
  }
  std::string bytes;
  std::uint64_t size = 0;
  reason.clear();
  EXPECT_EQ(files.readTail(utf8(folder / "missing.log"), 10, bytes, size, reason),
            Files::Read::missing);
  EXPECT_FALSE(reason.empty());
  reason.clear();
  EXPECT_EQ(files.readTail(utf8(folder), 10, bytes, size, reason), Files::Read::failed);
  EXPECT_FALSE(reason.empty());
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

// The file service, counting what its reads give back.
class CountingFiles : public SystemFiles {
 public:
  Read readAll(const std::string& path, std::string& bytes, std::string& reason) override {
    const Read read = SystemFiles::readAll(path, bytes, reason);
    mostRead = std::max(mostRead, bytes.size());
    return read;
  }
  Read readTail(const std::string& path, std::size_t most, std::string& bytes, std::uint64_t& size,
                std::string& reason) override {
    const Read read = SystemFiles::readTail(path, most, bytes, size, reason);
    mostRead = std::max(mostRead, bytes.size());
    return read;
  }
  std::size_t mostRead = 0;
};

// The most memory this process has held at once, in bytes.
std::uint64_t peakResidentBytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
#else
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

// Lines of 100 bytes with their number, `bytes` long in all.
std::string numberedLines(std::size_t bytes) {
  std::string lines;
  for (int i = 0; lines.size() < bytes; ++i) {
    std::string line = "2026-12-15 02:00:00 line " + std::to_string(i) + " ";
    line.resize(98, 'x');
    lines += line + "\r\n";
  }
  return lines;
}

// A log of 1 GiB (holes, then lines: another program's output into it) costs the trim at start no
// more memory than the half it keeps.
TEST_F(FilesTest, AHugeLogIsTrimmedWithoutBeingReadWhole) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
  const fs::path log = folder / "kemto.log";
  const std::string lines = numberedLines(SessionLog::kLimit);
  write(log, "");
  fs::resize_file(log, kHuge);  // sparse where the file system allows it: no disk, no time
  std::ofstream(log, std::ios::binary | std::ios::app) << lines;
  ASSERT_EQ(fs::file_size(log), kHuge + lines.size());

  const std::uint64_t peakBefore = peakResidentBytes();
  ASSERT_GT(peakBefore, 0u) << "this system tells no peak of memory";
  const auto counting = std::make_shared<CountingFiles>();
  SessionLog sessionLog(std::make_shared<test::FakeClock>(), counting);
  sessionLog.open(utf8(log));

  const std::string kept = contentOf(log);
  EXPECT_LE(kept.size(), SessionLog::kLimit / 2);
  EXPECT_GT(kept.size(), SessionLog::kLimit / 2 - 100);
  EXPECT_EQ(lines.substr(lines.size() - kept.size()), kept);
  EXPECT_EQ(kept.substr(0, 20), "2026-12-15 02:00:00 ");
  EXPECT_LE(counting->mostRead, SessionLog::kLimit);
  // Reading the file whole would hold its 1 GiB.
  const std::uint64_t grown = peakResidentBytes() - peakBefore;
  EXPECT_LT(grown, std::uint64_t{64} << 20) << "the trim held " << grown << " bytes at its peak";
  EXPECT_EQ(temporaryFilesUnder(folder), std::vector<fs::path>{});
}

// A log the user made read-only, or keeps in a folder that is, stays as it was: the trim at start
// and the one while the program runs change nothing and leave no temporary file. The same log,
// writable, is trimmed by the same user.
TEST_F(FilesTest, AReadOnlyLogIsLeftAsItWas) {
  const fs::path logs = folder / "logs";
  const fs::path log = logs / "kemto.log";
  const std::string old = numberedLines(SessionLog::kLimit + 1000);
  struct Case {
    const char* name;
    bool readOnlyFile, readOnlyFolder, trimmed;
  };
  const std::vector<Case> cases = {
      {"a log that may be written", false, false, true},
      {"a read-only file", true, false, false},
#ifndef _WIN32  // a folder's read-only attribute does not stop Windows from writing in it
      {"a read-only folder", false, true, false},
#endif
  };
#ifndef _WIN32
  // Root passes every permission check: the log is then a plain user's, and so is the trim.
  constexpr uid_t kPlainUser = 65534;
  const bool root = ::geteuid() == 0;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(logs);
    write(log, old);
#ifdef _WIN32
    if (c.readOnlyFile) {
      ASSERT_TRUE(::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_READONLY));
      // Windows refuses to write a read-only file; Wine run as root writes it all the same.
      const UniqueHandle writable(::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                nullptr));
      if (writable) {
        ::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL);
        GTEST_SKIP() << "this system writes a read-only file (Wine run as root)";
      }
    }
#else
    if (root) {
      ASSERT_EQ(::chown(logs.c_str(), kPlainUser, kPlainUser), 0) << std::strerror(errno);
      ASSERT_EQ(::chown(log.c_str(), kPlainUser, kPlainUser), 0) << std::strerror(errno);
    }
    fs::permissions(log, fs::perms(c.readOnlyFile ? 0444 : 0644));
    fs::permissions(logs, fs::perms(c.readOnlyFolder ? 0555 : 0755));
#endif
    std::thread([&] {
#ifndef _WIN32
      if (root) {
        ::setfsuid(kPlainUser);  // this thread's file access only
        ASSERT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(kPlainUser));
      }
#endif
      SessionLog sessionLog(std::make_shared<test::FakeClock>(), std::make_shared<SystemFiles>());
      sessionLog.open(utf8(log));
      sessionLog.trim();
    }).join();
    const std::string after = contentOf(log);
    if (c.trimmed) {
      EXPECT_LE(after.size(), SessionLog::kLimit / 2);
      EXPECT_EQ(old.substr(old.size() - after.size()), after);
    } else {
      EXPECT_TRUE(after == old) << "the log changed: " << old.size() << " bytes before, "
                                << after.size() << " after";
    }
    EXPECT_EQ(temporaryFilesUnder(folder), std::vector<fs::path>{});
#ifdef _WIN32
    ::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
    fs::permissions(logs, fs::perms(0755));
#endif
    fs::remove_all(logs);
  }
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
