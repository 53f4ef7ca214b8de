#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "linux/lib/namespace_child.h"
#include "linux/lib/temporary_folder.h"
#include "linux/lib/test_process.h"
#include "platform/linux/clock_linux.h"
#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

using test::ChildResult;
using test::millisecondsSince;
using test::SteadyClock;

constexpr const char* kZoneInfo = "/usr/share/zoneinfo/";

// Milliseconds since 1970 of a DateTime in universal time.
long long unixMsOf(DateTime utc) {
  return std::llround((utc - 25569.0) * kMillisecondsPerDay);
}

long long wallClockMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A DateTime as "YYYY-MM-DD HH:MM:SS.mmm", so that a failure shows the moments themselves.
std::string text(DateTime value) {
  const long long ms = std::llround((value - std::floor(value)) * kMillisecondsPerDay) % 1000;
  std::string milliseconds = std::to_string(ms);
  milliseconds.insert(0, 3 - milliseconds.size(), '0');
  return DateTimeToText(value) + "." + milliseconds;
}

// Local time less universal time, in minutes.
long long minutesAhead(const ClockReading& reading) {
  return std::llround((reading.local - reading.utc) * 1440.0);
}

bool haveZone(const std::string& zone) {
  return zone.find('/') == std::string::npos || ::access((kZoneInfo + zone).c_str(), R_OK) == 0;
}

