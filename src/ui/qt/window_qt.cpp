#include "ui/qt/window_qt.h"

#include <malloc.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmapCache>
#include <QScreen>
#include <QShortcut>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "ui/layout.h"
#include "ui/texts.h"

namespace kemto {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

// The timer stays armed while a look runs, so that nothing it opens can stop the clock or the
// schedule; the look arms its own next one, which replaces this.
constexpr int kLookFallbackMs = 1000;
// The longest what waits for the first frame waits: a window that starts hidden has none.
constexpr int kFirstFrameWaitMs = 300;

QMessageBox::Icon boxIcon(BoxIcon icon) {
  return icon == BoxIcon::information ? QMessageBox::Information : QMessageBox::Critical;
}

}  // namespace

QTime toQTime(DateTime value) {
  double fraction = value - std::trunc(value);
  if (fraction < 0) fraction = -fraction;
  long long ms = std::llround(fraction * kMillisecondsPerDay);
  if (ms >= 86400000) ms = 86399999;
  return QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms));
}

QDate toQDate(DateTime value) {
  const CalendarDate date = calendarDateOf(static_cast<long long>(std::floor(value)));
  // QDate has no year 0: the year before 1 is -1.
  const auto year = static_cast<int>(date.year <= 0 ? date.year - 1 : date.year);
  return QDate(year, static_cast<int>(date.month), static_cast<int>(date.day));
}

DateTime fromQTime(const QTime& time) { return time.msecsSinceStartOfDay() / kMillisecondsPerDay; }

QString longTimeFormat(const QLocale& locale) {
  QString format = locale.timeFormat(QLocale::LongFormat);
  format.remove(QLatin1Char('t'));
  return format.trimmed();
}

TimePicker::TimePicker(const QTime& time, QWidget* parent) : QTimeEdit(time, parent) {
  setDisplayFormat(QStringLiteral("HH:mm:ss"));
  lineEdit()->installEventFilter(this);
}

bool TimePicker::eventFilter(QObject* watched, QEvent* event) {
  // The press has put the cursor where the pointer is; the release selects that cursor's field.
  // A drag that selected text of its own keeps it.
  if (watched == lineEdit() && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      !lineEdit()->hasSelectedText()) {
    setSelectedSection(currentSection());
  }
  return QTimeEdit::eventFilter(watched, event);
}

QtMainWindow::QtMainWindow(MainWindow& mainWindow)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      mainWindow_(mainWindow) {
  build();
  connectHandlers();
  look_.setTimerType(Qt::PreciseTimer);
  look_.setSingleShot(true);
  connect(&look_, &QTimer::timeout, this, [this] { lookNow(); });
}

void QtMainWindow::lookNow() {
  lookOnTheClock_.cancel();
  look_.start(kLookFallbackMs);
  mainWindow_.look();
}

QtMainWindow::~QtMainWindow() {
  for (const QPointer<QMessageBox>& box : boxes_) delete box.data();
  tray_.hide();
}

