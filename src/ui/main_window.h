// MainWindow: the main window's logic. It owns all state for the life of the process (the ten
// settings, the three timers, connectionId, the icon's tip, the settings path) and decides
// everything the window does; the view only translates.
//
// Every handler runs through one guard: a kemto::Error (or any other exception) ends the handler
// and shows the standard error box, with a full stop added to the text when missing, the
// application title as caption and the stop icon. What a person asked for (a click, the close
// box) waits for the box; what runs unattended (the ticks, a dial's answer, loading the settings
// at a start that may come at logon) writes the failure to the session log and shows the box
// without waiting for it, one box of the same text at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/services.h"
#include "schedule/schedule.h"
#include "schedule/settings.h"
#include "session/actions.h"
#include "session/ping_worker.h"
#include "session/sessionlog.h"
#include "session/wakefulness.h"
#include "ui/tray.h"
#include "ui/view.h"

namespace kemto {

class MainWindow {
 public:
  explicit MainWindow(Services& services);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The view that shows this window; set before create().
  void attach(MainWindowView& view) { view_ = &view; }

  // Life cycle.
  void create(bool showAtStart);
  bool windowShownAtStart() const { return windowShownAtStart_; }
  // The close box: writes the settings, then ends the loop. During a dial it waits for the dial.
  void close();
  void destroy();  // writes the settings again and removes the tray icon
  // "Изход": ends the loop without close(). During a dial it waits for the dial.
  void exitChosen();
  // The system ends the program (a signal, a logout, the end of the Windows session): the
  // settings are saved and the loop ends at once, also during a dial. Nothing is shown that could
  // hold the system: a failed save there and in destroy() goes to the log and standard error.
  void systemEnd();
  // Another start of the program asks this one to come forward: the window is shown (out of the
  // notification area when it is there) and comes to the front.
  void broughtForward();

  // The one look at the clock. The view runs look() when the delay it was last given through
  // armLook() has passed. A look shows the clock while the window is drawn (once a second, shortly
  // after the second begins; a second is never shown twice), watches the notification area while
  // the window is hidden there, and runs the schedule; then it arms the next look. Hidden in the
  // notification area the window looks only when something is due: the schedule's next time, a
  // notification area that has been gone for kTrayMissingMs (then the window is shown, so that it
  // can always be reached), or, where the view cannot tell that one went, every kTrayPollMs.
  void look();
  static constexpr int kTickOffsetMs = 20;
  static constexpr int kTrayMissingMs = 3000;
  static constexpr int kTrayPollMs = 10000;
  // The longest a look waits, when nothing at all is due.
  static constexpr int kLongestWaitMs = 6 * 60 * 60 * 1000;
  // The delay of the next look, in milliseconds from the reading `now`. A long wait ends a little
  // early and is armed again for the rest, so that a timer that runs slow against the wall clock
  // still comes in time.
  int nextLookDelay(const ClockReading& now) const;

  // The system tells: the computer is about to sleep or has woken, its clock or time zone was set,
  // a notification area came or went. Each looks at the clock at once.
  void systemSleeping();
  void systemWoke();
  void clockChanged();
  void notificationAreaChanged();

  // The controls.
  void dtstartonChange(DateTime timeOfDay);
  void dtendonChange(DateTime timeOfDay);
  void edialupnameChange(const std::string& text);
  void eexepathChange(const std::string& text);
  void eexeoptionsChange(const std::string& text);
  void epinghostChange(const std::string& text);
  void cbpingClick(bool checked);
  void cbendClick(bool checked);
  void rbdisconClick();
  void rbshutdnClick();
  void cbautostartClick(bool checked);
  void browseClicked();  // the "..." button: runs pickProgram(), as Ctrl+O does
  void pickProgram();
  void programPicked(const std::string& fileName);
  void makersLinkClicked();  // opens makersPage()
  // What the maker's name opens: the page the build names, else the README beside the program.
  std::string makersPage() const;

  // The notification area. Where the toolkit learns of minimising (Windows, X11), minimising
  // hides the window there and the icon is shown only while it is hidden. Where it does not
  // (Wayland), minimising is the compositor's alone: while a notification area exists the icon is
  // shown for the whole run, and a click on it hides the window there or brings it back.
  void minimised();
  void showChosen();  // "Покажи"
  // A click on the icon: the primary one hides the window there or brings it back, the context
  // one opens the icon's menu.
  void trayClicked(TrayClick click);
  void showInTray(bool hide);
  void restoreFromTray();

