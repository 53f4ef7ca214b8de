#include "ui/main_window.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "persist/autostart.h"
#include "persist/settingsfile.h"
#include "platform/error.h"
#include "session/logtexts.h"
#include "ui/texts.h"

namespace kemto {
namespace {

long long wallSecond(DateTime now) { return std::llround(std::floor(now * kSecondsPerDay)); }

int millisecondOfSecond(DateTime now) {
  const double ms = now * kMillisecondsPerDay;
  return static_cast<int>(std::llround(ms - 1000.0 * std::floor(ms / 1000.0))) % 1000;
}

// Waits longer than this end early (by a thousandth, this margin at least) and go the rest after.
constexpr long long kApproachFromMs = 2000;
constexpr long long kApproachMarginMs = 500;
constexpr double kClockWentBack = 2.0 / kSecondsPerDay;

}  // namespace

MainWindow::MainWindow(Services& services)
    : services_(services),
      log_(std::make_shared<SessionLog>(services.clock, services.files)),
      ping_(std::make_shared<PingState>(services.echo, log_)),
      actions_(services, actionsWindow_, ping_, log_),
      schedule_(*services.clock, settings_, scheduleActions_),
      wakefulness_(services.power, log_),
      applicationTitle_(texts::kDefaultTitle) {
  settings_.setHandlers(&settingsHandlers_);
}

template <class Handler>
void MainWindow::guarded(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    showError(e.what());
  }
}

template <class Handler>
void MainWindow::unattended(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    log_->write(logtext::error(e.what()));
    showErrorWithoutWaiting(e.what());
  }
}