void QtMainWindow::build() {
  // The font the layout was drawn for, or the nearest in width that this system has.
  QFont::insertSubstitutions(
      QString::fromUtf8(kFontName),
      {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
       QStringLiteral("Arimo"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans Condensed")});
  QFont font(QString::fromUtf8(kFontName));
  font.setPixelSize(kFontPixels);
  // The whole program's face too (the icon's menu, the boxes): one font file mapped, not two.
  QApplication::setFont(font);
  setFont(font);
  setFixedSize(kClientWidth, kClientHeight);
  setBackgroundRole(QPalette::Button);  // the system's button face
  setAutoFillBackground(true);

  controls_.assign(controls().size(), nullptr);
  for (const Control& c : controls()) {
    const QString text = QString::fromUtf8(c.text);
    QWidget* widget = nullptr;
    switch (c.kind) {
      case ControlKind::label:
      case ControlKind::link: {
        auto* label = new QLabel(text, this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
      }
      case ControlKind::timePicker: {
        widget = new TimePicker(QTime::fromString(text, QStringLiteral("HH:mm:ss")), this);
        break;
      }
      case ControlKind::edit: {
        auto* edit = new QLineEdit(text, this);
        // Qt cuts a line at 32,767 characters; what the user wrote is kept whole.
        edit->setMaxLength(std::numeric_limits<int>::max());
        widget = edit;
        break;
      }
      case ControlKind::bevel: {
        auto* frame = new QFrame(this);
        frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        widget = frame;
        break;
      }
      case ControlKind::flatButton: {
        auto* button = new QToolButton(this);
        button->setText(text);
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        widget = button;
        break;
      }
      case ControlKind::checkBox:
        widget = new QCheckBox(text, this);
        break;
      case ControlKind::radioButton:
        widget = new QRadioButton(text, this);
        break;
    }
    widget->setObjectName(QString::fromUtf8(c.name));
    widget->setGeometry(c.left, c.top, c.width, c.height);
    if (c.bold) {
      // The window's own face, made bold by the font engine: a bold face would be one more font
      // file to load and keep for a few characters.
      QFont bold = widget->font();
      bold.setStyleName(QFontInfo(bold).styleName());
      bold.setBold(true);
      widget->setFont(bold);
    }
    if (c.tabOrder < 0 && c.kind != ControlKind::flatButton) widget->setFocusPolicy(Qt::NoFocus);
    controls_[static_cast<size_t>(c.id)] = widget;
  }
  const auto stops = tabOrder();
  for (size_t i = 1; i < stops.size(); ++i) setTabOrder(control(stops[i - 1]), control(stops[i]));

  dtstarton_ = static_cast<QTimeEdit*>(control(ControlId::dtstarton));
  dtendon_ = static_cast<QTimeEdit*>(control(ControlId::dtendon));
  edialupname_ = static_cast<QLineEdit*>(control(ControlId::edialupname));
  eexepath_ = static_cast<QLineEdit*>(control(ControlId::eexepath));
  eexeoptions_ = static_cast<QLineEdit*>(control(ControlId::eexeoptions));
  epinghost_ = static_cast<QLineEdit*>(control(ControlId::epinghost));
  cbping_ = static_cast<QCheckBox*>(control(ControlId::cbping));
  cbend_ = static_cast<QCheckBox*>(control(ControlId::cbend));
  cbautostart_ = static_cast<QCheckBox*>(control(ControlId::cbautostart));
  rbdiscon_ = static_cast<QRadioButton*>(control(ControlId::rbdiscon));
  rbshutdn_ = static_cast<QRadioButton*>(control(ControlId::rbshutdn));
  lclock_ = static_cast<QLabel*>(control(ControlId::lclock));
  makersLink_ = static_cast<QLabel*>(control(ControlId::makersLink));

  endChoice_.addButton(rbdiscon_);
  endChoice_.addButton(rbshutdn_);
  rbshutdn_->setChecked(true);
  control(ControlId::clockFrame)->lower();

  makersLink_->setStyleSheet(QStringLiteral("QLabel { color: #0000ff; }"));
  makersLink_->setCursor(Qt::PointingHandCursor);
  makersLink_->setToolTip(q(mainWindow_.makersPage()));  // what a click opens
  makersLink_->installEventFilter(this);

  menu_.addAction(QString::fromUtf8(texts::kMenuShow), this, [this] { mainWindow_.showChosen(); })
      ->setObjectName(QStringLiteral("showItem"));
  menu_.addAction(QString::fromUtf8(texts::kMenuExit), this, [this] { mainWindow_.exitChosen(); })
      ->setObjectName(QStringLiteral("exitItem"));

  // The menu goes with the icon: an X11 tray opens it at the icon on a right click, and a
  // StatusNotifierItem host reads it over D-Bus (com.canonical.dbusmenu) and draws it itself.
  tray_.setContextMenu(&menu_);
  tray_.setIcon(windowIcon());
}

void QtMainWindow::connectHandlers() {
  connect(dtstarton_, &QTimeEdit::timeChanged, this,
          [this](const QTime& t) { mainWindow_.dtstartonChange(fromQTime(t)); });
  connect(dtendon_, &QTimeEdit::timeChanged, this,
          [this](const QTime& t) { mainWindow_.dtendonChange(fromQTime(t)); });
  connect(edialupname_, &QLineEdit::textEdited, this,
          [this](const QString& t) { mainWindow_.edialupnameChange(s(t)); });
  connect(eexepath_, &QLineEdit::textEdited, this,
          [this](const QString& t) { mainWindow_.eexepathChange(s(t)); });
  connect(eexeoptions_, &QLineEdit::textEdited, this,
          [this](const QString& t) { mainWindow_.eexeoptionsChange(s(t)); });
  connect(epinghost_, &QLineEdit::textEdited, this,
          [this](const QString& t) { mainWindow_.epinghostChange(s(t)); });
  connect(cbping_, &QCheckBox::clicked, this, [this](bool on) { mainWindow_.cbpingClick(on); });
  connect(cbend_, &QCheckBox::clicked, this, [this](bool on) { mainWindow_.cbendClick(on); });
  connect(cbautostart_, &QCheckBox::clicked, this,
          [this](bool on) { mainWindow_.cbautostartClick(on); });
  connect(rbdiscon_, &QRadioButton::clicked, this, [this] { mainWindow_.rbdisconClick(); });
  connect(rbshutdn_, &QRadioButton::clicked, this, [this] { mainWindow_.rbshutdnClick(); });
  connect(static_cast<QToolButton*>(control(ControlId::browseButton)), &QToolButton::clicked, this,
          [this] { mainWindow_.browseClicked(); });
  auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
  open->setContext(Qt::WindowShortcut);
  connect(open, &QShortcut::activated, this, [this] { mainWindow_.pickProgram(); });
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) mainWindow_.trayClicked(TrayClick::primary);
    if (r == QSystemTrayIcon::Context) mainWindow_.trayClicked(TrayClick::context);
  });
}

QWidget* QtMainWindow::control(ControlId id) const {
  const auto index = static_cast<size_t>(id);
  return index < controls_.size() ? controls_[index] : nullptr;
}

QWidget* QtMainWindow::control(const char* name) const {
  const Control* found = findControl(name);
  return found == nullptr ? nullptr : control(found->id);
}

void QtMainWindow::setCaption(const std::string& caption) { setWindowTitle(q(caption)); }

void QtMainWindow::setApplicationTitle(const std::string&) {
  // Error boxes carry the title as their caption; the toolkit has nothing else to show it on.
}

void QtMainWindow::showWindow() {
  if (!centred_) {
    centred_ = true;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
    }
  }
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

// Hidden in the tray, the window holds nothing of its drawing: its native window goes with its
// backing store (a box or dialog of its own keeps its window), and the style's cached pieces go
// too; both are made again when it shows. The heap that freed goes back to the system.
void QtMainWindow::hideWindow() {
  hide();
  destroy(true, false);
  QPixmapCache::clear();
  ::malloc_trim(0);
}

// A compositor that minimises the window without a word (Wayland) still takes the focus from it.
bool QtMainWindow::windowActive() { return isVisible() && !isMinimized() && isActiveWindow(); }

void QtMainWindow::showSettings(const SessionSettings& settings) {
  const QSignalBlocker blockStart(dtstarton_), blockEnd(dtendon_);
  dtstarton_->setTime(toQTime(settings.dtstarton));
  dtendon_->setTime(toQTime(settings.dtendon));
  edialupname_->setText(q(settings.edialupname));
  eexepath_->setText(q(settings.eexepath));
  eexeoptions_->setText(q(settings.eexeoptions));
  epinghost_->setText(q(settings.epinghost));
  cbping_->setChecked(settings.cbping);
  cbend_->setChecked(settings.cbend());
  (settings.rbdiscon() ? rbdiscon_ : rbshutdn_)->setChecked(true);
  cbautostart_->setChecked(settings.cbautostart());
  setEndControlsEnabled(settings.endControlsEnabled());
}

void QtMainWindow::setEndControlsEnabled(bool enabled) {
  rbdiscon_->setEnabled(enabled);
  rbshutdn_->setEnabled(enabled);
  dtendon_->setEnabled(enabled);
}

void QtMainWindow::armLook(int delayMs) {
  lookOnTheClock_.cancel();
  look_.start(delayMs);
}

// Qt's timers run on the monotonic clock in whole milliseconds, and come up to a millisecond late;
// the wall clock's own timer comes within a fraction of one. The plain timer stays armed a second
// behind it, should the wall clock's never come.
void QtMainWindow::armLookAt(int delayMs, DateTime utc) {
  if (!lookOnTheClock_.ringAt(utc)) return armLook(delayMs);
  look_.start(delayMs + kLookFallbackMs);
}

void QtMainWindow::setClock(const std::string& timeText, const std::string& dateHint) {
  lclock_->setText(q(timeText));
  lclock_->setToolTip(q(dateHint));
}

std::string QtMainWindow::timeText(DateTime time) {
  const QLocale locale;
  return s(locale.toString(toQTime(time), longTimeFormat(locale)));
}

std::string QtMainWindow::dateText(DateTime date) {
  return s(QLocale().toString(toQDate(date), QLocale::ShortFormat));
}

bool QtMainWindow::addTrayIcon(const std::string& iconTip) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  QString tip = q(iconTip);
  tip.replace(QLatin1Char('\r'), QLatin1Char('\n'));  // the tip's two lines
  tray_.setToolTip(tip);
  tray_.show();
  return tray_.isVisible();
}