// The zone the C library converts with, set for one test (TZ, as a user's session sets it) and
// given back afterwards.
class ZoneForTest {
 public:
  explicit ZoneForTest(const std::string& zone) {
    const char* before = std::getenv("TZ");
    if (before != nullptr) before_ = before;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ZoneForTest() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneForTest(const ZoneForTest&) = delete;
  ZoneForTest& operator=(const ZoneForTest&) = delete;

 private:
  std::optional<std::string> before_;
};

#define SKIP_WITHOUT_ZONE(zone) \
  if (!haveZone(zone)) GTEST_SKIP() << "no " << kZoneInfo << (zone) << " (tzdata)"

TEST(SystemClock, CountsDaysFromThe30thOfDecember1899) {
  EXPECT_EQ(toDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_EQ(toDateTime(2003, 8, 15, 0, 0, 0, 0), 37848.0);
  EXPECT_EQ(toDateTime(2026, 12, 16, 12, 0, 0, 0), 46372.5);
  EXPECT_EQ(toDateTime(1900, 3, 1, 0, 0, 0, 0), 61.0);  // 1900 was no leap year
}

TEST(SystemClock, GivesTheLocalTimeOfDayWithMilliseconds) {
  SystemClock clock;
  const DateTime now = clock.now();
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const double expected = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  const double got = (now - std::floor(now)) * 86400.0;
  const double apart = std::fabs(got - expected);
  EXPECT_LT(std::min(apart, 86400.0 - apart), 2.0);  // across midnight too
}

TEST(SystemClock, ReadsUniversalTimeFromTheWallClock) {
  SystemClock clock;
  const long long before = wallClockMs();
  const ClockReading reading = clock.read();
  const long long after = wallClockMs();
  EXPECT_LE(before, unixMsOf(reading.utc)) << text(reading.utc);
  EXPECT_LE(unixMsOf(reading.utc), after) << text(reading.utc);
}

// Zones ahead of and behind universal time, by whole hours and by odd fractions of them, with summer time
// and without.
class SystemClockInZone : public testing::TestWithParam<const char*> {};

TEST_P(SystemClockInZone, ReadsTheLocalTimeThatLocalAtGivesForItsUniversalTime) {
  SKIP_WITHOUT_ZONE(GetParam());
  const ZoneForTest zone(GetParam());
  SystemClock clock;
  for (int look = 0; look < 50; ++look) {
    const ClockReading reading = clock.read();
    EXPECT_EQ(text(clock.localAt(reading.utc)), text(reading.local)) << "reading " << look;
    // The zone's offset at that second, as the C library gives it.
    const std::time_t second = static_cast<std::time_t>(
        std::floor(static_cast<double>(unixMsOf(reading.utc)) / 1000.0));
    std::tm fields{};
    ASSERT_NE(::localtime_r(&second, &fields), nullptr);
    EXPECT_EQ(minutesAhead(reading), fields.tm_gmtoff / 60) << "reading " << look;
    if (look % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const DateTime now = clock.now();
  const DateTime local = clock.read().local;
  EXPECT_LT(std::fabs(local - now) * kSecondsPerDay, 2.0)
      << "now() " << text(now) << ", read() " << text(local);
}

INSTANTIATE_TEST_SUITE_P(Zones, SystemClockInZone,
                         testing::Values("UTC", "Europe/Sofia", "Asia/Kolkata",
                                         "America/St_Johns", "Australia/Lord_Howe",
                                         "<+0245>-2:45"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

TEST(SystemClock, ReadsANewZoneAtTheNextReading) {
  SKIP_WITHOUT_ZONE("Asia/Tokyo");
  const ZoneForTest zone("UTC");
  SystemClock clock;
  EXPECT_EQ(minutesAhead(clock.read()), 0);
  // As a changed TZ or /etc/localtime is seen: nobody tells the C library.
  ::setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(minutesAhead(clock.read()), 9 * 60);
  EXPECT_EQ(std::llround((clock.now() - clock.read().utc) * 1440.0), 9 * 60);
}

struct ZoneMoment {
  const char* what;
  DateTime utc;
  DateTime local;
};

void expectLocalTimes(const char* zoneName, const std::vector<ZoneMoment>& moments) {
  const ZoneForTest zone(zoneName);
  SystemClock clock;
  for (const ZoneMoment& moment : moments) {
    EXPECT_EQ(text(clock.localAt(moment.utc)), text(moment.local))
        << moment.what << " (" << text(moment.utc) << " UTC)";
  }
}

TEST(SystemClock, FollowsTheZoneIntoSummerTimeAndBack) {
  SKIP_WITHOUT_ZONE("Europe/Sofia");
  // Sofia: 28 March 2027 at 01:00 UTC the clocks go from 03:00 EET (+2) to 04:00 EEST (+3); on
  // 31 October 2027 at 01:00 UTC from 04:00 EEST back to 03:00 EET.
  expectLocalTimes("Europe/Sofia", {
      {"the last moment of 27 March", toDateTime(2027, 3, 27, 21, 59, 59, 999),
       toDateTime(2027, 3, 27, 23, 59, 59, 999)},
      {"midnight", toDateTime(2027, 3, 27, 22, 0, 0, 0), toDateTime(2027, 3, 28, 0, 0, 0, 0)},
      {"the last moment of winter time", toDateTime(2027, 3, 28, 0, 59, 59, 999),
       toDateTime(2027, 3, 28, 2, 59, 59, 999)},
      {"the first of summer time: 03:00 never shows", toDateTime(2027, 3, 28, 1, 0, 0, 0),
       toDateTime(2027, 3, 28, 4, 0, 0, 0)},
      {"half an hour into summer time", toDateTime(2027, 3, 28, 1, 30, 0, 250),
       toDateTime(2027, 3, 28, 4, 30, 0, 250)},
      {"the summer's 03:00", toDateTime(2027, 10, 31, 0, 0, 0, 0),
       toDateTime(2027, 10, 31, 3, 0, 0, 0)},
      {"the summer's 03:30", toDateTime(2027, 10, 31, 0, 30, 0, 0),
       toDateTime(2027, 10, 31, 3, 30, 0, 0)},
      {"the last moment of summer time", toDateTime(2027, 10, 31, 0, 59, 59, 999),
       toDateTime(2027, 10, 31, 3, 59, 59, 999)},
      {"the first of winter time: 03:00 again", toDateTime(2027, 10, 31, 1, 0, 0, 0),
       toDateTime(2027, 10, 31, 3, 0, 0, 0)},
      {"the winter's 03:30, the second one", toDateTime(2027, 10, 31, 1, 30, 0, 0),
       toDateTime(2027, 10, 31, 3, 30, 0, 0)},
      {"04:00, once", toDateTime(2027, 10, 31, 2, 0, 0, 0), toDateTime(2027, 10, 31, 4, 0, 0, 0)},
  });
}

TEST(SystemClock, GivesLocalTimesBeforeAndLongAfter1970) {
  // A zone of fixed offset from its rule alone (no tzdata): 2 h 45 min ahead.
  expectLocalTimes("<+0245>-2:45", {
      {"before 1970", toDateTime(1969, 12, 31, 23, 59, 59, 500),
       toDateTime(1970, 1, 1, 2, 44, 59, 500)},
      {"1970 itself", toDateTime(1970, 1, 1, 0, 0, 0, 0), toDateTime(1970, 1, 1, 2, 45, 0, 0)},
      {"before DateTime's day 0", toDateTime(1899, 12, 29, 22, 0, 0, 1),
       toDateTime(1899, 12, 30, 0, 45, 0, 1)},
      {"past 2038", toDateTime(2040, 2, 29, 21, 14, 59, 999),
       toDateTime(2040, 2, 29, 23, 59, 59, 999)},
  });
}

TEST(SystemClock, CountsElapsedAndAwakeTimeAsTheKernelDoes) {
  SystemClock clock;
  const long long awakeBefore = test::millisecondsSince(SteadyClock::time_point{});
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const long long elapsedBefore = boot.tv_sec * 1000LL + boot.tv_nsec / 1000000;
  const ClockReading first = clock.read();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ClockReading second = clock.read();
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const long long elapsedAfter = boot.tv_sec * 1000LL + boot.tv_nsec / 1000000;
  const long long awakeAfter = test::millisecondsSince(SteadyClock::time_point{});

  // steady_clock is CLOCK_MONOTONIC with libstdc++.
  EXPECT_LE(awakeBefore, first.awakeMs);
  EXPECT_LE(second.awakeMs, awakeAfter);
  EXPECT_LE(elapsedBefore, first.elapsedMs);
  EXPECT_LE(second.elapsedMs, elapsedAfter);
  for (const ClockReading& reading : {first, second}) {
    EXPECT_LE(reading.awakeMs, reading.elapsedMs) << "the clock that sleeps is never ahead";
  }
  // Both went on with real time; generous upper bounds for a loaded machine.
  EXPECT_GE(second.elapsedMs - first.elapsedMs, 300);
  EXPECT_LT(second.elapsedMs - first.elapsedMs, 30000);
  EXPECT_GE(second.awakeMs - first.awakeMs, 300);
  EXPECT_LT(second.awakeMs - first.awakeMs, 30000);
  const long long wall = unixMsOf(second.utc) - unixMsOf(first.utc);
  EXPECT_GE(wall, 250) << "nobody set the wall clock meanwhile";
  EXPECT_LT(wall, 30000);
}

// What a grandchild born in a time namespace whose boot clock is a day ahead reads: as if the
// machine had slept for a day that the awake clock did not see. The namespace's offsets can be
// written only before its first process is born, and its maker stays outside it.
constexpr long long kDayAsleepMs = 86400000;

std::vector<std::string> values(const ClockReading& reading) {
  return {std::to_string(reading.elapsedMs), std::to_string(reading.awakeMs),
          std::to_string(unixMsOf(reading.utc))};
}

TEST(SystemClock, TellsTheClockThatSleepsFromTheOneThatDoesNot) {
  const ChildResult result = test::inChild(CLONE_NEWTIME, [] {
    if (!test::writeFile("/proc/self/timens_offsets",
                         "boottime " + std::to_string(kDayAsleepMs / 1000) + " 0\n")) {
      return test::problem(ChildResult::skipped, test::lastError("timens_offsets"));
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return test::problem(ChildResult::failed, "pipe2");
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    SystemClock clock;
    ChildResult sent;
    sent.status = ChildResult::passed;
    for (const std::string& value : values(clock.read())) sent.values.push_back(value);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) return test::problem(ChildResult::failed, test::lastError("fork"));
    if (grandchild == 0) {
      const ClockReading inside = clock.read();
      const bool written = ::write(writeEnd.get(), &inside, sizeof inside) == sizeof inside;
      ::_exit(written ? 0 : 1);
    }
    writeEnd.reset();
    ClockReading inside;
    const bool read = ::read(readEnd.get(), &inside, sizeof inside) == sizeof inside;
    int status = 0;
    ::waitpid(grandchild, &status, 0);
    if (!read) return test::problem(ChildResult::failed, "the grandchild sent no reading");
    for (const std::string& value : values(inside)) sent.values.push_back(value);
    for (const std::string& value : values(clock.read())) sent.values.push_back(value);
    return sent;
  });
  EXPECT_CHILD_PASSED(result);
  ASSERT_EQ(result.values.size(), 9u);
  std::vector<long long> v;
  for (const std::string& value : result.values) v.push_back(std::stoll(value));
  const long long elapsed[] = {v[0], v[3] - kDayAsleepMs, v[6]};
  const long long awake[] = {v[1], v[4], v[7]};
  const long long wall[] = {v[2], v[5], v[8]};
  EXPECT_TRUE(elapsed[0] <= elapsed[1] && elapsed[1] <= elapsed[2])
      << "the elapsed clock counts the day asleep: " << elapsed[0] << " <= " << elapsed[1]
      << " <= " << elapsed[2];
  EXPECT_TRUE(awake[0] <= awake[1] && awake[1] <= awake[2])
      << "the awake clock does not: " << awake[0] << " <= " << awake[1] << " <= " << awake[2];
  EXPECT_TRUE(wall[0] <= wall[1] && wall[1] <= wall[2])
      << "and the wall clock is nobody's namespace: " << wall[0] << ", " << wall[1] << ", "
      << wall[2];
}

// Points `link` at a zone as timedated does: a new link beside it, renamed over it.
bool replaceLink(const std::string& link, const std::string& zone) {
  const std::string beside = link + ".new";
  return ::symlink((kZoneInfo + zone).c_str(), beside.c_str()) == 0 &&
         ::rename(beside.c_str(), link.c_str()) == 0;
}

bool removeThenLink(const std::string& link, const std::string& zone) {
  return ::unlink(link.c_str()) == 0 && ::symlink((kZoneInfo + zone).c_str(), link.c_str()) == 0;
}

// A zone file copied rather than linked, and written again in place.
bool writeInPlace(const std::string& file, const std::string& zone) {
  std::error_code error;
  std::filesystem::copy_file(kZoneInfo + zone, file,
                             std::filesystem::copy_options::overwrite_existing, error);
  return !error;
}

// Counts the word SystemClockChanges gives, and where it came from.
class Heard {
 public:
  std::function<void()> callback() {
    return [this] { (inLoop_ ? fromLoop : outsideLoop) += 1; };
  }

  // Runs the Qt loop until the word has come `count` times in all, or 10 s have gone by.
  testing::AssertionResult until(int count) {
    QTimer tick;  // wakes the loop to look at the time
    tick.start(20);
    const SteadyClock::time_point start = SteadyClock::now();
    while (fromLoop + outsideLoop < count) {
      if (millisecondsSince(start) > 10000) {
        return testing::AssertionFailure()
               << "heard " << fromLoop + outsideLoop << " times within 10 s, not " << count;
      }
      inLoop_ = true;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      inLoop_ = false;
    }
    return testing::AssertionSuccess();
  }

  // Runs the loop for `ms` milliseconds, whatever comes.
  void runFor(int ms) {
    QTimer tick;
    tick.start(20);
    const SteadyClock::time_point start = SteadyClock::now();
    while (millisecondsSince(start) < ms) {
      inLoop_ = true;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      inLoop_ = false;
    }
  }

  int fromLoop = 0;
  int outsideLoop = 0;

 private:
  bool inLoop_ = false;
};

class ZoneWatch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty()) << "cannot make a temporary folder";
    for (const char* zone : {"Etc/UTC", "Asia/Tokyo", "Europe/Sofia"}) {
      SKIP_WITHOUT_ZONE(zone);
    }
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

  std::string zoneFile() const { return (folder_ / "localtime").string(); }

  test::TemporaryFolder folder_{"kemto-zone"};
  Heard heard_;
  std::unique_ptr<QCoreApplication> application_;
  char program_[24] = "kemto_zone_watch_tests";
  char* argv_[2] = {program_, nullptr};
  int argc_ = 1;
};

// How a zone's file is set, and how it was before.
struct ZoneSetting {
  const char* name;
  bool linked;  // the zone file is a link (a copied file otherwise)
  bool (*set)(const std::string& file, const std::string& zone);
};

void PrintTo(const ZoneSetting& setting, std::ostream* out) { *out << setting.name; }

class ZoneWatchSetting : public ZoneWatch, public testing::WithParamInterface<ZoneSetting> {};

TEST_P(ZoneWatchSetting, TellsFromTheLoopEveryTimeTheZoneIsSet) {
  const std::string file = zoneFile();
  ASSERT_TRUE(GetParam().linked ? ::symlink("/usr/share/zoneinfo/Etc/UTC", file.c_str()) == 0
                                : writeInPlace(file, "Etc/UTC"));
  SystemClockChanges changes(file);
  changes.watch(heard_.callback());
  EXPECT_EQ(heard_.fromLoop + heard_.outsideLoop, 0) << "never during watch()";

  ASSERT_TRUE(GetParam().set(file, "Asia/Tokyo"));
  EXPECT_EQ(heard_.fromLoop + heard_.outsideLoop, 0) << "only from the loop";
  ASSERT_TRUE(heard_.until(1)) << "setting the zone the first time";
  // The watch went along with the new file.
  const int once = heard_.fromLoop;
  ASSERT_TRUE(GetParam().set(file, "Europe/Sofia"));
  EXPECT_TRUE(heard_.until(once + 1)) << "setting the zone the second time";
  EXPECT_EQ(heard_.outsideLoop, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ZoneWatchSetting,
    testing::Values(ZoneSetting{"LinkRenamedOverAsTimedatedDoes", true, &replaceLink},
                    ZoneSetting{"LinkRemovedAndMadeAgain", true, &removeThenLink},
                    ZoneSetting{"CopiedFileWrittenInPlace", false, &writeInPlace}),
    [](const testing::TestParamInfo<ZoneSetting>& info) { return info.param.name; });

TEST_F(ZoneWatch, WaitsForAMissingZoneFileAndPassesOverOtherFiles) {
  const std::string file = zoneFile();
  SystemClockChanges changes(file);
  changes.watch(heard_.callback());

  // Other files come and go in the zone file's folder (as in /etc).
  ASSERT_TRUE(test::writeFile((folder_ / "adjtime").string(), "0.0 0 0.0\n"));
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Tokyo", (folder_ / "localtime.new").c_str()),
            0);
  ASSERT_EQ(::rename((folder_ / "localtime.new").c_str(),
                     (folder_ / "zone").c_str()),
            0);
  heard_.runFor(500);
  EXPECT_EQ(heard_.fromLoop + heard_.outsideLoop, 0) << "another file is no zone";

  ASSERT_TRUE(replaceLink(file, "Asia/Tokyo"));
  ASSERT_TRUE(heard_.until(1)) << "the zone file made";
  const int made = heard_.fromLoop;
  ASSERT_TRUE(replaceLink(file, "Europe/Sofia"));
  ASSERT_TRUE(heard_.until(made + 1)) << "the zone file, once made, is watched";

  // Gone again, and made again later.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(heard_.until(made + 2)) << "the zone file removed (universal time from now on)";
  const int removed = heard_.fromLoop;
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Tokyo", file.c_str()), 0);
  EXPECT_TRUE(heard_.until(removed + 1)) << "the zone file made again";
  EXPECT_EQ(heard_.outsideLoop, 0);
}

TEST_F(ZoneWatch, SaysNothingWhileNothingChanges) {
  const std::string file = zoneFile();
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Etc/UTC", file.c_str()), 0);
  SystemClockChanges changes(file);
  changes.watch(heard_.callback());
  {
    // The zone file read, as the C library does at every reading.
    const ZoneForTest zone(":" + file);
    SystemClock clock;
    for (int look = 0; look < 10; ++look) clock.read();
  }
  heard_.runFor(500);
  EXPECT_EQ(heard_.fromLoop + heard_.outsideLoop, 0);
  // Still watching.
  ASSERT_TRUE(replaceLink(file, "Asia/Tokyo"));
  EXPECT_TRUE(heard_.until(1));
}

TEST_F(ZoneWatch, ASecondWatchReplacesTheCallback) {
  const std::string file = zoneFile();
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Etc/UTC", file.c_str()), 0);
  SystemClockChanges changes(file);
  Heard first;
  changes.watch(first.callback());
  changes.watch(heard_.callback());
  ASSERT_TRUE(replaceLink(file, "Asia/Tokyo"));
  ASSERT_TRUE(heard_.until(1));
  heard_.runFor(200);
  EXPECT_EQ(first.fromLoop + first.outsideLoop, 0) << "the first callback was replaced";
  EXPECT_EQ(heard_.fromLoop, 1) << "one word for one setting: one watch, not two";
}

// The real /etc/localtime, in a mount namespace of the test's own with a folder of its own over
// /etc: set there, the zone the clock reads is the new one by the time the word comes.
TEST(SystemZoneWatch, TheClockReadsTheNewZoneWhenTheWordComes) {
  SKIP_WITHOUT_ZONE("Asia/Tokyo");
  test::TemporaryFolder etc("kemto-zone");
  ASSERT_FALSE(etc.path().empty());
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Etc/UTC", (etc / "localtime").c_str()), 0);
  const ChildResult result = test::inChild(CLONE_NEWNS, [&] {
    if (::mount(etc.path().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      return test::problem(ChildResult::skipped, test::lastError("cannot mount over /etc"));
    }
    ::unsetenv("TZ");  // the system's zone: /etc/localtime
    char program[] = "kemto_zone_watch_tests";
    char* argv[] = {program, nullptr};
    int argc = 1;
    QCoreApplication application(argc, argv);
    SystemClock clock;
    ChildResult sent;
    sent.status = ChildResult::passed;
    sent.values.push_back(std::to_string(minutesAhead(clock.read())));
    SystemClockChanges changes;  // /etc/localtime
    std::optional<long long> ahead;
    changes.watch([&] { ahead = minutesAhead(clock.read()); });
    if (!replaceLink("/etc/localtime", "Asia/Tokyo")) {
      return test::problem(ChildResult::failed, test::lastError("replacing /etc/localtime"));
    }
    QTimer tick;
    tick.start(20);
    const SteadyClock::time_point start = SteadyClock::now();
    while (!ahead && millisecondsSince(start) < 10000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (!ahead) return test::problem(ChildResult::failed, "no word within 10 s");
    sent.values.push_back(std::to_string(*ahead));
    return sent;
  });
  EXPECT_CHILD_PASSED(result);
  ASSERT_EQ(result.values.size(), 2u);
  EXPECT_EQ(result.values[0], "0") << "minutes ahead of universal time in Etc/UTC";
  EXPECT_EQ(result.values[1], "540") << "minutes ahead of universal time in Asia/Tokyo";
}

// The last stretch to a watched time: the alarm rings when the wall clock shows the moment, not
// before it; a later arming replaces an earlier one, a moment gone by rings at once, and a
// cancelled alarm stays silent.
TEST(WallClockAlarm, RingsWhenTheWallClockShowsItsMomentAndNeverBefore) {
  int argc = 1;
  char program[] = "kemto_wall_clock_alarm";
  char* argv[] = {program, nullptr};
  QCoreApplication application(argc, argv);
  SystemClock clock;
  std::vector<DateTime> rang;  // the wall clock, universal time, as each ring came
  WallClockAlarm alarm([&] { rang.push_back(clock.read().utc); });
  const auto runUntil = [&](size_t rings, int boundMs) {
    QTimer tick;
    tick.start(20);
    const SteadyClock::time_point start = SteadyClock::now();
    while (rang.size() < rings && millisecondsSince(start) < boundMs) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  };
  constexpr double kMs = 1.0 / kMillisecondsPerDay;

  const DateTime first = clock.read().utc + 5000 * kMs;
  ASSERT_TRUE(alarm.ringAt(first));
  const DateTime moment = clock.read().utc + 300 * kMs;
  ASSERT_TRUE(alarm.ringAt(moment));  // replaces the first
  runUntil(1, 10000);
  ASSERT_EQ(rang.size(), 1u) << "no ring within 10 s";
  EXPECT_GE(rang[0], moment - 0.5 * kMs) << "it rang before its moment";
  EXPECT_LT(rang[0], first - 2000 * kMs) << "the second moment did not replace the first";

  ASSERT_TRUE(alarm.ringAt(clock.read().utc - 60000 * kMs));
  runUntil(2, 10000);
  EXPECT_EQ(rang.size(), 2u) << "a moment gone by rings at once";

  ASSERT_TRUE(alarm.ringAt(clock.read().utc + 200 * kMs));
  alarm.cancel();
  runUntil(3, 6000);  // past the first moment by far
  EXPECT_EQ(rang.size(), 2u) << "a cancelled alarm rang";
}

}  // namespace
}  // namespace kemto
