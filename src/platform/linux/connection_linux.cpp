#include "platform/linux/connection_linux.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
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

// A single call outside a dial, and the cancellation after a dial's bound.
constexpr milliseconds kCallBound{3000};
// Pause between two looks at an activation in progress.
constexpr milliseconds kPollPause{20};

// The kernel's route flags (linux/route.h, linux/ipv6_route.h).
constexpr unsigned long kRouteUp = 0x0001;
constexpr unsigned long kRouteReject = 0x0200;

milliseconds remaining(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// A blocking call to NetworkManager; never starts it through bus activation.
QDBusMessage call(const QString& path, const char* interface, const char* method,
                  const QList<QVariant>& arguments, milliseconds timeout) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(kService, path, QString::fromLatin1(interface), method);
  message.setArguments(arguments);
  message.setAutoStartService(false);
  const int ms = static_cast<int>(std::clamp<milliseconds::rep>(timeout.count(), 1, 3600000));
  return QDBusConnection::systemBus().call(message, QDBus::Block, ms);
}

bool isReply(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

// The answer did not come in time: the peer may still be there.
bool timedOut(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage &&
         (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
          reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"));
}

QDBusMessage getProperty(const QString& path, const char* interface, const char* name,
                         milliseconds timeout) {
  return call(path, kProperties, "Get", {QString::fromLatin1(interface), QString::fromLatin1(name)},
              timeout);
}

QVariant propertyValue(const QDBusMessage& reply) {
  return reply.arguments().at(0).value<QDBusVariant>().variant();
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

// The connection.id of a profile, when its settings can be read.
std::optional<QString> profileId(const QString& profile, milliseconds timeout) {
  const QDBusMessage reply = call(profile, kProfile, "GetSettings", {}, timeout);
  if (!isReply(reply)) return std::nullopt;
  const std::optional<QDBusArgument> all = container(reply.arguments().at(0), "a{sa{sv}}");
  if (!all) return std::nullopt;
  QMap<QString, QVariantMap> settings;
  *all >> settings;
  const QVariant id = settings.value(QStringLiteral("connection")).value(QStringLiteral("id"));
  if (id.userType() != QMetaType::QString) return std::nullopt;
  return id.toString();
}

// The object path of the profile whose id is exactly name (compared as UTF-8 bytes); empty when
// there is none or the deadline passed.
QString findProfile(const std::string& name, Clock::time_point deadline) {
  const QDBusMessage reply =
      call(kSettingsPath, kSettings, "ListConnections", {}, remaining(deadline));
  if (!isReply(reply)) return {};
  const QByteArray wanted = QByteArray::fromStdString(name);
  for (const QDBusObjectPath& profile : objectPaths(reply.arguments().at(0))) {
    if (remaining(deadline) <= milliseconds(0)) return {};
    const std::optional<QString> id = profileId(profile.path(), remaining(deadline));
    if (id && id->toUtf8() == wanted) return profile.path();
  }
  return {};
}

void deactivate(const QString& active, milliseconds timeout) {
  call(kManagerPath, kManager, "DeactivateConnection",
       {QVariant::fromValue(QDBusObjectPath(active))}, timeout);
}

// Takes down every active connection of the profile: used when the answer to an activation did
// not come, so its active connection is not known.
void deactivateProfile(const QString& profile) {
  const QDBusMessage reply = getProperty(kManagerPath, kManager, "ActiveConnections", kCallBound);
  if (!isReply(reply)) return;
  for (const QDBusObjectPath& active : objectPaths(propertyValue(reply))) {
    const QDBusMessage of = getProperty(active.path(), kActive, "Connection", kCallBound);
    if (isReply(of) && propertyValue(of).value<QDBusObjectPath>().path() == profile) {
      deactivate(active.path(), kCallBound);
    }
  }
}

enum class Outcome { up, failed, pending };

// Watches an activation until it is up, has failed or its object is gone, or the deadline passes.
Outcome awaitActivation(const QString& active, Clock::time_point deadline) {
  for (;;) {
    const QDBusMessage reply = getProperty(active, kActive, "State", remaining(deadline));
    if (isReply(reply)) {
      bool ok = false;
      const std::uint32_t state = propertyValue(reply).toUInt(&ok);
      if (ok && state == kActivated) return Outcome::up;
      if (ok && (state == kDeactivating || state == kDeactivated)) return Outcome::failed;
    } else if (!timedOut(reply)) {
      return Outcome::failed;  // the object, or NetworkManager, is gone
    }
    const milliseconds left = remaining(deadline);
    if (left <= milliseconds(0)) return Outcome::pending;
    std::this_thread::sleep_for(std::min(left, kPollPause));
  }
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

NetworkManagerConnection::NetworkManagerConnection(std::chrono::milliseconds dialBound)
    : dialBound_(dialBound) {}

bool NetworkManagerConnection::available() {
  const QDBusMessage reply = getProperty(kManagerPath, kManager, "State", kCallBound);
  if (isReply(reply)) {
    bool ok = false;
    const std::uint32_t state = propertyValue(reply).toUInt(&ok);
    return ok && state == kConnectedGlobal;
  }
  return hasDefaultRoute4(readFile("/proc/net/route")) ||
         hasDefaultRoute6(readFile("/proc/net/ipv6_route"));
}

bool NetworkManagerConnection::dial(const std::string& name, std::uint32_t& connectionId) {
  if (name.empty()) return false;
  const Clock::time_point deadline = Clock::now() + dialBound_;
  const QString profile = findProfile(name, deadline);
  if (profile.isEmpty() || remaining(deadline) <= milliseconds(0)) return false;

  const QDBusObjectPath none(QStringLiteral("/"));
  const QDBusMessage reply = call(kManagerPath, kManager, "ActivateConnection",
                                  {QVariant::fromValue(QDBusObjectPath(profile)),
                                   QVariant::fromValue(none), QVariant::fromValue(none)},
                                  remaining(deadline));
  if (!isReply(reply)) {
    if (timedOut(reply)) deactivateProfile(profile);
    return false;
  }
  const QString active = reply.arguments().at(0).value<QDBusObjectPath>().path();
  if (active.isEmpty() || active == none.path()) return false;

  switch (awaitActivation(active, deadline)) {
    case Outcome::up:
      break;
    case Outcome::failed:
      return false;
    case Outcome::pending:
      deactivate(active, kCallBound);
      return false;
  }
  do {
    ++lastId_;
  } while (lastId_ == 0 || dialled_.count(lastId_) != 0);
  dialled_[lastId_] = active.toStdString();
  connectionId = lastId_;
  return true;
}

void NetworkManagerConnection::hangUp(std::uint32_t connectionId) {
  const auto found = dialled_.find(connectionId);
  if (found == dialled_.end()) return;
  const QString active = QString::fromStdString(found->second);
  dialled_.erase(found);
  deactivate(active, kCallBound);
}

}  // namespace kemto
