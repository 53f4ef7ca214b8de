#include "platform/linux/power_linux.h"

#include <fcntl.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/linux/error_linux.h"
#include "platform/linux/unique_fd.h"

namespace kemto {
namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPrepareForSleep = QStringLiteral("PrepareForSleep");

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
// The portal's Inhibit flags asked for: suspend and idle (logout and user switch stay free).
constexpr uint kPortalSuspend = 4;
constexpr uint kPortalIdle = 8;

const QString kPowerManagement = QStringLiteral("org.freedesktop.PowerManagement");
const QString kPowerManagementPath = QStringLiteral("/org/freedesktop/PowerManagement/Inhibit");
const QString kPowerManagementInhibit = QStringLiteral("org.freedesktop.PowerManagement.Inhibit");

// Who asks, as the system's lists of what keeps the computer awake show it.
const QString kApplication = QStringLiteral("kemto");

std::string busFailure(const QDBusMessage& error) {
  std::string failure = error.errorMessage().toStdString();
  return failure.empty() ? error.errorName().toStdString() : failure;
}

std::string unexpectedAnswer(const QDBusMessage& reply, const char* expected) {
  return "an answer of signature '" + reply.signature().toStdString() + "' instead of '" +
         expected + "'";
}

// A call on the session bus that nobody waits for the answer of, and that starts nobody: giving
// back to a manager that is gone is nothing to do.
void sendWithoutWaiting(QDBusMessage message) {
  if (QCoreApplication::instance() == nullptr) return;  // the process ends: the bus gives it back
  message.setAutoStartService(false);
  QDBusConnection::sessionBus().send(message);
}

// What one power manager holds for the program; given back when it goes.
class Inhibition {
 public:
  Inhibition() = default;
  virtual ~Inhibition() = default;
  Inhibition(const Inhibition&) = delete;
  Inhibition& operator=(const Inhibition&) = delete;
};

// logind's inhibitor lasts as long as a copy of its descriptor is open.
class LogindInhibitor final : public Inhibition {
 public:
  explicit LogindInhibitor(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// The portal's inhibition ends with Close on its request.
class PortalInhibition final : public Inhibition {
 public:
  PortalInhibition(QString portal, QString handle)
      : portal_(std::move(portal)), handle_(std::move(handle)) {}
  ~PortalInhibition() override {
    sendWithoutWaiting(
        QDBusMessage::createMethodCall(portal_, handle_, kPortalRequest, QStringLiteral("Close")));
  }

 private:
  QString portal_;  // the unique name that answered
  QString handle_;
};

// A PowerManagement inhibition ends with UnInhibit of its cookie.
class PowerManagementInhibition final : public Inhibition {
 public:
  PowerManagementInhibition(QString manager, uint cookie)
      : manager_(std::move(manager)), cookie_(cookie) {}
  ~PowerManagementInhibition() override {
    QDBusMessage call = QDBusMessage::createMethodCall(
        manager_, kPowerManagementPath, kPowerManagementInhibit, QStringLiteral("UnInhibit"));
    call << cookie_;
    sendWithoutWaiting(call);
  }

 private:
  // The unique name that gave the cookie: a manager that restarted may have given the same
  // number to someone else.
  QString manager_;
  uint cookie_;
};

QDBusMessage askLogind(const QString& why) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager, QStringLiteral("Inhibit"));
  // Only idle: a person who puts the computer to sleep is obeyed.
  call << QStringLiteral("idle") << kApplication << why << QStringLiteral("block");
  return call;
}

std::unique_ptr<Inhibition> takeLogind(const QDBusMessage& reply, std::string& failure) {
  if (reply.signature() != QLatin1String("h")) {
    failure = unexpectedAnswer(reply, "h");
    return nullptr;
  }
  const QDBusUnixFileDescriptor sent = reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
  if (!sent.isValid()) {
    failure = "the answer carried no file descriptor";
    return nullptr;
  }
  // Our own copy: Qt's goes with the answer.
  UniqueFd fd(::fcntl(sent.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
  if (!fd) {
    failure = "cannot keep the inhibitor's descriptor: " + systemReason(errno);
    return nullptr;
  }
  return std::make_unique<LogindInhibitor>(std::move(fd));
}

QDBusMessage askPortal(const QString& why) {
  // The request's object path ends in the token; one process-wide sequence keeps each unique on
  // the connection, which every instance shares.
  static std::atomic<unsigned> lastToken{0};
  QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kPortalInhibit,
                                                     QStringLiteral("Inhibit"));
  const QVariantMap options{
      {QStringLiteral("handle_token"), QStringLiteral("kemto%1").arg(++lastToken)},
      {QStringLiteral("reason"), why}};
  call << QString() << (kPortalSuspend | kPortalIdle) << options;
  return call;
}

std::unique_ptr<Inhibition> takePortal(const QDBusMessage& reply, std::string& failure) {
  if (reply.signature() != QLatin1String("o")) {
    failure = unexpectedAnswer(reply, "o");
    return nullptr;
  }
  const QString handle = reply.arguments().at(0).value<QDBusObjectPath>().path();
  if (handle.isEmpty()) {
    failure = "the answer named no request";
    return nullptr;
  }
  return std::make_unique<PortalInhibition>(reply.service(), handle);
}

QDBusMessage askPowerManagement(const QString& why) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      kPowerManagement, kPowerManagementPath, kPowerManagementInhibit, QStringLiteral("Inhibit"));
  call << kApplication << why;
  return call;
}

