#include "platform/linux/power_linux.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <utility>

namespace kemto {
namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPrepareForSleep = QStringLiteral("PrepareForSleep");

}  // namespace

// The subscription to logind's PrepareForSleep(b), for as long as it lives. QtDBus hands signals
// to slots only, hence a QObject of its own.
class SleepSignal final : public QObject {
  Q_OBJECT

 public:
  explicit SleepSignal(std::function<void(bool)> changed) : changed_(std::move(changed)) {
    QDBusConnection bus = QDBusConnection::systemBus();
    // By the name, not by its owner now: QtDBus follows the name to whoever holds it later.
    subscribed_ = bus.isConnected() && bus.connect(kLogind, kLogindPath, kManager,
                                                   kPrepareForSleep, this,
                                                   SLOT(prepareForSleep(bool)));
  }
  ~SleepSignal() override {
    if (subscribed_) {
      QDBusConnection::systemBus().disconnect(kLogind, kLogindPath, kManager, kPrepareForSleep,
                                              this, SLOT(prepareForSleep(bool)));
    }
  }
  SleepSignal(const SleepSignal&) = delete;
  SleepSignal& operator=(const SleepSignal&) = delete;

  void replace(std::function<void(bool)> changed) { changed_ = std::move(changed); }

 private Q_SLOTS:
  void prepareForSleep(bool sleeping) {
    // A copy: the callback may give a new one through watchSleep().
    const std::function<void(bool)> changed = changed_;
    if (changed) changed(sleeping);
  }

 private:
  std::function<void(bool)> changed_;
  bool subscribed_ = false;
};

LogindPower::LogindPower() = default;
LogindPower::~LogindPower() = default;

bool LogindPower::shutDown(std::string& reason) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    reason = bus.lastError().message().toStdString();
    if (reason.empty()) reason = "no system bus";
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager,
                                                     QStringLiteral("PowerOff"));
  call << false;  // interactive: no authentication dialog; without the right logind says no
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    reason = reply.errorMessage().toStdString();
    if (reason.empty()) reason = reply.errorName().toStdString();
    return false;
  }
  return true;
}

void LogindPower::watchSleep(std::function<void(bool sleeping)> changed) {
  if (sleepSignal_) {
    sleepSignal_->replace(std::move(changed));
    return;
  }
  sleepSignal_ = std::make_unique<SleepSignal>(std::move(changed));
}

}  // namespace kemto

#include "power_linux.moc"