void QtMainWindow::removeTrayIcon() { tray_.hide(); }

bool QtMainWindow::notificationAreaExists() { return notificationArea_.exists(); }

bool QtMainWindow::notificationAreaTellsWhenItGoes() { return notificationArea_.tellsWhenItGoes(); }

// Nothing to do: the menu is set on the icon, and the toolkit opens it there itself (the X11 tray
// at the icon, a StatusNotifierItem host through D-Bus). A menu popped here as well would be a
// second one, and on Wayland a window of its own at a pointer position the program never learns.
void QtMainWindow::popupMenuAtCursor() {}

// The Wayland protocol Qt speaks has no minimised state that a client learns of.
bool QtMainWindow::learnsOfMinimising() {
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void QtMainWindow::messageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  QMessageBox box(boxIcon(icon), q(caption), q(text), QMessageBox::Ok,
                  isVisible() ? this : nullptr);
  box.exec();
}

void QtMainWindow::showBox(const std::string& text, const std::string& caption, BoxIcon icon,
                           std::function<void()> closed) {
  // A window of its own, above the main window, which stays on top of everything.
  auto* box = new QMessageBox(boxIcon(icon), q(caption), q(text), QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  connect(box, &QDialog::finished, this, [closed = std::move(closed)] { closed(); });
  std::erase_if(boxes_, [](const QPointer<QMessageBox>& open) { return open.isNull(); });
  boxes_.emplace_back(box);
  box->show();
}

std::vector<QMessageBox*> QtMainWindow::openBoxes() const {
  std::vector<QMessageBox*> open;
  for (const QPointer<QMessageBox>& box : boxes_) {
    if (box && box->isVisible()) open.push_back(box.data());
  }
  return open;
}

std::optional<std::string> QtMainWindow::openFileDialog() {
  const QString chosen = QFileDialog::getOpenFileName(this);
  if (chosen.isEmpty()) return std::nullopt;
  return s(chosen);
}

void QtMainWindow::printError(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// exit() rather than quit(): quit() first asks every window to close, and the main window's close
// is the close box, which the window's logic may refuse.
void QtMainWindow::terminate() { QCoreApplication::exit(0); }

bool QtMainWindow::event(QEvent* event) {
  // Each native window the main window gets (again after the tray) carries the X11 class
  // "TKemtor", as the desktop entry's StartupWMClass names it; Qt would give it the program's
  // name. Set before the window is mapped, so the window manager never sees another.
  if (event->type() == QEvent::WinIdChange && testAttribute(Qt::WA_WState_Created)) {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 != nullptr && x11->connection() != nullptr) {
      const QByteArray wmClass = QByteArray("kemto") + '\0' + texts::kWindowClass + '\0';
      xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE,
                          static_cast<xcb_window_t>(winId()), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                          8, static_cast<std::uint32_t>(wmClass.size()), wmClass.constData());
      xcb_flush(x11->connection());
    }
  }
  const bool handled = QWidget::event(event);
  // The first frame is painted: what waited for it follows on the loop's next turn.
  if (event->type() == QEvent::Paint && firstFrameWork_) {
    QTimer::singleShot(0, this, std::exchange(firstFrameWork_, nullptr));
  }
  return handled;
}

