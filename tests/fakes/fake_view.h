// A view and an application object that journal what the window's logic asks of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/journal.h"
#include "ui/main_window.h"
#include "ui/view.h"

namespace kemto::test {

inline const char* iconName(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::information:
      return "information";
    case BoxIcon::error:
      return "error";
    case BoxIcon::stop:
      return "stop";
  }
  return "?";
}

class FakeView : public MainWindowView {
 public:
  explicit FakeView(Journal& journal) : journal_(journal) {}

  bool trayAvailable = true;
  bool minimisingSeen = true;    // false: as on Wayland
  bool trayTellsWhenGone = true;  // false: as on Windows, where the window's logic asks
  // The delay of the look armed last, and how many were armed. With a clock, also when the look
  // armed last is due, on the local clock; and when it waits on the wall clock, for what moment.
  int armedDelay = -1;
  std::optional<DateTime> wallClockAt;
  int looksArmed = 0;
  Clock* clock = nullptr;
  DateTime dueAt = 0;
  std::optional<std::string> chosenFile;
  std::function<void()> duringBox;  // runs while a message box is open
  // What the window shows.
  bool visible = false;
  bool active = true;  // shown windows have the focus unless the test takes it
  bool iconShown = false;
  bool endControlsEnabled = false;
  std::string caption, title, clockText, clockHint, tip;
  std::optional<SessionSettings> shown;
  bool terminated = false;

  void setCaption(const std::string& text) override { caption = text; }
  void setApplicationTitle(const std::string& text) override { title = text; }
  void showWindow() override {
    journal_.add("view: show window");
    visible = true;
    active = true;
  }
  void hideWindow() override {
    journal_.add("view: hide window");
    visible = false;
  }
  bool windowActive() override { return visible && active; }
  void showSettings(const SessionSettings& settings) override {
    shown = settings;
    endControlsEnabled = settings.endControlsEnabled();
  }
  void setEndControlsEnabled(bool enabled) override { endControlsEnabled = enabled; }
  void armLook(int delayMs) override {
    armedDelay = delayMs;
    ++looksArmed;
    wallClockAt.reset();
    if (clock != nullptr) dueAt = clock->now() + delayMs / kMillisecondsPerDay;
  }
  // What waits for the first frame runs at once, unless the test holds it to run it itself.
  bool holdFirstFrame = false;
  std::function<void()> firstFrame;
  void afterFirstFrame(std::function<void()> work) override {
    if (holdFirstFrame) {
      firstFrame = std::move(work);
    } else {
      work();
    }
  }
  void armLookAt(int delayMs, DateTime utc) override {
    armLook(delayMs);
    wallClockAt = utc;
  }
  void setClock(const std::string& timeText, const std::string& dateHint) override {
    clockText = timeText;
    clockHint = dateHint;
  }
  std::string timeText(DateTime time) override { return TimeToText(time); }
  std::string dateText(DateTime date) override {
    return "day " + std::to_string(static_cast<long long>(date));
  }
  bool addTrayIcon(const std::string& iconTip) override {
    journal_.add("view: add tray icon");
    tip = iconTip;
    iconShown = trayAvailable;
    return trayAvailable;
  }
  void removeTrayIcon() override {
    journal_.add("view: remove tray icon");
    iconShown = false;
  }
  void popupMenuAtCursor() override { journal_.add("view: pop-up menu at cursor"); }
  bool notificationAreaExists() override { return trayAvailable; }
  bool notificationAreaTellsWhenItGoes() override { return trayTellsWhenGone; }
  bool learnsOfMinimising() override { return minimisingSeen; }
  void printError(const std::string& text) override { journal_.add("view: print " + text); }
  void messageBox(const std::string& text, const std::string& boxCaption, BoxIcon icon) override {
    journal_.add("view: box [" + boxCaption + "] " + text + " (" + iconName(icon) + ")");
    if (duringBox) duringBox();
  }
  // Boxes shown without waiting stay open until the test closes them.
  std::vector<std::function<void()>> openBoxes;
  void showBox(const std::string& text, const std::string& boxCaption, BoxIcon icon,
               std::function<void()> closed) override {
    journal_.add("view: box shown [" + boxCaption + "] " + text + " (" + iconName(icon) + ")");
    openBoxes.push_back(std::move(closed));
  }
  // Someone presses OK on the oldest open box.
  void closeBox() {
    auto closed = std::move(openBoxes.front());
    openBoxes.erase(openBoxes.begin());
    closed();
  }
  std::optional<std::string> openFileDialog() override {
    journal_.add("view: open-file dialog");
    return chosenFile;
  }
  void terminate() override {
    journal_.add("view: terminate");
    terminated = true;
  }

 private:
  Journal& journal_;
};

// The application object; its message loop is whatever the test wants to happen meanwhile.
class FakeApplication : public Application {
 public:
  explicit FakeApplication(Journal& journal) : journal_(journal) {}

  std::function<void(MainWindow&, FakeView&)> loop;
  bool trayAvailable = true;
  bool minimisingSeen = true;
  Clock* clock = nullptr;  // given to the view
  MainWindow* mainWindow = nullptr;
  FakeView* view = nullptr;

  void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) override {
    journal_.add("application: box [" + caption + "] " + text + " (" + iconName(icon) + ")");
  }
  std::unique_ptr<MainWindowView> createMainWindow(MainWindow& window) override {
    journal_.add("application: create main window");
    auto created = std::make_unique<FakeView>(journal_);
    created->trayAvailable = trayAvailable;
    created->minimisingSeen = minimisingSeen;
    created->clock = clock;
    mainWindow = &window;
    view = created.get();
    return created;
  }
  void run(MainWindowView&) override {
    journal_.add("application: run");
    if (loop) loop(*mainWindow, *view);
    journal_.add("application: loop ended");
  }

 private:
  Journal& journal_;
};

// Runs the looks as a view's one timer does: the clock moves on to the moment the look armed last
// is due (or stays where it is when that has passed: the timer comes late), and the window looks,
// until that moment would be after `end`; the clock then stands at `end`. The view needs the clock.
inline void runLooksUntil(MainWindow& window, FakeView& view, FakeClock& clock, DateTime end) {
  const DateTime slack = 0.01 / kMillisecondsPerDay;  // the sums of a day count and milliseconds
  for (long looks = 0; view.dueAt <= end + slack && looks < 1000000; ++looks) {
    if (view.dueAt > clock.current) clock.current = view.dueAt;
    window.look();
  }
  clock.current = end;
}

}  // namespace kemto::test
