// The session log: its lines, its bound, and a log that cannot be written.
#include "session/sessionlog.h"

#include <gtest/gtest.h>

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
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<test::FakeFiles> files = std::make_shared<test::FakeFiles>();
  SessionLog log{clock, files};
  const std::string path = "/home/u/.config/kemto/kemto.log";
};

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
  // 300 KB of 100-byte lines, numbered.
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) {
    std::string line = "2026-12-15 02:00:00 line " + std::to_string(i) + " ";
    line.resize(99, 'x');
    big += line + "\n";
  }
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

TEST(SessionLog, TrimmingKeepsTheNewerHalfFromALineStart) {
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::string kept;
  } cases[] = {
      {"aaaa\nbbbb\n", 10, "aaaa\nbbbb\n"},  // within the limit
      {"aaaa\nbbbb\ncc\n", 10, "cc\n"},      // the cut lands inside "bbbb"
      {"aaaaaaaaaa\nbbbb\n", 10, "bbbb\n"},  // the cut lands right after a line end
      {"aaaa\nbbbbbbbbbbbbbbbb\n", 10, ""},  // one line longer than the half: dropped
      {"aaaa\nbbbb\ncccc", 10, "cccc"},      // a last line still being written
  };
  for (const Case& c : cases) EXPECT_EQ(trimmedLog(c.bytes, c.limit), c.kept) << c.bytes;
}

}  // namespace
}  // namespace kemto