namespace {

std::string withFullStop(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

void MainWindow::showError(std::string text) {
  view_->messageBox(withFullStop(std::move(text)), applicationTitle_, BoxIcon::stop);
}

void MainWindow::showErrorWithoutWaiting(std::string text) {
  showBoxOnce(withFullStop(std::move(text)), applicationTitle_, BoxIcon::stop);
}

void MainWindow::showBoxOnce(const std::string& text, const std::string& caption, BoxIcon icon) {
  const std::string key = caption + '\n' + text;
  if (std::find(openBoxes_.begin(), openBoxes_.end(), key) != openBoxes_.end()) {
    return;  // the same box is still open
  }
  openBoxes_.push_back(key);
  const std::weak_ptr<int> alive = alive_;
  view_->showBox(text, caption, icon, [this, alive, key] {
    if (!alive.expired()) std::erase(openBoxes_, key);
  });
}

void MainWindow::saveSettingsFile() {
  // A folder that could not be made is tried again: it may be there now.
  if (!settingsFolderProblem_.empty()) {
    settingsFolderProblem_ = services_.executable.prepareSettingsFolder().problem;
    if (!settingsFolderProblem_.empty()) throw Error(settingsFolderProblem_);
  }
  saveSettings(settingsPath_, settings_, *services_.files, services_.fileText, unusedSettings_);
}

void MainWindow::saveSettingsFileQuietly() {
  try {
    saveSettingsFile();
  } catch (const std::exception& e) {
    log_->write(logtext::settingsNotSaved(e.what()));
    view_->printError(std::string("kemto: ") + e.what());
  }
}

void MainWindow::saveSettingsFileLogged() {
  try {
    saveSettingsFile();
  } catch (const std::exception& e) {
    log_->write(logtext::settingsNotSaved(e.what()));
    throw;
  }
}

void MainWindow::publishPing() { ping_->publish(settings_.cbping, settings_.epinghost); }

// ---- Life cycle

void MainWindow::create(bool showAtStart) {
  windowShownAtStart_ = showAtStart;
  const SettingsFolder folder = services_.executable.prepareSettingsFolder();
  settingsPath_ = folder.path + kSettingsFileName;
  log_->open(folder.path + kSessionLogName);
  log_->write(logtext::programStarted(settingsPath_));
  // A start at logon may find nobody there: a bad file must not hold the night.
  settingsFolderProblem_ = folder.problem;
  std::string readFrom = settingsPath_;
  try {
    if (!settingsFolderProblem_.empty()) throw Error(settingsFolderProblem_);
    if (folder.elsewhere != SettingsFolder::Elsewhere::no) readFrom = settingsElsewhere(folder);
    loadSettings(readFrom, settings_, *services_.files, services_.fileText, unusedSettings_);
    if (unusedSettings_) {
      log_->write(logtext::settingsNotUsed(readFrom, unusedPartOf(*unusedSettings_),
                                           settingsPath_ + kSettingsBackupSuffix));
    }
  } catch (const std::exception& e) {
    log_->write(logtext::settingsNotRead(
        e.what(), unusedSettings_ ? settingsPath_ + kSettingsBackupSuffix : std::string()));
    showErrorWithoutWaiting(e.what());
  }
  publishPing();
  view_->showSettings(settings_);

  view_->setCaption(texts::kCaption);
  applicationTitle_ = texts::kApplicationTitle;
  view_->setApplicationTitle(applicationTitle_);

  iconForTheWholeRun_ = !view_->learnsOfMinimising();
  if (iconForTheWholeRun_) showIcon();
  if (!windowShownAtStart_) showInTray(false);
  armNextLook();

  // The buses and the system's watches are not needed for the window's first frame.
  const std::weak_ptr<int> alive = alive_;
  view_->afterFirstFrame([this, alive] {
    if (!alive.expired()) watchTheSystem();
  });
}

void MainWindow::watchTheSystem() {
  // The system's word that the clock may have jumped makes the window look at once.
  const std::weak_ptr<int> alive = alive_;
  services_.clockChanges.watch([this, alive] {
    if (!alive.expired()) clockChanged();
  });
  services_.power.watchSleep([this, alive](bool sleeping) {
    if (alive.expired()) return;
    if (sleeping) {
      systemSleeping();
    } else {
      systemWoke();
    }
  });
  systemWatched_ = true;
  armNextLook();  // and the night is kept awake from now
}

std::string MainWindow::settingsElsewhere(const SettingsFolder& folder) {
  const std::string programFolder = services_.executable.folder();
  log_->write(logtext::settingsKeptElsewhere(
      settingsPath_, programFolder, folder.elsewhere == SettingsFolder::Elsewhere::notWritable));
  // A file in the new place wins; without one, the file beside the program is what the user set
  // up (a program unpacked with its kemto.ini into a folder that is read-only): its bytes become
  // the new file as they are.
  Files& files = *services_.files;
  std::string bytes;
  std::string reason;
  if (files.readAll(settingsPath_, bytes, reason) != Files::Read::missing) return settingsPath_;
  const std::string beside = programFolder + kSettingsFileName;
  if (files.readAll(beside, bytes, reason) != Files::Read::ok) return settingsPath_;
  if (!files.replace(settingsPath_, bytes, reason)) {
    log_->write(logtext::settingsNotCopied(beside, settingsPath_, reason));
    return beside;
  }
  log_->write(logtext::settingsCopied(beside, settingsPath_));
  return settingsPath_;
}

void MainWindow::close() {
  if (schedule_.starting()) {
    if (pendingEnd_ == PendingEnd::none) pendingEnd_ = PendingEnd::close;
    return;
  }
  bool saved = false;
  guarded([&] {
    saveSettingsFileLogged();
    saved = true;
  });
  if (saved) view_->terminate();
}

void MainWindow::destroy() {
  if (endedBySystem_) {
    saveSettingsFileQuietly();
  } else {
    guarded([&] { saveSettingsFileLogged(); });
  }
  view_->removeTrayIcon();
  inTray_ = false;
  iconShown_ = false;
  wakefulness_.release();
  log_->write(logtext::programEnded());
}

void MainWindow::exitChosen() {
  if (schedule_.starting()) {
    pendingEnd_ = PendingEnd::exit;
    return;
  }
  view_->terminate();
}

void MainWindow::systemEnd() {
  endedBySystem_ = true;
  pendingEnd_ = PendingEnd::none;
  saveSettingsFileQuietly();
  view_->terminate();
}

void MainWindow::broughtForward() {
  if (inTray_) {
    restoreFromTray();
  } else {
    view_->showWindow();
  }
}

void MainWindow::afterStart() {
  const PendingEnd pending = std::exchange(pendingEnd_, PendingEnd::none);
  if (pending == PendingEnd::close) close();
  if (pending == PendingEnd::exit) exitChosen();
}

// ---- Looks at the clock

int MainWindow::nextLookDelay(const ClockReading& now) const {
  // A clock that went back without a word since the last look: look again now, from here.
  if (now.local < schedule_.lastLook().local - kClockWentBack) return 0;
  long long delay = kLongestWaitMs;
  if (const std::optional<long long> due = actions_.nextDeadline()) {
    delay = std::min(delay, *due - now.elapsedMs);
  }
  if (const std::optional<DateTime> due = schedule_.nextLook()) {
    long long ms = static_cast<long long>(std::ceil((*due - now.utc) * kMillisecondsPerDay));
    // Long waits end early by a thousandth, and half a second at least, then go the rest.
    if (ms > kApproachFromMs) ms -= std::max<long long>(kApproachMarginMs, ms / 1000);
    delay = std::min(delay, ms);
  }
  if (!inTray_) {
    // The clock: shortly after the next second begins.
    const int ms = millisecondOfSecond(now.local);
    delay = std::min<long long>(delay, (1000 + kTickOffsetMs - ms - 1) % 1000 + 1);
  } else if (trayMissingSince_) {
    delay = std::min(delay, *trayMissingSince_ + kTrayMissingMs - now.elapsedMs);
  } else if (!view_->notificationAreaTellsWhenItGoes()) {
    delay = std::min<long long>(delay, kTrayPollMs);
  }
  return static_cast<int>(std::clamp<long long>(delay, 0, kLongestWaitMs));
}

void MainWindow::armNextLook() { armNextLook(services_.clock->read()); }

void MainWindow::armNextLook(const ClockReading& now) {
  const int delay = nextLookDelay(now);
  // The last stretch to a watched time goes on the wall clock, which the schedule reckons in.
  const std::optional<DateTime> due = schedule_.nextLook();
  const long long toDue =
      due ? static_cast<long long>(std::ceil((*due - now.utc) * kMillisecondsPerDay)) : -1;
  if (due && toDue >= 0 && toDue <= kApproachFromMs && toDue == delay) {
    view_->armLookAt(delay, *due);
  } else {
    view_->armLook(delay);
  }
  if (systemWatched_) wakefulness_.update(schedule_.nightEnd(), schedule_.nextStart());
}

void MainWindow::look() {
  const ClockReading now = services_.clock->read();
  if (!inTray_) unattended([&] { showClock(now.local); });
  unattended([&] { watchNotificationArea(now); });
  unattended([&] { actions_.look(now); });
  unattended([&] { schedule_.look(now); });
  armNextLook(now);
}

void MainWindow::showClock(DateTime now) {
  const long long second = wallSecond(now);
  if (second == lastShownSecond_) return;
  lastShownSecond_ = second;
  view_->setClock(view_->timeText(now), view_->dateText(now));
}

void MainWindow::watchNotificationArea(const ClockReading& now) {
  // An icon for the whole run comes as soon as a notification area does.
  if (iconForTheWholeRun_ && !iconShown_ && view_->notificationAreaExists()) showIcon();
  if (!inTray_ || view_->notificationAreaExists()) {
    trayMissingSince_.reset();
    return;
  }
  if (!trayMissingSince_) {
    trayMissingSince_ = now.elapsedMs;
  } else if (now.elapsedMs - *trayMissingSince_ >= kTrayMissingMs) {
    trayMissingSince_.reset();
    restoreFromTray();
  }
}

void MainWindow::systemSleeping() {
  schedule_.systemSleeping(services_.clock->now());
  look();
}

void MainWindow::systemWoke() {
  schedule_.systemWoke(services_.clock->now());
  look();
}

void MainWindow::clockChanged() {
  schedule_.clockSet();
  look();
}

void MainWindow::notificationAreaChanged() { look(); }

void MainWindow::ScheduleActions::sessionStart(std::function<void()> finished) {
  MainWindow& k = mainWindow;
  const std::weak_ptr<int> alive = k.alive_;
  k.actions_.sessionStart(k.settings_, [&k, alive, finished] {
    if (alive.expired()) return;
    k.unattended([&] {
      finished();
      k.armNextLook();  // the end watch is armed now
      k.afterStart();
    });
  });
}

void MainWindow::ScheduleActions::sessionEnd() {
  mainWindow.actions_.sessionEnd(mainWindow.settings_);
  // A program that runs for weeks keeps its log bounded too: once a night, after the night's lines.
  mainWindow.log_->trim();
}

void MainWindow::ScheduleActions::missed(const Missed& missed) {
  mainWindow.log_->write(logtext::missed(missed));
}

void MainWindow::ActionsWindow::dialFailed() {
  mainWindow.showBoxOnce(texts::kDialFailed, texts::kDialFailedCaption, BoxIcon::error);
}

void MainWindow::ActionsWindow::saveSettings() { mainWindow.saveSettingsFile(); }

void MainWindow::ActionsWindow::showFailure(const std::string& text) {
  mainWindow.showErrorWithoutWaiting(text);
}

void MainWindow::ActionsWindow::deadlinesChanged() { mainWindow.armNextLook(); }

// ---- Controls

void MainWindow::dtstartonChange(DateTime timeOfDay) {
  settings_.dtstarton = SessionSettings::withTimeOfDay(settings_.dtstarton, timeOfDay);
  schedule_.dtstartonChange();
  armNextLook();
  if (iconForTheWholeRun_ && iconShown_) showIcon();  // the icon in sight keeps its tip true
}

void MainWindow::dtendonChange(DateTime timeOfDay) {
  settings_.dtendon = SessionSettings::withTimeOfDay(settings_.dtendon, timeOfDay);
  schedule_.dtstartonChange();
  armNextLook();
}

void MainWindow::edialupnameChange(const std::string& text) { settings_.edialupname = text; }

void MainWindow::eexepathChange(const std::string& text) { settings_.eexepath = text; }

void MainWindow::eexeoptionsChange(const std::string& text) { settings_.eexeoptions = text; }

void MainWindow::epinghostChange(const std::string& text) {
  settings_.epinghost = text;
  publishPing();
}

void MainWindow::cbpingClick(bool checked) {
  settings_.cbping = checked;
  publishPing();
}

void MainWindow::cbendClick(bool checked) {
  guarded([&] { settings_.setCbend(checked); });
}

void MainWindow::rbdisconClick() { settings_.setRbdiscon(true); }

void MainWindow::rbshutdnClick() { settings_.setRbshutdn(true); }

void MainWindow::cbautostartClick(bool checked) {
  guarded([&] { settings_.setCbautostart(checked); });
}

void MainWindow::SettingsHandlers::cbendClick() {
  mainWindow.view_->setEndControlsEnabled(mainWindow.settings_.endControlsEnabled());
}

void MainWindow::SettingsHandlers::cbautostartClick() {
  setAutostart(mainWindow.settings_.cbautostart(), mainWindow.services_.autostart,
               mainWindow.services_.executable.path());
}

void MainWindow::browseClicked() { pickProgram(); }

void MainWindow::pickProgram() {
  guarded([&] {
    if (auto chosen = view_->openFileDialog()) programPicked(*chosen);
  });
}

void MainWindow::programPicked(const std::string& fileName) {
  settings_.eexepath = fileName;
  view_->showSettings(settings_);
}

std::string MainWindow::makersPage() const {
  const std::string configured = texts::kMakerPage;
  return configured.empty() ? services_.executable.readme() : configured;
}

void MainWindow::makersLinkClicked() {
  const std::string page = makersPage();
  if (!page.empty()) services_.launcher.openUrl(page);
}

// ---- Notification area

void MainWindow::minimised() { showInTray(true); }

void MainWindow::showChosen() { restoreFromTray(); }

void MainWindow::trayClicked(TrayClick click) {
  if (click == TrayClick::primary) {
    // An icon shown beside the window is the only way into the notification area. A click hides
    // the window only when it is shown and active; otherwise it brings it forward, also when the
    // desktop minimised it without a word.
    if (iconForTheWholeRun_ && !inTray_ && view_->windowActive()) {
      showInTray(true);
    } else if (inTray_) {
      restoreFromTray();
    } else {
      view_->showWindow();
    }
  } else if (click == TrayClick::context) {
    view_->popupMenuAtCursor();
  }
}

bool MainWindow::showIcon() {
  iconTip_ = trayTip(view_->timeText(settings_.dtstarton));
  iconShown_ = view_->addTrayIcon(iconTip_);
  return iconShown_;
}

void MainWindow::showInTray(bool hide) {
  inTray_ = showIcon();
  // Without an icon a hidden window could never be reached again: it stays minimised, and a
  // hidden start shows the window instead.
  if (!inTray_) {
    if (!hide) windowShownAtStart_ = true;
    return;
  }
  if (hide) view_->hideWindow();
  armNextLook();  // nothing is drawn now: the clock stops
}

void MainWindow::restoreFromTray() {
  if (!iconForTheWholeRun_) {
    view_->removeTrayIcon();
    iconShown_ = false;
  }
  inTray_ = false;
  trayMissingSince_.reset();
  // The clock is current as soon as the window is shown, and goes on from there.
  const ClockReading now = services_.clock->read();
  showClock(now.local);
  view_->showWindow();
  armNextLook(now);
}

}  // namespace kemto
