#include "platform/linux/connection_linux.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace kemto {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kService[] = "org.freedesktop.NetworkManager";
constexpr char kManagerPath[] = "/org/freedesktop/NetworkManager";
constexpr char kSettingsPath[] = "/org/freedesktop/NetworkManager/Settings";
constexpr char kManager[] = "org.freedesktop.NetworkManager";
constexpr char kSettings[] = "org.freedesktop.NetworkManager.Settings";
constexpr char kProfile[] = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr char kActive[] = "org.freedesktop.NetworkManager.Connection.Active";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

constexpr std::uint32_t kConnectedGlobal = 70;  // NM_STATE_CONNECTED_GLOBAL
constexpr std::uint32_t kActivated = 2;         // NM_ACTIVE_CONNECTION_STATE_ACTIVATED
constexpr std::uint32_t kDeactivating = 3;
constexpr std::uint32_t kDeactivated = 4;

constexpr milliseconds kCallBound = NetworkManagerConnection::kCallBound;
// Pause between two looks at an activation in progress.
constexpr milliseconds kPollPause{20};
// A call inside a dial may take until the dial's bound and this much longer, so that the bound,
// not the call's own time-out, ends a dial that NetworkManager does not answer.
constexpr milliseconds kPastTheBound{1000};

// NetworkManager took the activation down again; it logs why.
constexpr char kActivationFailed[] = "the activation failed; NetworkManager's log says why";

// The kernel's route flags (linux/route.h, linux/ipv6_route.h).
constexpr unsigned long kRouteUp = 0x0001;
constexpr unsigned long kRouteReject = 0x0200;

milliseconds remaining(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

int asTimeout(milliseconds timeout) {
  return static_cast<int>(std::clamp<milliseconds::rep>(timeout.count(), 1, 3600000));
}

// "60 s", or "1500 ms" for a bound of no whole seconds.
std::string spell(milliseconds duration) {
  return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                      : std::to_string(duration.count()) + " ms";
}

// A call to NetworkManager; it never starts NetworkManager through bus activation.
QDBusMessage methodCall(const QString& path, const char* interface, const char* method,
                        const QList<QVariant>& arguments = {}) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(QString::fromLatin1(kService), path,
                                     QString::fromLatin1(interface), QString::fromLatin1(method));
  message.setArguments(arguments);
  message.setAutoStartService(false);
  return message;
}

QDBusMessage propertyCall(const QString& path, const char* interface, const char* name) {
  return methodCall(path, kProperties, "Get",
                    {QString::fromLatin1(interface), QString::fromLatin1(name)});
}

QDBusMessage deactivateCall(const QString& active) {
  return methodCall(QString::fromLatin1(kManagerPath), kManager, "DeactivateConnection",
                    {QVariant::fromValue(QDBusObjectPath(active))});
}

// Sends a call and hands its reply, or the error that stands for it (a time-out among them), to
// handle from the calling thread's event loop. Nothing reaches handle once owner is gone: the
// call's watcher is owner's child. The call is returned, for whoever must still hear of it then.
QDBusPendingCall askNetworkManager(QObject* owner, const QDBusMessage& message,
                                   milliseconds timeout,
                                   std::function<void(const QDBusMessage&)> handle) {
  const QDBusPendingCall pending =
      QDBusConnection::systemBus().asyncCall(message, asTimeout(timeout));
  if (pending.isFinished()) {
    // Answered already, or never sent for want of a bus: then no watcher would hear of it.
    QTimer::singleShot(0, owner,
                       [reply = pending.reply(), handle = std::move(handle)] { handle(reply); });
    return pending;
  }
  auto* watcher = new QDBusPendingCallWatcher(pending, owner);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                   [handle = std::move(handle)](QDBusPendingCallWatcher* finished) {
                     const QDBusMessage reply = finished->reply();
                     finished->deleteLater();
                     handle(reply);  // last: it may end owner
                   });
  return pending;
}

bool isReply(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

// The error in NetworkManager's (or the bus's) own words.
std::string errorText(const QDBusMessage& reply) {
  const QString text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
  return text.isEmpty() ? std::string("no answer from NetworkManager") : text.toStdString();
}

// NetworkManager cannot be reached: no bus, nobody owns its name, or it does not answer.
bool unreachable(const QDBusMessage& reply) {
  static const char* const kNames[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
      "org.freedesktop.DBus.Error.Disconnected",   "org.freedesktop.DBus.Error.NoServer"};
  if (reply.type() != QDBusMessage::ErrorMessage) return false;
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* name) { return reply.errorName() == QLatin1String(name); });
}

