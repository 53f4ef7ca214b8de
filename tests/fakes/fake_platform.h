// Fakes of every operating-system service, journaling what they are asked to do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_files.h"
#include "fakes/journal.h"
#include "platform/error.h"
#include "platform/services.h"

namespace kemto::test {

// Answers at once, unless the test holds the dial: then it answers when the test says.
class FakeConnection : public Connection {
 public:
  explicit FakeConnection(Journal& journal) : journal_(journal) {}
  bool online = false;
  bool dialSucceeds = true;
  std::string dialFailure = "The remote computer did not respond";
  bool holdDial = false;
  Connection::HangUp hangUpResult = Connection::HangUp::done;
  int hangUpFailures = 0;  // the first this many hang-ups fail, whatever hangUpResult says
  std::uint32_t nextId = 7;

  // Why the connection manager cannot be asked; empty while it can.
  std::string cannotAsk;
  void checkAvailable(std::function<void(const Availability&)> answer) override {
    journal_.add(!cannotAsk.empty() ? "connection: not checked"
                 : online           ? "connection: available"
                                    : "connection: not available");
    answer(Availability{online, cannotAsk});
  }
  void dial(const std::string& name, std::function<void(const Dialled&)> done) override {
    journal_.add("connection: dial '" + name + "'");
    held_ = std::move(done);
    if (!holdDial) answerDial();
  }
  // Gives the held dial its answer.
  void answerDial() {
    Dialled dialled;
    if (dialSucceeds) {
      dialled.up = true;
      dialled.connectionId = nextId++;
      online = true;
    } else {
      dialled.reason = dialFailure;
    }
    auto done = std::exchange(held_, nullptr);
    if (done) done(dialled);
  }
  bool dialHeld() const { return static_cast<bool>(held_); }
  void hangUp(std::uint32_t connectionId,
              std::function<void(HangUp, const std::string&)> done) override {
    journal_.add("connection: hang up " + std::to_string(connectionId));
    const HangUp outcome = hangUpFailures > 0 ? (--hangUpFailures, HangUp::failed) : hangUpResult;
    done(outcome, outcome == HangUp::failed ? "The connection handle is invalid" : "");
  }

 private:
  Journal& journal_;
  std::function<void(const Dialled&)> held_;
};

class FakeLauncher : public Launcher {
 public:
  explicit FakeLauncher(Journal& journal) : journal_(journal) {}
  Launched result{Launched::Outcome::started, ""};
  std::function<void()> during;  // runs inside each launch
  Launched launch(const std::string& program, const std::string& options,
                  const std::string& folder) override {
    journal_.add("launch: '" + program + "' '" + options + "' in '" + folder + "'");
    if (during) during();
    return result;
  }
  void openUrl(const std::string& url) override { journal_.add("open url: " + url); }

 private:
  Journal& journal_;
};

class FakePower : public Power {
 public:
  explicit FakePower(Journal& journal) : journal_(journal) {}
  bool refuse = false;
  bool shutDown(std::string& reason) override {
    journal_.add("power: shut down");
    if (refuse) reason = "Access denied";
    return !refuse;
  }
  void watchSleep(std::function<void(bool)> changed) override { sleep_ = std::move(changed); }
  // The system says that the computer is about to sleep (true) or has woken (false).
  void tellSleep(bool sleeping) {
    if (sleep_) sleep_(sleeping);
  }

  // Keeping awake and waking, kept apart from the journal: they follow every look. The power
  // managers that answer, and how.
  std::vector<Power::KeptAwake> managers{{"logind", true, ""}};
  std::vector<std::string> awake;  // "keep awake: WHY", "let sleep", "wake at: LOCAL", "no wake"
  std::string holding;             // the why held now, empty when none
  bool refuseWake = false;
  void keepAwake(const std::string& why, std::function<void(const KeptAwake&)> told) override {
    awake.push_back("keep awake: " + why);
    holding = why;
    told_ = told;
    for (const KeptAwake& answer : managers) told(answer);
  }
  void letSleep() override {
    awake.push_back("let sleep");
    holding.clear();
    told_ = nullptr;
  }
  // A power manager leaves its bus, or comes back and answers, while something is held.
  void tell(const KeptAwake& news) {
    if (told_) told_(news);
  }
  bool wakeAt(DateTime utc, std::string& reason) override {
    awake.push_back("wake at: " + DateTimeToText(utc));
    if (refuseWake) reason = "The request is not supported";
    return !refuseWake;
  }
  void cancelWake() override { awake.push_back("no wake"); }

