// The session log: its lines, its bound, and a log that cannot be written or trimmed.
#include "session/sessionlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_files.h"

namespace kemto {
namespace {

#if defined(_WIN32)
const std::string kEnd = "\r\n";
#else
const std::string kEnd = "\n";
#endif

struct LogFixture {
  explicit LogFixture(std::size_t limit = SessionLog::kLimit) : log{clock, files, limit} {}
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<test::FakeFiles> files = std::make_shared<test::FakeFiles>();
  SessionLog log;
  const std::string path = "/home/u/.config/kemto/kemto.log";
};

// Lines of 100 bytes, numbered from `first`, `bytes` long in all (the last one cut to fit).
std::string numberedLines(std::size_t bytes, int first = 0) {
  std::string lines;
  for (int i = first; lines.size() < bytes; ++i) {
    std::string line = "2026-12-15 02:00:00 line " + std::to_string(i) + " ";
    line.resize(99, 'x');
    lines += line + "\n";
  }
  lines.resize(bytes);
  return lines;
}

TEST(SessionLog, AppendsOneStampedLinePerEventAfterWhatIsThere) {
  LogFixture f;
  f.log.write("before it is opened: goes nowhere");
  f.files->content[f.path] = "2026-12-15 06:00:00 yesterday" + kEnd;
  f.log.open(f.path);
  f.clock->current = test::at(2, 0, 0, 999);
  f.log.write("Пусков час: няма връзка");
  f.clock->current = test::at(2, 0, 1, 0, 1);
  f.log.write("a name typed\r\nwith a line end");
  EXPECT_EQ(f.files->content[f.path],
            "2026-12-15 06:00:00 yesterday" + kEnd + "2026-12-16 02:00:00 Пусков час: няма връзка" +
                kEnd + "2026-12-17 02:00:01 a name typed  with a line end" + kEnd);
  EXPECT_EQ(f.log.timeOfDay(), "02:00:01");
}

TEST(SessionLog, ALogThatCannotBeWrittenChangesNothingElse) {
  LogFixture f;
  f.files->failAppend = true;
  f.log.open(f.path);
  f.log.write("lost");
  EXPECT_EQ(f.files->content.count(f.path), 0u);
  f.files->failAppend = false;
  f.log.write("kept");
  EXPECT_EQ(f.files->content[f.path].substr(20), "kept" + kEnd);
}

TEST(SessionLog, PastTheLimitTheOlderHalfGoesAtTheNextStart) {
  const std::string big = numberedLines(300 * 1024);
  LogFixture f;
  f.files->content[f.path] = big;
  f.log.open(f.path);
  const std::string& kept = f.files->content[f.path];
  EXPECT_LE(kept.size(), SessionLog::kLimit / 2);
  EXPECT_GT(kept.size(), SessionLog::kLimit / 2 - 100);   // no more than one line lost at the cut
  EXPECT_EQ(kept.substr(0, 20), "2026-12-15 02:00:00 ");  // begins with a whole line
  EXPECT_EQ(big.substr(big.size() - kept.size()), kept);  // the newer half, unchanged
  EXPECT_EQ(f.files->replaces, 1);

  f.log.open(f.path);  // within the limit now: left alone
  EXPECT_EQ(f.files->replaces, 1);
}

TEST(SessionLog, ATrimKeepsTheNewerHalfFromALineStart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string kept;
  } cases[] = {
      {"within the limit", "aaaa\nbbbb\n", "aaaa\nbbbb\n"},
      {"the cut inside a line", "aaaa\nbbbb\ncc\n", "cc\n"},
      {"the cut right after a line end", "aaaaaaaaaa\nbbbb\n", "bbbb\n"},
      {"a last line without its end", "aaaa\nbbbb\ncccc", "cccc"},
      {"one line longer than the half", "aaaa\nbbbbbbbbbbbbbbbb\n", ""},
      {"no line end at all", "aaaaaaaaaaaaaaaaaaaa", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFixture f(10);
    f.log.open(f.path);
    f.files->content[f.path] = c.bytes;
    f.log.trim();
    EXPECT_EQ(f.files->content[f.path], c.kept);
    EXPECT_EQ(f.files->replaces, c.kept == c.bytes ? 0 : 1);
    f.log.write("next");  // the log goes on after what was kept
    EXPECT_EQ(f.files->content[f.path], c.kept + "2026-12-16 12:00:00 next" + kEnd);
  }
}

// A log many times the limit (a program's runaway output into the same file) is trimmed with no
// more than the limit's worth of it ever read, at the start and while the program runs.
TEST(SessionLog, AHugeLogIsTrimmedWithoutReadingItWhole) {
  LogFixture f;
  const std::string huge = numberedLines(16 * SessionLog::kLimit);
  f.files->content[f.path] = huge;
  f.log.open(f.path);
  EXPECT_LE(f.files->mostRead, SessionLog::kLimit);
  EXPECT_EQ(huge.substr(huge.size() - f.files->content[f.path].size()), f.files->content[f.path]);
  EXPECT_GT(f.files->content[f.path].size(), SessionLog::kLimit / 2 - 100);

  f.files->content[f.path] += numberedLines(16 * SessionLog::kLimit, 1000000);
  const std::string grown = f.files->content[f.path];
  f.log.trim();
  EXPECT_LE(f.files->mostRead, SessionLog::kLimit);
  const std::string& kept = f.files->content[f.path];
  EXPECT_EQ(grown.substr(grown.size() - kept.size()), kept);
  EXPECT_GT(kept.size(), SessionLog::kLimit / 2 - 100);
  EXPECT_EQ(f.files->replaces, 2);
}

TEST(SessionLog, ALogThatCannotBeTrimmedStaysAsItWas) {
  struct Case {
    const char* name;
    bool test::FakeFiles::*failure;
  } cases[] = {
      {"it cannot be read", &test::FakeFiles::failRead},
      {"it may not be written (a read-only file)", &test::FakeFiles::failAppend},
      {"it cannot be replaced (a read-only folder, a full disk)", &test::FakeFiles::failReplace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFixture f(10);
    const std::string old = "aaaa\nbbbb\ncccc\n";
    f.files->content[f.path] = old;
    (*f.files).*c.failure = true;
    EXPECT_NO_THROW(f.log.open(f.path));
    EXPECT_NO_THROW(f.log.trim());
    EXPECT_EQ(f.files->content[f.path], old);
    EXPECT_EQ(f.files->replaces, 0);

    (*f.files).*c.failure = false;  // once the log can be trimmed, it is
    f.log.trim();
    EXPECT_EQ(f.files->content[f.path], "cccc\n");
  }
}

// A ping worker's line that comes while a trim is between its read and its replace is not lost:
// it waits for the trim and follows what was kept.
TEST(SessionLog, ALineWrittenDuringATrimIsKept) {
  LogFixture f(10);
  f.log.open(f.path);
  f.files->content[f.path] = "aaaa\nbbbb\ncccc\n";

  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false;
  bool written = false;
  std::thread worker;
  f.files->afterReadTail = [&] {
    if (worker.joinable()) return;  // the first read only
    worker = std::thread([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        writing = true;
      }
      changed.notify_all();
      f.log.write("from a worker");
      {
        std::lock_guard<std::mutex> lock(mutex);
        written = true;
      }
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return writing; }))
        << "the worker did not start within 30 s";
    // A line that does not wait for the trim would be written within this time, and then lost.
    changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return written; });
  };
  f.log.trim();
  worker.join();
  EXPECT_EQ(f.files->content[f.path], "cccc\n2026-12-16 12:00:00 from a worker" + kEnd);
}

}  // namespace
}  // namespace kemto