QVariant propertyValue(const QDBusMessage& reply) {
  return reply.arguments().at(0).value<QDBusVariant>().variant();
}

// A property's unsigned value, when the reply holds one.
std::optional<std::uint32_t> unsignedProperty(const QDBusMessage& reply) {
  if (!isReply(reply)) return std::nullopt;
  bool ok = false;
  const std::uint32_t value = propertyValue(reply).toUInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// A container value as QtDBus hands it over, only when it has the expected signature: reading
// anything else out of it would make Qt complain aloud.
std::optional<QDBusArgument> container(const QVariant& value, const char* signature) {
  if (value.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
  QDBusArgument argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String(signature)) return std::nullopt;
  return argument;
}

QList<QDBusObjectPath> objectPaths(const QVariant& value) {
  QList<QDBusObjectPath> paths;
  if (const std::optional<QDBusArgument> array = container(value, "ao")) *array >> paths;
  return paths;
}

// The connection.id in a reply to GetSettings, when it holds one.
std::optional<QString> profileId(const QDBusMessage& reply) {
  if (!isReply(reply)) return std::nullopt;
  const std::optional<QDBusArgument> all = container(reply.arguments().at(0), "a{sa{sv}}");
  if (!all) return std::nullopt;
  QMap<QString, QVariantMap> settings;
  *all >> settings;
  const QVariant id = settings.value(QStringLiteral("connection")).value(QStringLiteral("id"));
  if (id.userType() != QMetaType::QString) return std::nullopt;
  return id.toString();
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

std::optional<unsigned long> hex(std::string_view text) {
  unsigned long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 16);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool allZeroHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

bool usable(std::optional<unsigned long> flags) {
  return flags && (*flags & kRouteUp) && !(*flags & kRouteReject);
}

// Calls lineTest for each line; true when one of them says so.
template <class LineTest>
bool anyLine(std::string_view table, LineTest lineTest) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    if (lineTest(fields(line))) return true;
    if (end == std::string_view::npos) break;
    table.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool hasDefaultRoute4(std::string_view table) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT; the heading does not
  // parse as numbers.
  return anyLine(table, [](const std::vector<std::string_view>& f) {
    if (f.size() < 8) return false;
    const auto destination = hex(f[1]);
    const auto mask = hex(f[7]);
    return destination && *destination == 0 && mask && *mask == 0 && usable(hex(f[3]));
  });
}

bool hasDefaultRoute6(std::string_view table) {
  // Destination, its prefix length, source, its prefix length, next hop, metric, references,
  // use, flags, device.
  return anyLine(table, [](const std::vector<std::string_view>& f) {
    if (f.size() < 10 || f[0].size() != 32) return false;
    const auto prefix = hex(f[1]);
    return allZeroHex(f[0]) && prefix && *prefix == 0 && usable(hex(f[8]));
  });
}

namespace {

bool timedOut(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage &&
         (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
          reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"));
}

void ignore(const QDBusMessage&) {}

// The active connection that a reply to ActivateConnection names; empty when it started none.
QString startedActivation(const QDBusMessage& reply) {
  if (!isReply(reply)) return QString();
  const QString active = reply.arguments().at(0).value<QDBusObjectPath>().path();
  return active == QLatin1String("/") ? QString() : active;
}

// Why a call failed: NetworkManager could not be asked or did not answer within the bound, or
// its own words for a refusal.
std::string whyNot(const QDBusMessage& reply, milliseconds bound) {
  const QString name = reply.errorName();
  if (timedOut(reply)) return "NetworkManager did not answer within " + spell(bound);
  if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
      name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    return "NetworkManager is not running: " + errorText(reply);
  }
  if (name == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
      name == QLatin1String("org.freedesktop.DBus.Error.NoServer")) {
    return "no system bus: " + errorText(reply);
  }
  return errorText(reply);
}

}  // namespace

// One dial, from the event loop: find the profile, activate it, watch the activation. It answers
// once; a cancellation it sent on the way may still be under way then, and the dial ends when
// nothing of it is outstanding any more.
class NetworkManagerConnection::Dial final : public QObject {
 public:
  Dial(NetworkManagerConnection& connection, std::string name,
       std::function<void(const Dialled&)> done, milliseconds bound, QObject* parent)
      : QObject(parent),
        connection_(connection),
        name_(std::move(name)),
        done_(std::move(done)),
        bound_(bound),
        deadline_(Clock::now() + bound) {
    boundTimer_.setSingleShot(true);
    boundTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&boundTimer_, &QTimer::timeout, this, [this] { outlasted(); });
    pollTimer_.setSingleShot(true);
    QObject::connect(&pollTimer_, &QTimer::timeout, this, [this] { poll(); });
  }

  // An activation still watched when the service goes away is cancelled; nobody would hang it up.
  // One asked for and not yet answered is cancelled when its answer comes, for as long as the
  // application runs.
  ~Dial() override {
    if (phase_ == Phase::waiting) QDBusConnection::systemBus().send(deactivateCall(active_));
    if (phase_ == Phase::activating && activation_ && QCoreApplication::instance() != nullptr) {
      auto* late = new QDBusPendingCallWatcher(*activation_, QCoreApplication::instance());
      QObject::connect(late, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QString active = startedActivation(w->reply());
        if (!active.isEmpty()) QDBusConnection::systemBus().send(deactivateCall(active));
      });
    }
  }

  void start() {
    boundTimer_.start(bound_);
    ask(methodCall(QString::fromLatin1(kSettingsPath), kSettings, "ListConnections"), duringDial(),
        [this](const QDBusMessage& reply) { listed(reply); });
  }

 private:
  enum class Phase { finding, activating, waiting, answered };

  // Calls handle with the reply; once the dial has answered, only the handlers of a cancellation
  // have anything left to do.
  QDBusPendingCall ask(const QDBusMessage& message, milliseconds timeout,
                       std::function<void(const QDBusMessage&)> handle) {
    ++inFlight_;
    return askNetworkManager(this, message, timeout,
                             [this, handle = std::move(handle)](const QDBusMessage& reply) {
                               --inFlight_;
                               if (phase_ != Phase::answered) {
                                 return handle(reply);  // may end the dial
                               }
                               handle(reply);
                               endWhenIdle();
                             });
  }

  milliseconds duringDial() const { return remaining(deadline_) + kPastTheBound; }

  void listed(const QDBusMessage& reply) {
    if (phase_ != Phase::finding) return;
    if (!isReply(reply)) return fail(whyNot(reply, bound_));
    profiles_ = objectPaths(reply.arguments().at(0));
    lookAtNextProfile();
  }

  void lookAtNextProfile() {
    if (next_ >= profiles_.size()) return fail("no connection profile named \"" + name_ + "\"");
    ask(methodCall(profiles_.at(next_).path(), kProfile, "GetSettings"), duringDial(),
        [this](const QDBusMessage& reply) { settingsRead(reply); });
  }

  void settingsRead(const QDBusMessage& reply) {
    if (phase_ != Phase::finding) return;
    if (unreachable(reply)) return fail(whyNot(reply, bound_));
    // A profile whose settings cannot be read is not the one: the others may be.
    const std::optional<QString> id = profileId(reply);
    if (id && id->toUtf8() == QByteArray::fromStdString(name_)) {
      return activate(profiles_.at(next_).path());
    }
    ++next_;
    lookAtNextProfile();
  }

  void activate(const QString& profile) {
    phase_ = Phase::activating;
    profile_ = profile;
    const QDBusObjectPath none(QStringLiteral("/"));
    activation_ =
        ask(methodCall(QString::fromLatin1(kManagerPath), kManager, "ActivateConnection",
                       {QVariant::fromValue(QDBusObjectPath(profile)), QVariant::fromValue(none),
                        QVariant::fromValue(none)}),
            duringDial(), [this](const QDBusMessage& reply) { activationStarted(reply); });
  }

  void activationStarted(const QDBusMessage& reply) {
    const QString active = startedActivation(reply);
    const bool started = !active.isEmpty();
    if (phase_ == Phase::answered) {
      // The answer came after the bound: the activation is cancelled all the same.
      if (started) ask(deactivateCall(active), kCallBound, ignore);
      return;
    }
    if (!isReply(reply)) return fail(whyNot(reply, bound_));
    if (!started) return fail("NetworkManager started no activation");
    active_ = active;
    phase_ = Phase::waiting;
    poll();
  }

  void poll() {
    if (phase_ != Phase::waiting) return;
    ask(propertyCall(active_, kActive, "State"), duringDial(),
        [this](const QDBusMessage& reply) { polled(reply); });
  }

  void polled(const QDBusMessage& reply) {
    if (phase_ != Phase::waiting) return;
    if (const std::optional<std::uint32_t> state = unsignedProperty(reply)) {
      if (*state == kActivated) return succeed();
      if (*state == kDeactivating || *state == kDeactivated) return fail(kActivationFailed);
    } else if (reply.type() == QDBusMessage::ErrorMessage && !timedOut(reply)) {
      if (unreachable(reply)) return fail(whyNot(reply, bound_));
      return fail(kActivationFailed);  // and its active connection is gone already
    }
    pollTimer_.start(kPollPause);
  }

  void outlasted() {
    switch (phase_) {
      case Phase::finding:
        return fail("NetworkManager did not answer within " + spell(bound_));
      case Phase::activating:
        cancelActivationsOfProfile();
        return fail("NetworkManager did not answer within " + spell(bound_));
      case Phase::waiting:
        ask(deactivateCall(active_), kCallBound, ignore);
        return fail("not up within " + spell(bound_));
      case Phase::answered:
        return;
    }
  }

  // The answer to the activation did not come, so its active connection is not known: every
  // active connection of the profile is taken down.
  void cancelActivationsOfProfile() {
    ask(propertyCall(QString::fromLatin1(kManagerPath), kManager, "ActiveConnections"), kCallBound,
        [this](const QDBusMessage& reply) {
          if (!isReply(reply)) return;
          for (const QDBusObjectPath& active : objectPaths(propertyValue(reply))) {
            ask(propertyCall(active.path(), kActive, "Connection"), kCallBound,
                [this, active = active.path()](const QDBusMessage& of) {
                  if (isReply(of) &&
                      propertyValue(of).value<QDBusObjectPath>().path() == profile_) {
                    ask(deactivateCall(active), kCallBound, ignore);
                  }
                });
          }
        });
  }

  void succeed() {
    Dialled dialled;
    dialled.up = true;
    dialled.connectionId = connection_.remember(active_.toStdString());
    answer(dialled);
  }

  void fail(std::string reason) {
    Dialled dialled;
    dialled.reason = std::move(reason);
    answer(dialled);
  }

  void answer(const Dialled& dialled) {
    phase_ = Phase::answered;
    boundTimer_.stop();
    pollTimer_.stop();
    const std::function<void(const Dialled&)> done = std::move(done_);
    endWhenIdle();
    done(dialled);  // last: the caller may end the service, and this dial with it
  }

  void endWhenIdle() {
    if (phase_ == Phase::answered && inFlight_ == 0) deleteLater();
  }

  NetworkManagerConnection& connection_;
  const std::string name_;
  std::function<void(const Dialled&)> done_;
  const milliseconds bound_;
  const Clock::time_point deadline_;
  QTimer boundTimer_;
  QTimer pollTimer_;
  Phase phase_ = Phase::finding;
  int inFlight_ = 0;
  QList<QDBusObjectPath> profiles_;
  qsizetype next_ = 0;
  QString profile_;
  std::optional<QDBusPendingCall> activation_;  // the ActivateConnection call, once made
  QString active_;
};

