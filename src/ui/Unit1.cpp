#include "ui/Unit1.h"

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

long long wallSecond(TDateTime now) { return std::llround(std::floor(now * kSecondsPerDay)); }

int millisecondOfSecond(TDateTime now) {
  const double ms = now * kMillisecondsPerDay;
  return static_cast<int>(std::llround(ms - 1000.0 * std::floor(ms / 1000.0))) % 1000;
}

}  // namespace

TKemtor::TKemtor(Services& services)
    : services_(services),
      log_(std::make_shared<SessionLog>(services.clock, services.files)),
      ping_(std::make_shared<PingState>(services.echo, log_)),
      actions_(services, actionsWindow_, ping_, log_),
      schedule_(*services.clock, settings_, scheduleActions_),
      applicationTitle_(texts::kDefaultTitle) {
  settings_.setHandlers(&settingsHandlers_);
}

template <class Handler>
void TKemtor::guarded(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    showError(e.what());
  }
}

template <class Handler>
void TKemtor::unattended(Handler&& handler) {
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

void TKemtor::showError(std::string text) {
  view_->messageBox(withFullStop(std::move(text)), applicationTitle_, BoxIcon::stop);
}

void TKemtor::showErrorWithoutWaiting(std::string text) {
  showBoxOnce(withFullStop(std::move(text)), applicationTitle_, BoxIcon::stop);
}

void TKemtor::showBoxOnce(const std::string& text, const std::string& caption, BoxIcon icon) {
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

void TKemtor::saveSettingsFile() {
  // A folder that could not be made is tried again: it may be there now.
  if (!services_.executable.settingsFolderProblem().empty()) {
    services_.executable.settingsFolder();
    const std::string problem = services_.executable.settingsFolderProblem();
    if (!problem.empty()) throw Error(problem);
  }
  saveSettings(settingsPath_, settings_, *services_.files, services_.fileText, unusedSettings_);
}

void TKemtor::saveSettingsFileQuietly() {
  try {
    saveSettingsFile();
  } catch (const std::exception& e) {
    log_->write(logtext::settingsNotSaved(e.what()));
    view_->printError(std::string("kemto: ") + e.what());
  }
}

void TKemtor::saveSettingsFileLogged() {
  try {
    saveSettingsFile();
  } catch (const std::exception& e) {
    log_->write(logtext::settingsNotSaved(e.what()));
    throw;
  }
}

void TKemtor::publishPing() { ping_->publish(settings_.cbping, settings_.epinghost); }

// ---- Life cycle

void TKemtor::FormCreate(bool showAtStart) {
  showMainForm_ = showAtStart;
  const std::string folder = services_.executable.settingsFolder();
  settingsPath_ = folder + kSettingsFileName;
  log_->open(folder + kSessionLogName);
  log_->write(logtext::programStarted(settingsPath_));
  // A start at logon may find nobody there: a bad file must not hold the night.
  const std::string folderProblem = services_.executable.settingsFolderProblem();
  try {
    if (!folderProblem.empty()) throw Error(folderProblem);
    loadSettings(settingsPath_, settings_, *services_.files, services_.fileText, unusedSettings_);
  } catch (const std::exception& e) {
    log_->write(logtext::settingsNotRead(e.what()));
    showErrorWithoutWaiting(e.what());
  }
  publishPing();
  view_->showSettings(settings_);

  view_->setCaption(texts::kCaption);
  applicationTitle_ = texts::kApplicationTitle;
  view_->setApplicationTitle(applicationTitle_);

  trayData_ = TrayData::filled();
  iconForTheWholeRun_ = !view_->learnsOfMinimising();
  if (iconForTheWholeRun_) showIcon();
  if (!showMainForm_) showInTray(false);
}

void TKemtor::FormClose() {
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

void TKemtor::FormDestroy() {
  if (endedBySystem_) {
    saveSettingsFileQuietly();
  } else {
    guarded([&] { saveSettingsFileLogged(); });
  }
  view_->removeTrayIcon(trayData_);
  inTray_ = false;
  iconShown_ = false;
  log_->write(logtext::programEnded());
}

void TKemtor::N1Click() {
  if (schedule_.starting()) {
    pendingEnd_ = PendingEnd::exit;
    return;
  }
  view_->terminate();
}

void TKemtor::systemEnd() {
  endedBySystem_ = true;
  pendingEnd_ = PendingEnd::none;
  saveSettingsFileQuietly();
  view_->terminate();
}

void TKemtor::broughtForward() {
  if (inTray_) {
    restoreFromTray();
  } else {
    view_->showWindow();
  }
}

void TKemtor::afterStart() {
  const PendingEnd pending = std::exchange(pendingEnd_, PendingEnd::none);
  if (pending == PendingEnd::close) FormClose();
  if (pending == PendingEnd::exit) N1Click();
}

// ---- Ticks

int TKemtor::nextTickDelay() const {
  const int ms = millisecondOfSecond(services_.clock->now());
  const int delay = (1000 + kTickOffsetMs - ms) % 1000;
  return delay == 0 ? 1000 : delay;
}

int TKemtor::tick() {
  const long long second = wallSecond(services_.clock->now());
  if (second != lastTickSecond_) {
    lastTickSecond_ = second;
    // A timer armed during this tick first ticks on the next one.
    const bool clockArmed = timeclock_.enabled;
    const bool startArmed = schedule_.Timer1.enabled;
    const bool endArmed = schedule_.Timer2.enabled;
    if (clockArmed) unattended([&] { timeclockTimer(); });
    unattended([&] { watchNotificationArea(); });
    if (startArmed && schedule_.Timer1.enabled) unattended([&] { Timer1Timer(); });
    if (endArmed && schedule_.Timer2.enabled) unattended([&] { Timer2Timer(); });
  }
  return nextTickDelay();
}

void TKemtor::watchNotificationArea() {
  // An icon for the whole run comes as soon as a notification area does.
  if (iconForTheWholeRun_ && !iconShown_ && view_->notificationAreaExists()) showIcon();
  if (!inTray_ || view_->notificationAreaExists()) {
    trayMissing_ = 0;
    return;
  }
  if (++trayMissing_ >= kTrayMissingTicks) {
    trayMissing_ = 0;
    restoreFromTray();
  }
}

void TKemtor::timeclockTimer() {
  const TDateTime now = services_.clock->now();
  view_->setClock(view_->timeText(now), view_->dateText(now));
}

void TKemtor::Timer1Timer() { schedule_.Timer1Timer(); }

void TKemtor::Timer2Timer() { schedule_.Timer2Timer(); }

void TKemtor::ScheduleActions::sessionStart(std::function<void()> finished) {
  TKemtor& k = kemtor;
  const std::weak_ptr<int> alive = k.alive_;
  k.actions_.sessionStart(k.settings_, [&k, alive, finished] {
    if (alive.expired()) return;
    k.unattended([&] {
      finished();
      k.afterStart();
    });
  });
}

void TKemtor::ScheduleActions::sessionEnd() { kemtor.actions_.sessionEnd(kemtor.settings_); }

void TKemtor::ActionsWindow::dialFailed() {
  kemtor.showBoxOnce(texts::kDialFailed, texts::kDialFailedCaption, BoxIcon::error);
}

void TKemtor::ActionsWindow::saveSettings() { kemtor.saveSettingsFile(); }

void TKemtor::ActionsWindow::showFailure(const std::string& text) {
  kemtor.showErrorWithoutWaiting(text);
}

// ---- Controls

void TKemtor::dtstartonChange(TDateTime timeOfDay) {
  settings_.dtstarton = SessionSettings::withTimeOfDay(settings_.dtstarton, timeOfDay);
  schedule_.dtstartonChange();
  if (iconForTheWholeRun_ && iconShown_) showIcon();  // the icon in sight keeps its tip true
}

void TKemtor::dtendonChange(TDateTime timeOfDay) {
  settings_.dtendon = SessionSettings::withTimeOfDay(settings_.dtendon, timeOfDay);
  schedule_.dtstartonChange();
}

void TKemtor::edialupnameChange(const std::string& text) { settings_.edialupname = text; }

void TKemtor::eexepathChange(const std::string& text) { settings_.eexepath = text; }

void TKemtor::eexeoptionsChange(const std::string& text) { settings_.eexeoptions = text; }

void TKemtor::epinghostChange(const std::string& text) {
  settings_.epinghost = text;
  publishPing();
}

void TKemtor::cbpingClick(bool checked) {
  settings_.cbping = checked;
  publishPing();
}

void TKemtor::cbendClick(bool checked) {
  guarded([&] { settings_.setCbend(checked); });
}

void TKemtor::rbdisconClick() { settings_.setRbdiscon(true); }

void TKemtor::rbshutdnClick() { settings_.setRbshutdn(true); }

void TKemtor::cbautostartClick(bool checked) {
  guarded([&] { settings_.setCbautostart(checked); });
}

void TKemtor::SettingsHandlers::cbendClick() {
  kemtor.view_->setEndControlsEnabled(kemtor.settings_.endControlsEnabled());
}

void TKemtor::SettingsHandlers::cbautostartClick() {
  setAutostart(kemtor.settings_.cbautostart(), kemtor.services_.autostart,
               kemtor.services_.executable.path());
}

void TKemtor::SpeedButton1Click() { FileOpen1Execute(); }

void TKemtor::FileOpen1Execute() {
  guarded([&] {
    if (auto chosen = view_->openFileDialog()) FileOpen1Accept(*chosen);
  });
}

void TKemtor::FileOpen1Accept(const std::string& fileName) {
  settings_.eexepath = fileName;
  view_->showSettings(settings_);
}

std::string TKemtor::makersPage() const {
  const std::string configured = texts::kMakerPage;
  return configured.empty() ? services_.executable.readme() : configured;
}

void TKemtor::Label1Click() {
  const std::string page = makersPage();
  if (!page.empty()) services_.launcher.openUrl(page);
}

// ---- Notification area

void TKemtor::ApplicationEvents1Minimize() { showInTray(true); }

void TKemtor::N2Click() { restoreFromTray(); }

void TKemtor::trayMessage(unsigned mouseMessage) {
  if (mouseMessage == kLeftButtonUp) {
    // An icon shown beside the window is the only way into the notification area.
    if (iconForTheWholeRun_ && !inTray_) {
      showInTray(true);
    } else {
      restoreFromTray();
    }
  } else if (mouseMessage == kRightButtonDown) {
    view_->popupMenuAtCursor();
  }
}

bool TKemtor::showIcon() {
  trayData_.tip = trayTip(view_->timeText(settings_.dtstarton));
  iconShown_ = view_->addTrayIcon(trayData_);
  return iconShown_;
}

void TKemtor::showInTray(bool hide) {
  inTray_ = showIcon();
  // Without an icon a hidden window could never be reached again: it stays minimised, and a
  // hidden start shows the window instead.
  if (!inTray_) {
    if (!hide) showMainForm_ = true;
    return;
  }
  if (hide) view_->hideWindow();
}

void TKemtor::restoreFromTray() {
  if (!iconForTheWholeRun_) {
    view_->removeTrayIcon(trayData_);
    iconShown_ = false;
  }
  inTray_ = false;
  view_->showWindow();
}

}  // namespace kemto