std::unique_ptr<Inhibition> takePowerManagement(const QDBusMessage& reply, std::string& failure) {
  if (reply.signature() != QLatin1String("u")) {
    failure = unexpectedAnswer(reply, "u");
    return nullptr;
  }
  return std::make_unique<PowerManagementInhibition>(reply.service(),
                                                     reply.arguments().at(0).toUInt());
}

// One power manager: its name in the session log, its bus, its question and how its answer
// becomes an inhibition.
struct PowerManager {
  const char* by;
  bool onSystemBus;
  QDBusMessage (*ask)(const QString& why);
  std::unique_ptr<Inhibition> (*take)(const QDBusMessage& reply, std::string& failure);
};

const std::array<PowerManager, 3> kPowerManagers{{
    {"logind", true, &askLogind, &takeLogind},
    {"xdg-desktop-portal", false, &askPortal, &takePortal},
    {"org.freedesktop.PowerManagement", false, &askPowerManagement, &takePowerManagement},
}};

}  // namespace

// What keepAwake() holds and waits for. Answers are read by watchers that outlive it (each for
// at most LogindPower::kLateAnswerTimeoutMs), so that what an answer took after it went is
// given back too.
class Inhibitions final : public QObject {
 public:
  Inhibitions() = default;
  Inhibitions(const Inhibitions&) = delete;
  Inhibitions& operator=(const Inhibitions&) = delete;

  void keepAwake(const QString& why, std::function<void(const Power::KeptAwake&)> told) {
    const std::uint64_t request = ++lastRequest_;
    told_ = std::move(told);
    for (std::size_t manager = 0; manager < kPowerManagers.size(); ++manager) {
      // What the manager holds from an earlier request stays until this one's answer holds.
      managers_[manager].awaited = request;
      ask(manager, why, request);
    }
  }

  void letSleep() {
    told_ = nullptr;
    for (ManagerState& state : managers_) {
      state.awaited = 0;
      state.inhibition.reset();
    }
  }

 private:
  // What one power manager holds for the program, and which answer of it counts.
  struct ManagerState {
    std::unique_ptr<Inhibition> inhibition;
    std::uint64_t awaited = 0;  // the request whose answer is waited for; 0: none
  };

  void ask(std::size_t manager, const QString& why, std::uint64_t request) {
    const PowerManager& asked = kPowerManagers[manager];
    QTimer::singleShot(LogindPower::kAnswerTimeoutMs, this, [this, manager, request] {
      answered(manager, request, nullptr,
               "no answer within " + std::to_string(LogindPower::kAnswerTimeoutMs / 1000) + " s");
    });
    QDBusConnection bus =
        asked.onSystemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      std::string failure = bus.lastError().message().toStdString();
      if (failure.empty()) failure = asked.onSystemBus ? "no system bus" : "no session bus";
      // Told from the loop, as every answer is.
      QTimer::singleShot(0, this, [this, manager, request, failure] {
        answered(manager, request, nullptr, failure);
      });
      return;
    }
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(asked.ask(why), LogindPower::kLateAnswerTimeoutMs),
        QCoreApplication::instance());
    const QPointer<Inhibitions> self(this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [self, manager, request](QDBusPendingCallWatcher* call) {
                       call->deleteLater();
                       const QDBusMessage reply = call->reply();
                       std::string failure;
                       std::unique_ptr<Inhibition> taken;
                       if (reply.type() == QDBusMessage::ReplyMessage) {
                         taken = kPowerManagers[manager].take(reply, failure);
                       } else {
                         failure = busFailure(reply);
                       }
                       // With the service gone, what was taken goes back with `taken`.
                       if (self) self->answered(manager, request, std::move(taken), failure);
                     });
  }

  // The answer to `request` from one manager, or its absence: kept and told when it is the one
  // awaited, otherwise given back (with `taken`) without a word.
  void answered(std::size_t manager, std::uint64_t request, std::unique_ptr<Inhibition> taken,
                std::string failure) {
    ManagerState& state = managers_[manager];
    if (state.awaited != request) return;
    state.awaited = 0;
    const bool holds = taken != nullptr;
    // The old inhibition goes only now that the new one holds; a refusal keeps it.
    if (holds) state.inhibition = std::move(taken);
    // A copy: the callee may ask again or let sleep.
    const std::function<void(const Power::KeptAwake&)> told = told_;
    if (told) told(Power::KeptAwake{kPowerManagers[manager].by, holds, holds ? "" : failure});
  }

  std::array<ManagerState, kPowerManagers.size()> managers_;
  std::uint64_t lastRequest_ = 0;
  std::function<void(const Power::KeptAwake&)> told_;
};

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

LogindPower::LogindPower() : inhibitions_(std::make_unique<Inhibitions>()) {}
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

void LogindPower::keepAwake(const std::string& why, std::function<void(const KeptAwake&)> told) {
  inhibitions_->keepAwake(QString::fromStdString(why), std::move(told));
}

void LogindPower::letSleep() { inhibitions_->letSleep(); }

bool LogindPower::wakeAt(DateTime, std::string& reason) {
  reason =
      "only root can set the computer's wake alarm: wake it with rtcwake as root, or with a "
      "systemd timer that has WakeSystem=true";
  return false;
}

void LogindPower::cancelWake() {}

}  // namespace kemto

#include "power_linux.moc"