NetworkManagerConnection::NetworkManagerConnection(std::chrono::milliseconds dialBound)
    : dialBound_(dialBound), exchanges_(std::make_unique<QObject>()) {}

NetworkManagerConnection::~NetworkManagerConnection() = default;

void NetworkManagerConnection::checkAvailable(std::function<void(bool available)> answer) {
  askNetworkManager(exchanges_.get(),
                    propertyCall(QString::fromLatin1(kManagerPath), kManager, "State"), kCallBound,
                    [answer = std::move(answer)](const QDBusMessage& reply) {
                      if (isReply(reply)) {
                        const std::optional<std::uint32_t> state = unsignedProperty(reply);
                        return answer(state && *state == kConnectedGlobal);
                      }
                      answer(hasDefaultRoute4(readFile("/proc/net/route")) ||
                             hasDefaultRoute6(readFile("/proc/net/ipv6_route")));
                    });
}

void NetworkManagerConnection::dial(const std::string& name,
                                    std::function<void(const Dialled&)> done) {
  if (name.empty()) {
    Dialled refused;
    refused.reason = "no connection name given";
    return done(refused);
  }
  (new Dial(*this, name, std::move(done), dialBound_, exchanges_.get()))->start();
}

Connection::HangUp NetworkManagerConnection::hangUp(std::uint32_t connectionId,
                                                    std::string& reason) {
  const auto found = dialled_.find(connectionId);
  if (found == dialled_.end()) return HangUp::nothingToDo;
  const QDBusMessage reply = QDBusConnection::systemBus().call(
      deactivateCall(QString::fromStdString(found->second)), QDBus::Block, asTimeout(kCallBound));
  dialled_.erase(found);
  if (reply.type() == QDBusMessage::ReplyMessage) return HangUp::done;
  reason = whyNot(reply, kCallBound);
  return HangUp::failed;
}

std::uint32_t NetworkManagerConnection::remember(const std::string& activePath) {
  do {
    ++lastId_;
  } while (lastId_ == 0 || dialled_.count(lastId_) != 0);
  dialled_[lastId_] = activePath;
  return lastId_;
}

}  // namespace kemto