 private:
  Journal& journal_;
  std::function<void(bool)> sleep_;
  std::function<void(const KeptAwake&)> told_;
};

class FakeAutostart : public Autostart {
 public:
  explicit FakeAutostart(Journal& journal) : journal_(journal) {}
  std::set<std::string> entries;
  std::string target;
  bool refuseWrite = false;

  bool exists(const std::string& name) override { return entries.count(name) != 0; }
  bool write(const std::string& name, const std::string& executablePath) override {
    journal_.add("autostart: write '" + name + "' -> '" + executablePath + "'");
    if (refuseWrite) return false;
    entries.insert(name);
    target = executablePath;
    return true;
  }
  void remove(const std::string& name) override {
    journal_.add("autostart: remove '" + name + "'");
    entries.erase(name);
  }

 private:
  Journal& journal_;
};

class FakeInstance : public RunningInstance {
 public:
  explicit FakeInstance(Journal& journal) : journal_(journal) {}
  bool other = false;
  bool otherExists() override { return other; }
  bool bringForward() override {
    journal_.add("instance: bring the other forward");
    return other;
  }

 private:
  Journal& journal_;
};

class FakeExecutable : public Executable {
 public:
  std::string path() override { return "/opt/kemto/kemto"; }
  std::string folder() override { return "/opt/kemto/"; }
  // The settings folder cannot be made while this is set.
  std::string folderProblem;
  // Where the settings are kept instead of the executable's folder, and why.
  std::string settingsElsewhere;
  SettingsFolder::Elsewhere elsewhere = SettingsFolder::Elsewhere::notWritable;
  SettingsFolder prepareSettingsFolder() override {
    if (settingsElsewhere.empty()) return {folder(), folderProblem};
    return {settingsElsewhere, folderProblem, elsewhere};
  }
  std::string readme() override { return "/opt/kemto/README.md"; }
};

// Echoes answered as the test says; safe from any thread.
class FakeEcho : public Echo {
 public:
  struct Sent {
    std::string host;
    std::uint16_t sequence;
    int timeoutMs;
  };
  std::atomic<Result> result{Result::reply};
  // Runs inside each echo, on the worker's thread.
  std::function<void()> during;

  Result echo(const std::string& host, std::uint16_t sequence, int timeoutMs) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back({host, sequence, timeoutMs});
    }
    changed_.notify_all();
    if (during) during();
    return result.load();
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Waits until at least n echoes were sent.
  bool waitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
};

// Workers kept for the test to run, or refused.
class FakeThreads : public Threads {
 public:
  explicit FakeThreads(Journal& journal) : journal_(journal) {}
  bool refuse = false;
  std::vector<std::function<void()>> pending;

  void startDetached(std::function<void()> work) override {
    journal_.add("thread: start");
    if (refuse) throw Error("Thread creation error: Resource temporarily unavailable");
    pending.push_back(std::move(work));
  }
  // Runs the oldest pending worker on the calling thread.
  void runOne() {
    auto work = std::move(pending.front());
    pending.erase(pending.begin());
    work();
  }

 private:
  Journal& journal_;
};

// Files that also journal their writes.
class JournalingFiles : public FakeFiles {
 public:
  explicit JournalingFiles(Journal& journal) : journal_(journal) {}
  bool replace(const std::string& path, std::string_view bytes, std::string& reason) override {
    journal_.add("files: save '" + path + "'");
    return FakeFiles::replace(path, bytes, reason);
  }

 private:
  Journal& journal_;
};

// All of them, wired as the program wires the real ones.
struct FakePlatform {
  Journal journal;
  std::shared_ptr<FakeClock> sharedClock = std::make_shared<FakeClock>();
  FakeClock& clock = *sharedClock;
  FakeClockChanges clockChanges;
  std::shared_ptr<JournalingFiles> sharedFiles = std::make_shared<JournalingFiles>(journal);
  JournalingFiles& files = *sharedFiles;
  Utf8FileText fileText;
  FakeConnection connection{journal};
  FakeLauncher launcher{journal};
  FakePower power{journal};
  FakeAutostart autostart{journal};
  FakeInstance instance{journal};
  FakeExecutable executable;
  FakeThreads threads{journal};
  std::shared_ptr<FakeEcho> echo = std::make_shared<FakeEcho>();
  Services services{sharedClock, clockChanges, sharedFiles, fileText, connection, launcher,
                    power,       autostart,    instance,    executable, threads,  echo};

  static constexpr const char* kIni = "/opt/kemto/kemto.ini";
  static constexpr const char* kLog = "/opt/kemto/kemto.log";
  // The session log's lines, without their date and time.
  std::vector<std::string> logLines() { return sessionLogLines(files, kLog); }
};

}  // namespace kemto::test