  // State, for views and tests.
  const SessionSettings& settings() const { return settings_; }
  std::uint32_t connectionId() const { return actions_.connectionId; }
  const std::string& settingsPath() const { return settingsPath_; }
  // The tip of the icon, as it was last given to the view.
  const std::string& iconTip() const { return iconTip_; }
  const std::string& applicationTitle() const { return applicationTitle_; }
  bool inTray() const { return inTray_; }
  bool iconForTheWholeRun() const { return iconForTheWholeRun_; }
  const WatchTimer& startWatch() const { return schedule_.startWatch; }
  const WatchTimer& endWatch() const { return schedule_.endWatch; }
  const std::shared_ptr<PingState>& pingState() const { return ping_; }
  const SessionLog& sessionLog() const { return *log_; }
  bool keepingAwake() const { return wakefulness_.keepingAwake(); }

 private:
  struct SettingsHandlers : SessionSettings::Handlers {
    explicit SettingsHandlers(MainWindow& k) : mainWindow(k) {}
    void cbendClick() override;
    void cbautostartClick() override;
    MainWindow& mainWindow;
  };
  struct ScheduleActions : Schedule::Actions {
    explicit ScheduleActions(MainWindow& k) : mainWindow(k) {}
    void sessionStart(std::function<void()> finished) override;
    void sessionEnd() override;
    void missed(const Missed& missed) override;
    MainWindow& mainWindow;
  };
  struct ActionsWindow : SessionActions::Window {
    explicit ActionsWindow(MainWindow& k) : mainWindow(k) {}
    void dialFailed() override;
    void saveSettings() override;
    void showFailure(const std::string& text) override;
    void deadlinesChanged() override;
    MainWindow& mainWindow;
  };

  // What a person asked for: the box is waited for.
  template <class Handler>
  void guarded(Handler&& handler);
  // What runs unattended: logged, and the box is not waited for.
  template <class Handler>
  void unattended(Handler&& handler);
  void showError(std::string text);
  void showErrorWithoutWaiting(std::string text);
  void showBoxOnce(const std::string& text, const std::string& caption, BoxIcon icon);
  // The settings are kept in settingsPath_, not beside the program: says so, and takes the file
  // beside the program into the new place when there is none there yet. Answers the file to read.
  std::string settingsElsewhere(const SettingsFolder& folder);
  void saveSettingsFile();
  void saveSettingsFileLogged();  // a failure also goes to the session log
  // Saves without showing anything; a failure goes to the log and standard error.
  void saveSettingsFileQuietly();
  void showClock(DateTime now);
  void watchNotificationArea(const ClockReading& now);
  // After the first frame: the system's word of sleep and of the clock, and keeping awake.
  void watchTheSystem();
  // Arms the next look, counted from now, and (once the system is watched) keeps the computer
  // awake for the night as the schedule now stands.
  void armNextLook();
  void armNextLook(const ClockReading& now);
  // Shows the icon with the tip of the current start time; whether it is there now.
  bool showIcon();
  void publishPing();
  // The start action has finished: a close or "Изход" asked for meanwhile happens now.
  void afterStart();

  Services& services_;
  MainWindowView* view_ = nullptr;
  SettingsHandlers settingsHandlers_{*this};
  ScheduleActions scheduleActions_{*this};
  ActionsWindow actionsWindow_{*this};

  SessionSettings settings_;
  std::shared_ptr<SessionLog> log_;
  std::shared_ptr<PingState> ping_;
  SessionActions actions_;
  Schedule schedule_;
  Wakefulness wakefulness_;
  long long lastShownSecond_ = -1;

  std::string settingsPath_;
  // Why the settings folder could not be made; a save tries again while it is not empty.
  std::string settingsFolderProblem_;
  // The settings file's bytes when the load could not use them all: the first save keeps them in
  // the backup beside the file before it replaces the file.
  std::optional<std::string> unusedSettings_;
  std::string applicationTitle_;
  std::string iconTip_;
  bool windowShownAtStart_ = true;
  bool inTray_ = false;     // the window is hidden in the notification area
  bool iconShown_ = false;  // the view has the icon in the notification area
  bool iconForTheWholeRun_ = false;
  enum class PendingEnd { none, close, exit };
  PendingEnd pendingEnd_ = PendingEnd::none;
  bool endedBySystem_ = false;
  bool systemWatched_ = false;
  // Since when (elapsed clock) the window has been in the tray without a notification area.
  std::optional<long long> trayMissingSince_;
  // The boxes shown without waiting and still open, by caption and text.
  std::vector<std::string> openBoxes_;  // a few at most
  // A box closed after the window's logic is gone finds this expired.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kemto
