#include "platform/linux/power_linux.h"

#include <fcntl.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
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
// The portal's Inhibit flag asked for: suspend only. Idle (8) would keep the desktop from locking
// its screen all night; logout (1) and user switch (2) stay free.
constexpr uint kPortalSuspend = 4;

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
  return "отговор със сигнатура '" + reply.signature().toStdString() + "' вместо '" + expected +
         "'";
}

// A refusal from a service that owns its name but has not yet put its object on the bus (it has
// only just started), or has already let the name go again: worth asking again shortly.
bool notThereYet(const QDBusMessage& error) {
  const QString name = error.errorName();
  for (const char* early :
       {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownInterface",
        "org.freedesktop.DBus.Error.UnknownMethod"}) {
    if (name == QLatin1String(early)) return true;
  }
  return false;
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
    failure = "в отговора няма файлов дескриптор";
    return nullptr;
  }
  // Our own copy: Qt's goes with the answer.
  UniqueFd fd(::fcntl(sent.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
  if (!fd) {
    failure = "дескрипторът на блокировката не може да бъде задържан: " + systemReason(errno);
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
  call << QString() << kPortalSuspend << options;
  return call;
}

std::unique_ptr<Inhibition> takePortal(const QDBusMessage& reply, std::string& failure) {
  if (reply.signature() != QLatin1String("o")) {
    failure = unexpectedAnswer(reply, "o");
    return nullptr;
  }
  const QString handle = reply.arguments().at(0).value<QDBusObjectPath>().path();
  if (handle.isEmpty()) {
    failure = "отговорът не назовава заявка";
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

// One power manager: its name in the session log, its bus and its name there, its question and
// how its answer becomes an inhibition.
struct PowerManager {
  const char* by;
  bool onSystemBus;
  const QString& service;
  QDBusMessage (*ask)(const QString& why);
  std::unique_ptr<Inhibition> (*take)(const QDBusMessage& reply, std::string& failure);
};

const std::array<PowerManager, 3> kPowerManagers{{
    {"logind", true, kLogind, &askLogind, &takeLogind},
    {"xdg-desktop-portal", false, kPortal, &askPortal, &takePortal},
    {"org.freedesktop.PowerManagement", false, kPowerManagement, &askPowerManagement,
     &takePowerManagement},
}};

}  // namespace

// What keepAwake() holds and waits for; while it is in effect it also follows each power
// manager's name on its bus, drops what a manager that leaves held and asks again the one that
// comes. Answers are read by watchers that outlive it (each for at most
// LogindPower::kLateAnswerTimeoutMs), so that what an answer took after it went is given back too.
class Inhibitions final : public QObject {
 public:
  using Moment = Power::KeptAwake::Moment;

  Inhibitions() = default;
  Inhibitions(const Inhibitions&) = delete;
  Inhibitions& operator=(const Inhibitions&) = delete;

  void keepAwake(const QString& why, std::function<void(const Power::KeptAwake&)> told) {
    told_ = std::move(told);
    why_ = why;
    inEffect_ = true;
    // Before the questions go: a manager that comes or goes after them is heard.
    follow();
    for (std::size_t manager = 0; manager < kPowerManagers.size(); ++manager) {
      // What the manager holds from an earlier request stays until this one's answer holds.
      managers_[manager].cameMeanwhile = false;
      askNow(manager, Moment::asked, QDeadlineTimer(0));
    }
  }

  void letSleep() {
    inEffect_ = false;
    told_ = nullptr;
    why_.clear();
    for (std::size_t manager = 0; manager < kPowerManagers.size(); ++manager) {
      if (watchers_[manager]) {
        watchers_[manager]->removeWatchedService(kPowerManagers[manager].service);
      }
    }
    for (ManagerState& state : managers_) {
      state.awaited = 0;
      state.cameMeanwhile = false;
      state.inhibition.reset();
    }
  }

 private:
  // What one power manager holds for the program, and which answer of it counts.
  struct ManagerState {
    std::unique_ptr<Inhibition> inhibition;
    std::uint64_t awaited = 0;      // the request whose answer is waited for; 0: none
    Moment moment = Moment::asked;  // what that answer is told as
    // For a manager that came: until when a refusal that says it is not there yet is asked again.
    QDeadlineTimer askAgainUntil;
    // The manager's name got an owner while an answer to keepAwake() was on its way, which may
    // have been the bus's word that nobody was there: when it holds nothing, the one that came is
    // asked.
    bool cameMeanwhile = false;
    QDeadlineTimer cameUntil;
  };

  // Follows every manager's name on a bus that is there, from now until letSleep().
  void follow() {
    for (std::size_t manager = 0; manager < kPowerManagers.size(); ++manager) {
      const PowerManager& followed = kPowerManagers[manager];
      std::unique_ptr<QDBusServiceWatcher>& watcher = watchers_[manager];
      if (!watcher) {
        const QDBusConnection bus =
            followed.onSystemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
        if (!bus.isConnected()) continue;
        watcher = std::make_unique<QDBusServiceWatcher>(followed.service, bus,
                                                        QDBusServiceWatcher::WatchForOwnerChange);
        QObject::connect(
            watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this, manager](const QString&, const QString& oldOwner, const QString& newOwner) {
              ownerChanged(manager, oldOwner, newOwner);
            });
      }
      watcher->addWatchedService(followed.service);  // nothing when it is watched already
    }
  }

  // A name lost its owner, got one, or both at once (one unique name took over from another).
  void ownerChanged(std::size_t manager, const QString& oldOwner, const QString& newOwner) {
    if (inEffect_ && !oldOwner.isEmpty()) gone(manager);
    // Telling the departure may have let the computer sleep.
    if (inEffect_ && !newOwner.isEmpty()) came(manager);
  }

  void gone(std::size_t manager) {
    ManagerState& state = managers_[manager];
    const bool concerned = state.inhibition != nullptr || state.awaited != 0;
    // What it held went with it (a name taken over from an owner still on the bus is given back
    // there); an answer still on its way is given back as it comes.
    state.inhibition.reset();
    state.awaited = 0;
    state.cameMeanwhile = false;
    if (concerned) tell(Power::KeptAwake{kPowerManagers[manager].by, false, "", Moment::gone});
  }

  void came(std::size_t manager) {
    ManagerState& state = managers_[manager];
    const QDeadlineTimer until(LogindPower::kBackWithinMs);
    if (state.awaited != 0 && state.moment == Moment::asked) {
      // Its answer first: it may come from the manager that came, and then it is told as such.
      state.cameMeanwhile = true;
      state.cameUntil = until;
      return;
    }
    askNow(manager, Moment::back, until);
  }

  // A new request to the manager, whose answer is told as `moment`.
  void askNow(std::size_t manager, Moment moment, QDeadlineTimer askAgainUntil) {
    ManagerState& state = managers_[manager];
    const std::uint64_t request = ++lastRequest_;
    state.awaited = request;
    state.moment = moment;
    state.askAgainUntil = askAgainUntil;
    ask(manager, why_, request);
  }

  void ask(std::size_t manager, const QString& why, std::uint64_t request) {
    const PowerManager& asked = kPowerManagers[manager];
    QTimer::singleShot(LogindPower::kAnswerTimeoutMs, this, [this, manager, request] {
      answered(manager, request, nullptr,
               "няма отговор до " + std::to_string(LogindPower::kAnswerTimeoutMs / 1000) + " с",
               false);
    });
    QDBusConnection bus =
        asked.onSystemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      std::string failure = bus.lastError().message().toStdString();
      if (failure.empty()) {
        failure = asked.onSystemBus ? "няма системна шина" : "няма шина на сесията";
      }
      // Told from the loop, as every answer is.
      QTimer::singleShot(0, this, [this, manager, request, failure] {
        answered(manager, request, nullptr, failure, false);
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
                       bool early = false;
                       if (reply.type() == QDBusMessage::ReplyMessage) {
                         taken = kPowerManagers[manager].take(reply, failure);
                       } else {
                         failure = busFailure(reply);
                         early = notThereYet(reply);
                       }
                       // With the service gone, what was taken goes back with `taken`.
                       if (self) self->answered(manager, request, std::move(taken), failure, early);
                     });
  }

  // The answer to `request` from one manager, or its absence: kept and told when it is the one
  // awaited, otherwise given back (with `taken`) without a word. `early`: a refusal that says the
  // manager is not (yet) there.
  void answered(std::size_t manager, std::uint64_t request, std::unique_ptr<Inhibition> taken,
                std::string failure, bool early) {
    ManagerState& state = managers_[manager];
    if (state.awaited != request) return;
    state.awaited = 0;
    const bool holds = taken != nullptr;
    // The old inhibition goes only now that the new one holds; a refusal keeps it.
    if (holds) state.inhibition = std::move(taken);
    const Moment moment = state.moment;
    if (!holds && early && moment == Moment::back && !state.askAgainUntil.hasExpired()) {
      askAgainSoon(manager);
      return;
    }
    if (std::exchange(state.cameMeanwhile, false) && !holds) {
      // The question went before the manager that came; that one is asked now. Asked before the
      // answer is told: whatever the callee does next overrides it.
      askNow(manager, Moment::back, state.cameUntil);
    }
    tell(Power::KeptAwake{kPowerManagers[manager].by, holds, holds ? "" : failure, moment});
  }

  // A manager that has just come may own its name before its object is on the bus: asked again
  // in a moment, until its time is up.
  void askAgainSoon(std::size_t manager) {
    ManagerState& state = managers_[manager];
    const std::uint64_t request = ++lastRequest_;
    state.awaited = request;  // still being asked
    const auto wait = std::min<qint64>(LogindPower::kAskAgainEveryMs,
                                       std::max<qint64>(0, state.askAgainUntil.remainingTime()));
    QTimer::singleShot(static_cast<int>(wait), this, [this, manager, request] {
      if (managers_[manager].awaited == request) ask(manager, why_, request);
    });
  }

  void tell(const Power::KeptAwake& answer) {
    // A copy: the callee may ask again or let sleep.
    const std::function<void(const Power::KeptAwake&)> told = told_;
    if (told) told(answer);
  }

  std::array<ManagerState, kPowerManagers.size()> managers_;
  // Each manager's name on its bus, followed while keepAwake() is in effect; made at the first
  // keepAwake() whose bus is there.
  std::array<std::unique_ptr<QDBusServiceWatcher>, kPowerManagers.size()> watchers_;
  std::uint64_t lastRequest_ = 0;
  bool inEffect_ = false;
  QString why_;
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
    if (reason.empty()) reason = "няма системна шина";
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
      "само root може да настрои будилника на компютъра: събудете го с rtcwake като root или със "
      "systemd таймер с WakeSystem=true";
  return false;
}

void LogindPower::cancelWake() {}

}  // namespace kemto

#include "power_linux.moc"
