// The main window on Qt: the controls of the shared layout table, the one look timer, the tray
// icon and the dialogs. It maps Qt's events to MainWindow's handlers and MainWindow's requests to
// Qt calls, and decides nothing.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/clock_linux.h"
#include "ui/layout.h"
#include "ui/main_window.h"
#include "ui/qt/notification_area_qt.h"
#include "ui/view.h"

namespace kemto {

// DateTime and Qt's date and time, both ways.
QTime toQTime(DateTime value);
QDate toQDate(DateTime value);
DateTime fromQTime(const QTime& time);

// The user's long time format without the time zone, which Qt's long format carries.
QString longTimeFormat(const QLocale& locale);

// A time picker that behaves as the native Windows one: a click selects the field (hours, minutes
// or seconds) under the pointer, so that typed digits replace it and the arrow keys and the wheel
// step it.
class TimePicker final : public QTimeEdit {
 public:
  TimePicker(const QTime& time, QWidget* parent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class QtMainWindow final : public QWidget, public MainWindowView {
 public:
  explicit QtMainWindow(MainWindow& mainWindow);
  ~QtMainWindow() override;

  // The control of that id, or of that name in the layout table (nullptr when there is none).
  QWidget* control(ControlId id) const;
  QWidget* control(const char* name) const;
  QMenu& trayMenu() { return menu_; }
  QSystemTrayIcon& trayIcon() { return tray_; }
  // The boxes shown without waiting that are still open.
  std::vector<QMessageBox*> openBoxes() const;

  // MainWindowView
  void setCaption(const std::string& caption) override;
  void setApplicationTitle(const std::string& title) override;
  void showWindow() override;
  void hideWindow() override;
  bool windowActive() override;
  void showSettings(const SessionSettings& settings) override;
  void setEndControlsEnabled(bool enabled) override;
  void setClock(const std::string& timeText, const std::string& dateHint) override;
  void armLook(int delayMs) override;
  void armLookAt(int delayMs, DateTime utc) override;
  void afterFirstFrame(std::function<void()> work) override;
  std::string timeText(DateTime time) override;
  std::string dateText(DateTime date) override;
  bool addTrayIcon(const std::string& tip) override;
  void removeTrayIcon() override;
  bool notificationAreaExists() override;
  bool notificationAreaTellsWhenItGoes() override;
  void popupMenuAtCursor() override;
  bool learnsOfMinimising() override;
  void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  void showBox(const std::string& text, const std::string& caption, BoxIcon icon,
               std::function<void()> closed) override;
  std::optional<std::string> openFileDialog() override;
  void printError(const std::string& text) override;
  // Ends the message loop and every loop a box runs inside it.
  void terminate() override;

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void connectHandlers();
  void lookNow();

  MainWindow& mainWindow_;
  std::vector<QWidget*> controls_;  // by id; children of the window
  QTimeEdit* dtstarton_ = nullptr;
  QTimeEdit* dtendon_ = nullptr;
  QLineEdit* edialupname_ = nullptr;
  QLineEdit* eexepath_ = nullptr;
  QLineEdit* eexeoptions_ = nullptr;
  QLineEdit* epinghost_ = nullptr;
  QCheckBox* cbping_ = nullptr;
  QCheckBox* cbend_ = nullptr;
  QCheckBox* cbautostart_ = nullptr;
  QRadioButton* rbdiscon_ = nullptr;
  QRadioButton* rbshutdn_ = nullptr;
  QLabel* lclock_ = nullptr;
  QLabel* makersLink_ = nullptr;
  QButtonGroup endChoice_;
  QTimer look_;
  // The final approach to a watched time, on the wall clock; look_ stays armed behind it.
  WallClockAlarm lookOnTheClock_{[this] { lookNow(); }};
  QMenu menu_;
  QSystemTrayIcon tray_;
  NotificationArea notificationArea_{[this] { mainWindow_.notificationAreaChanged(); }};
  std::vector<QPointer<QMessageBox>> boxes_;  // closed with the window
  bool centred_ = false;
  std::function<void()> firstFrameWork_;
};

}  // namespace kemto
