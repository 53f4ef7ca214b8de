// The clock service over the kernel's clocks and the C library's time zone, and the kernel's word
// that the wall clock or the zone was set.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/linux/unique_fd.h"

class QSocketNotifier;

namespace kemto {

// Safe from any thread: the ping workers write the session log, which reads it.
class SystemClock final : public Clock {
 public:
  DateTime now() override;
  // The wall clock (CLOCK_REALTIME) as local and universal time, CLOCK_BOOTTIME as the elapsed
  // clock and CLOCK_MONOTONIC as the awake one. The zone is looked up again at every reading, so
  // that a new /etc/localtime or TZ counts from the next one on; localAt(read().utc) is
  // read().local.
  ClockReading read() override;
  DateTime localAt(DateTime utc) override;
};

// Hears that the wall clock was set from a timer on CLOCK_REALTIME that the kernel cancels when
// that happens, and that the zone was set from an inotify watch on the zone file's link (timedated
// replaces the link; a copied file written in place counts too). While nothing changes nothing
// wakes up. Uses the GUI thread's Qt event loop: watch() must be called there.
class SystemClockChanges final : public ClockChanges {
 public:
  static constexpr const char* kZoneFile = "/etc/localtime";

  // `zoneFile`: the link that names the zone, /etc/localtime on a real system.
  explicit SystemClockChanges(std::string zoneFile = kZoneFile);
  ~SystemClockChanges() override;
  SystemClockChanges(const SystemClockChanges&) = delete;
  SystemClockChanges& operator=(const SystemClockChanges&) = delete;

  // Starts both watches on the first call; a later call only replaces `changed`. While the zone
  // file is missing (the C library then takes universal time), its folder is watched for the file
  // to be made, and the files made there under other names are passed over.
  void watch(std::function<void()> changed) override;

 private:
  void watchClockSet();
  bool armClockSet();
  void clockSetArrived();
  void watchZone();
  void watchZoneFile();
  void zoneEventsArrived();
  void tell();

  std::string zoneFile_;
  std::string zoneFolder_;
  std::string zoneName_;
  std::function<void()> changed_;
  bool watching_ = false;

  UniqueFd clockSet_;
  UniqueFd zoneEvents_;
  // Watches inside zoneEvents_ (its own closes them), -1 when there is none.
  int zoneFileWatch_ = -1;
  int zoneFolderWatch_ = -1;
  // After the descriptors: they go first.
  std::unique_ptr<QSocketNotifier> clockSetNotifier_;
  std::unique_ptr<QSocketNotifier> zoneNotifier_;
};

// One alarm on the wall clock: a CLOCK_REALTIME timer set to an absolute moment, heard on the GUI
// thread's Qt event loop. It comes when the wall clock shows that moment, to a fraction of a
// millisecond, never before it, also when the clock is set meanwhile. Uses the GUI thread's loop:
// make and arm it there.
class WallClockAlarm final {
 public:
  explicit WallClockAlarm(std::function<void()> rang);
  ~WallClockAlarm();
  WallClockAlarm(const WallClockAlarm&) = delete;
  WallClockAlarm& operator=(const WallClockAlarm&) = delete;

  // Rings at that moment of universal time (DateTime counts days), replacing the moment set
  // before. False when the system gives no such timer: the caller waits its own way.
  bool ringAt(DateTime utc);
  void cancel();

 private:
  void arrived();

  std::function<void()> rang_;
  UniqueFd timer_;
  std::unique_ptr<QSocketNotifier> notifier_;  // after the descriptor: it goes first
};

}  // namespace kemto