void QtMainWindow::afterFirstFrame(std::function<void()> work) {
  firstFrameWork_ = std::move(work);
  // A window that starts hidden paints nothing: then a moment after the loop has begun.
  QTimer::singleShot(kFirstFrameWaitMs, this, [this] {
    if (firstFrameWork_) std::exchange(firstFrameWork_, nullptr)();
  });
}

void QtMainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The window has one size. Qt's own title bar on Wayland (GNOME draws none for it) offers to
  // maximise whatever the window's flags, and the compositor grants it; so do a double click on
  // that bar and the desktop's shortcut. The window gives the state back at once: it stays as
  // and where it was.
  constexpr Qt::WindowStates kNotForThisWindow = Qt::WindowMaximized | Qt::WindowFullScreen;
  if (event->type() == QEvent::WindowStateChange && (windowState() & kNotForThisWindow)) {
    QTimer::singleShot(0, this, [this, kNotForThisWindow] {
      if (windowState() & kNotForThisWindow) setWindowState(windowState() & ~kNotForThisWindow);
    });
  }
  if (event->type() == QEvent::WindowStateChange && isMinimized()) {
    // After the state change has been handled: hiding inside it confuses some window managers.
    QTimer::singleShot(0, this, [this] {
      if (isMinimized()) mainWindow_.minimised();
    });
  }
}

void QtMainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();  // the window's logic decides whether the program ends
  mainWindow_.close();
}

bool QtMainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == makersLink_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    mainWindow_.makersLinkClicked();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace kemto
