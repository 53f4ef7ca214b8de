#include "platform/linux/connection_linux.h"
#include "platform/linux/route_table.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kemto {
namespace {

using std::chrono::milliseconds;

constexpr char kService[] = "org.freedesktop.NetworkManager";
constexpr char kManagerPath[] = "/org/freedesktop/NetworkManager";
constexpr char kSettingsPath[] = "/org/freedesktop/NetworkManager/Settings";
constexpr char kManager[] = "org.freedesktop.NetworkManager";
constexpr char kSettings[] = "org.freedesktop.NetworkManager.Settings";
constexpr char kProfile[] = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr char kActive[] = "org.freedesktop.NetworkManager.Connection.Active";
constexpr char kDevice[] = "org.freedesktop.NetworkManager.Device";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

constexpr std::uint32_t kConnectedGlobal = 70;  // NM_STATE_CONNECTED_GLOBAL

// NMActiveConnectionState.
constexpr std::uint32_t kActivated = 2;
constexpr std::uint32_t kDeactivated = 4;

// NMActiveConnectionStateReason: the device went down, and the device's own reason says why.
constexpr std::uint32_t kDeviceDisconnected = 3;

// NMDeviceState: from PREPARE to ACTIVATED the device is on its way up.
constexpr std::uint32_t kDevicePrepare = 40;
constexpr std::uint32_t kDeviceActivated = 100;

constexpr milliseconds kCallBound = NetworkManagerConnection::kCallBound;
// A call inside a hang-up may take this much longer than the hang-up's bound, so that the
// bound, not the call's own time-out, answers a NetworkManager that does not answer.
constexpr milliseconds kPastTheBound{1000};
// libdbus's DBUS_TIMEOUT_INFINITE: a call whose answer must be heard whenever it comes.
constexpr int kNoTimeout = std::numeric_limits<int>::max();

constexpr char kLeftTheBus[] = "NetworkManager не работи: напусна шината по време на набирането";

// The kernel's route flags (linux/route.h, linux/ipv6_route.h).
constexpr unsigned long kRouteUp = 0x0001;
constexpr unsigned long kRouteReject = 0x0200;

int asTimeout(milliseconds timeout) {
  return static_cast<int>(std::clamp<milliseconds::rep>(timeout.count(), 1, 3600000));
}

// "3 с", or "1500 мс" for a bound of no whole seconds.
std::string spell(milliseconds duration) {
  return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " с"
                                      : std::to_string(duration.count()) + " мс";
}

std::string noAnswerWithin(milliseconds bound) {
  return "NetworkManager не отговори до " + spell(bound);
}

std::string quoted(const std::string& name) { return "„" + name + "“"; }

// A call to NetworkManager, or to one NetworkManager process by its unique name; it never
// starts NetworkManager through bus activation.
QDBusMessage methodCall(const QString& path, const char* interface, const char* method,
                        const QList<QVariant>& arguments = {},
                        const QString& networkManager = QString::fromLatin1(kService)) {
  QDBusMessage message = QDBusMessage::createMethodCall(
      networkManager, path, QString::fromLatin1(interface), QString::fromLatin1(method));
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
QDBusPendingCall askNetworkManager(QObject* owner, const QDBusMessage& message, int timeoutMs,
                                   std::function<void(const QDBusMessage&)> handle) {
  const QDBusPendingCall pending = QDBusConnection::systemBus().asyncCall(message, timeoutMs);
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

bool isError(const QDBusMessage& reply, const char* name) {
  return reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == QLatin1String(name);
}

// The error in NetworkManager's (or the bus's) own words.
std::string errorText(const QDBusMessage& reply) {
  const QString text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
  return text.isEmpty() ? std::string("няма отговор от NetworkManager") : text.toStdString();
}

// NetworkManager cannot be reached: no bus, nobody owns its name, or it does not answer.
bool unreachable(const QDBusMessage& reply) {
  static const char* const kNames[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
      "org.freedesktop.DBus.Error.Disconnected",   "org.freedesktop.DBus.Error.NoServer"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* name) { return isError(reply, name); });
}

QVariant propertyValue(const QDBusMessage& reply) {
  return reply.arguments().at(0).value<QDBusVariant>().variant();
}

// The D-Bus type of the property's value in a reply to Get ("u" for an unsigned number), or of
// the reply itself when it holds no variant; empty when it holds nothing.
QString valueSignature(const QDBusMessage& reply) {
  if (reply.arguments().isEmpty()) return QString();
  const QVariant argument = reply.arguments().at(0);
  if (argument.metaType() != QMetaType::fromType<QDBusVariant>()) return reply.signature();
  const QVariant value = argument.value<QDBusVariant>().variant();
  if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
    return value.value<QDBusArgument>().currentSignature();
  }
  const char* signature = QDBusMetaType::typeToSignature(value.metaType());
  return signature != nullptr ? QString::fromLatin1(signature) : QString();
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

// A reply's a{sv}, empty when it holds none.
QVariantMap properties(const QDBusMessage& reply) {
  QVariantMap all;
  if (!isReply(reply)) return all;
  if (const std::optional<QDBusArgument> map = container(reply.arguments().at(0), "a{sv}")) {
    *map >> all;
  }
  return all;
}

// What a profile's GetSettings says of it.
struct ProfileIdentity {
  QString id;
  QString uuid;
};

// The connection.id and connection.uuid in a reply to GetSettings, when it holds both.
std::optional<ProfileIdentity> profileIdentity(const QDBusMessage& reply) {
  if (!isReply(reply)) return std::nullopt;
  const std::optional<QDBusArgument> all = container(reply.arguments().at(0), "a{sa{sv}}");
  if (!all) return std::nullopt;
  QMap<QString, QVariantMap> settings;
  *all >> settings;
  const QVariantMap connection = settings.value(QStringLiteral("connection"));
  const QVariant id = connection.value(QStringLiteral("id"));
  const QVariant uuid = connection.value(QStringLiteral("uuid"));
  if (id.userType() != QMetaType::QString || uuid.userType() != QMetaType::QString ||
      uuid.toString().isEmpty()) {
    return std::nullopt;
  }
  return ProfileIdentity{id.toString(), uuid.toString()};
}

// NMActiveConnectionStateReason, in words, by its number.
const char* const kActiveReasons[] = {
    /* 0 */ "NetworkManager не посочи причина",
    /* 1 */ "NetworkManager не посочи причина",
    /* 2 */ "потребител или друга програма прекъсна връзката",
    /* 3 */ "устройството, през което минаваше, прекъсна",
    /* 4 */ "услугата за VPN спря",
    /* 5 */ "IP настройките бяха невалидни",
    /* 6 */ "времето за връзката изтече",
    /* 7 */ "услугата за VPN се стартираше твърде дълго",
    /* 8 */ "услугата за VPN не успя да се стартира",
    /* 9 */ "не бяха дадени паролите или ключовете за връзката",
    /* 10 */ "влизането беше неуспешно",
    /* 11 */ "профилът беше изтрит",
    /* 12 */ "отказа връзка, от която зависи",
    /* 13 */ "софтуерното устройство на връзката не можа да се създаде",
    /* 14 */ "устройството, от което зависеше, изчезна",
};

// NMDeviceStateReason, in words, by its number; none for the reasons that say nothing.
const char* const kDeviceReasons[] = {
    /* 0 */ nullptr,
    /* 1 */ nullptr,
    /* 2 */ "устройството вече се управлява",
    /* 3 */ "устройството вече не се управлява",
    /* 4 */ "устройството не можа да се подготви за настройване",
    /* 5 */ "не можаха да се получат IP настройки (няма свободен адрес или времето изтече)",
    /* 6 */ "IP настройките изтекоха",
    /* 7 */ "бяха нужни пароли или ключове, но не бяха дадени",
    /* 8 */ "клиентът за 802.1X прекъсна",
    /* 9 */ "настройването на клиента за 802.1X беше неуспешно",
    /* 10 */ "клиентът за 802.1X отказа",
    /* 11 */ "клиентът за 802.1X се удостоверяваше твърде дълго",
    /* 12 */ "услугата за PPP не успя да се стартира",
    /* 13 */ "услугата за PPP прекъсна",
    /* 14 */ "PPP отказа",
    /* 15 */ "клиентът за DHCP не успя да се стартира",
    /* 16 */ "грешка в клиента за DHCP",
    /* 17 */ "клиентът за DHCP отказа",
    /* 18 */ "услугата за споделяне на връзката не успя да се стартира",
    /* 19 */ "услугата за споделяне на връзката отказа",
    /* 20 */ "услугата AutoIP не успя да се стартира",
    /* 21 */ "грешка в услугата AutoIP",
    /* 22 */ "услугата AutoIP отказа",
    /* 23 */ "линията е заета",
    /* 24 */ "няма сигнал за набиране",
    /* 25 */ "не можа да се установи носещ сигнал",
    /* 26 */ "времето за набиране изтече",
    /* 27 */ "набирането беше неуспешно",
    /* 28 */ "модемът не можа да се инициализира",
    /* 29 */ "точката за достъп (APN) не можа да се избере",
    /* 30 */ "модемът не търси мрежи",
    /* 31 */ "мрежата отказа регистрацията",
    /* 32 */ "времето за регистрация в мрежата изтече",
    /* 33 */ "регистрацията в мрежата беше неуспешна",
    /* 34 */ "проверката на PIN кода беше неуспешна",
    /* 35 */ "може би липсва фърмуерът на устройството",
    /* 36 */ "устройството беше премахнато",
    /* 37 */ "NetworkManager премина в спящ режим",
    /* 38 */ "активната връзка на устройството изчезна",
    /* 39 */ "потребител или друга програма прекъсна връзката на устройството",
    /* 40 */ "връзката на устройството се промени (няма носещ сигнал)",
    /* 41 */ "съществуващата връзка на устройството беше поета",
    /* 42 */ "клиентът за удостоверяване вече е на разположение",
    /* 43 */ "модемът не беше намерен",
    /* 44 */ "връзката по Bluetooth беше неуспешна или времето ѝ изтече",
    /* 45 */ "в модема няма SIM карта",
    /* 46 */ "нужен е PIN кодът на SIM картата",
    /* 47 */ "нужен е PUK кодът на SIM картата",
    /* 48 */ "грешна SIM карта",
    /* 49 */ "устройството InfiniBand не поддържа свързан режим",
    /* 50 */ "отказа нещо, от което връзката зависи",
    /* 51 */ "мостът RFC 2684 (Ethernet през ADSL) отказа",
    /* 52 */ "ModemManager не работи",
    /* 53 */ "мрежата Wi-Fi не беше намерена",
    /* 54 */ "допълнителна връзка беше неуспешна",
    /* 55 */ "настройването на DCB или FCoE беше неуспешно",
    /* 56 */ "управлението на teamd беше неуспешно",
    /* 57 */ "модемът отказа или вече го няма",
    /* 58 */ "модемът вече е на разположение",
    /* 59 */ "PIN кодът на SIM картата беше грешен",
    /* 60 */ "на устройството беше стартирана друга връзка",
    /* 61 */ "родителското устройство се смени",
    /* 62 */ "управлението на родителското устройство се промени",
    /* 63 */ "базата данни на Open vSwitch е недостъпна",
    /* 64 */ "открит е дублиран IP адрес",
    /* 65 */ "методът за IP не се поддържа",
    /* 66 */ "настройването на SR-IOV беше неуспешно",
    /* 67 */ "отсрещното устройство за Wi-Fi P2P не беше намерено",
};

// A reason's words in such a table; none for a number it does not know.
template <std::size_t N>
const char* inWords(const char* const (&table)[N], std::uint32_t reason) {
  return reason < N ? table[reason] : nullptr;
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

std::string activationFailure(std::uint32_t activeReason, std::uint32_t deviceReason) {
  if (activeReason == kDeviceDisconnected && deviceReason > 1) {
    if (const char* text = inWords(kDeviceReasons, deviceReason)) return text;
    return "устройството прекъсна (причина № " + std::to_string(deviceReason) +
           " на NetworkManager)";
  }
  if (const char* text = inWords(kActiveReasons, activeReason)) return text;
  return "NetworkManager прекъсна връзката (причина № " + std::to_string(activeReason) + ")";
}

namespace {

bool timedOut(const QDBusMessage& reply) {
  return isError(reply, "org.freedesktop.DBus.Error.NoReply") ||
         isError(reply, "org.freedesktop.DBus.Error.Timeout");
}

// The object a call went to is not there (any more): an active connection that went down.
bool noSuchObject(const QDBusMessage& reply) {
  return isError(reply, "org.freedesktop.DBus.Error.UnknownObject") ||
         isError(reply, "org.freedesktop.DBus.Error.UnknownMethod") ||
         isError(reply, "org.freedesktop.DBus.Error.UnknownInterface") ||
         isError(reply, "org.freedesktop.NetworkManager.ConnectionNotActive");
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
  if (timedOut(reply)) return noAnswerWithin(bound);
  if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
      name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    return "NetworkManager не работи: " + errorText(reply);
  }
  if (name == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
      name == QLatin1String("org.freedesktop.DBus.Error.NoServer")) {
    return "няма системна шина: " + errorText(reply);
  }
  return errorText(reply);
}

}  // namespace

// What one NetworkManager process says while a dial follows its activation: the StateChanged
// signals of its active connections and of its devices, and its leaving the bus. They are heard
// from that process alone (its unique name), for as long as this lives, and before the dial
// knows which active connection is its own. QtDBus hands signals to slots only, hence a QObject
// of its own.
class ActivationSignals final : public QObject {
  Q_OBJECT

 public:
  using StateChanged =
      std::function<void(const QString& path, std::uint32_t state, std::uint32_t reason)>;

  ActivationSignals(QString networkManager, StateChanged active, StateChanged device,
                    std::function<void()> left)
      : networkManager_(std::move(networkManager)),
        active_(std::move(active)),
        device_(std::move(device)),
        left_(std::move(left)) {
    QDBusConnection bus = QDBusConnection::systemBus();
    subscribed_ =
        bus.connect(networkManager_, QString(), QString::fromLatin1(kActive), kStateChanged, this,
                    SLOT(activeStateChanged(uint, uint, QDBusMessage))) &&
        bus.connect(networkManager_, QString(), QString::fromLatin1(kDevice), kStateChanged, this,
                    SLOT(deviceStateChanged(uint, uint, uint, QDBusMessage))) &&
        bus.connect(QString::fromLatin1(kBus), QString::fromLatin1(kBusPath),
                    QString::fromLatin1(kBus), kNameOwnerChanged, {QString::fromLatin1(kService)},
                    QString(), this, SLOT(nameOwnerChanged(QString, QString, QString)));
  }
  ~ActivationSignals() override {
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.disconnect(networkManager_, QString(), QString::fromLatin1(kActive), kStateChanged, this,
                   SLOT(activeStateChanged(uint, uint, QDBusMessage)));
    bus.disconnect(networkManager_, QString(), QString::fromLatin1(kDevice), kStateChanged, this,
                   SLOT(deviceStateChanged(uint, uint, uint, QDBusMessage)));
    bus.disconnect(QString::fromLatin1(kBus), QString::fromLatin1(kBusPath),
                   QString::fromLatin1(kBus), kNameOwnerChanged, {QString::fromLatin1(kService)},
                   QString(), this, SLOT(nameOwnerChanged(QString, QString, QString)));
  }
  ActivationSignals(const ActivationSignals&) = delete;
  ActivationSignals& operator=(const ActivationSignals&) = delete;

  bool subscribed() const { return subscribed_; }
  // Nothing is passed on any more.
  void mute() {
    active_ = nullptr;
    device_ = nullptr;
    left_ = nullptr;
  }

 private Q_SLOTS:
  void activeStateChanged(uint state, uint reason, const QDBusMessage& message) {
    if (active_) active_(message.path(), state, reason);
  }
  void deviceStateChanged(uint newState, uint, uint reason, const QDBusMessage& message) {
    if (device_) device_(message.path(), newState, reason);
  }
  void nameOwnerChanged(const QString&, const QString& oldOwner, const QString& newOwner) {
    if (left_ && oldOwner == networkManager_ && newOwner != networkManager_) left_();
  }

 private:
  static inline const QString kStateChanged = QStringLiteral("StateChanged");
  static inline const QString kNameOwnerChanged = QStringLiteral("NameOwnerChanged");

  const QString networkManager_;
  StateChanged active_;
  StateChanged device_;
  std::function<void()> left_;
  bool subscribed_ = false;
};

// NetworkManager's global state, kept current from the event loop so that a check can answer at
// once. The process that owns NetworkManager's name is followed through NameOwnerChanged; its
// State is read once when following begins and again whenever a process takes the name, and
// after that comes from its StateChanged and PropertiesChanged signals. What an earlier owner
// said is forgotten as soon as the name changes hands, so nothing is known between a restart and
// the new process's answer.
//
// QtDBus hands the signals and the replies of one process to the thread in the order that
// process sent them: a reply heard after a signal is the newer word, and so is a signal heard
// after a reply. What any process but the owner signals counts for nothing.
class NetworkManagerStateWatch final : public QObject {
  Q_OBJECT

 public:
  // Nothing touches the bus here, as the program starts: following begins on the event loop's
  // first turn, and never without an application whose loop would run it.
  NetworkManagerStateWatch() {
    if (QCoreApplication::instance() != nullptr) QTimer::singleShot(0, this, [this] { begin(); });
  }
  ~NetworkManagerStateWatch() override {
    if (!begun_) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.disconnect(QString::fromLatin1(kBus), QString::fromLatin1(kBusPath),
                   QString::fromLatin1(kBus), kNameOwnerChanged, {QString::fromLatin1(kService)},
                   QString(), this, SLOT(nameOwnerChanged(QString, QString, QString)));
    bus.disconnect(QString(), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManager),
                   kStateChanged, this, SLOT(stateChanged(uint, QDBusMessage)));
    bus.disconnect(QString(), QString::fromLatin1(kManagerPath), QString::fromLatin1(kProperties),
                   kPropertiesChanged, {QString::fromLatin1(kManager)}, QString(), this,
                   SLOT(propertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));
  }
  NetworkManagerStateWatch(const NetworkManagerStateWatch&) = delete;
  NetworkManagerStateWatch& operator=(const NetworkManagerStateWatch&) = delete;

  // NetworkManager's global state, when the process that owns its name has told it and the bus
  // is still there to tell of a change.
  std::optional<std::uint32_t> state() const {
    if (!state_ || !QDBusConnection::systemBus().isConnected()) return std::nullopt;
    return state_;
  }
  // Why NetworkManager cannot be asked, when that is known already: there is no system bus, or
  // nobody owns NetworkManager's name on it (the watch hears the one that comes).
  std::optional<std::string> absence() const {
    if (!QDBusConnection::systemBus().isConnected()) {
      if (!begun_ && !noBus_) return std::nullopt;  // not looked yet
      const std::string why = QDBusConnection::systemBus().lastError().message().toStdString();
      return "няма системна шина" + (why.empty() ? std::string() : ": " + why);
    }
    if (!begun_ || !ownerKnown_ || !owner_.isEmpty()) return std::nullopt;
    return std::string("NetworkManager не работи: няма го на системната шина");
  }

 private Q_SLOTS:
  void nameOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
    if (name != QLatin1String(kService)) return;
    ++changes_;
    owner_ = newOwner;
    ownerKnown_ = true;
    state_.reset();
    if (!owner_.isEmpty()) readState();
  }
  void stateChanged(uint state, const QDBusMessage& message) {
    if (fromOwner(message)) state_ = state;
  }
  void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&,
                         const QDBusMessage& message) {
    const QVariant state = changed.value(QStringLiteral("State"));
    if (interface == QLatin1String(kManager) && fromOwner(message) &&
        state.metaType() == QMetaType::fromType<uint>()) {
      state_ = state.toUInt();
    }
  }

 private:
  // Listens first, then asks who owns the name: whatever changes after the answer is heard.
  void begin() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
      noBus_ = true;  // every check tells so at once
      return;
    }
    begun_ = true;
    const bool subscribed =
        bus.connect(QString::fromLatin1(kBus), QString::fromLatin1(kBusPath),
                    QString::fromLatin1(kBus), kNameOwnerChanged, {QString::fromLatin1(kService)},
                    QString(), this, SLOT(nameOwnerChanged(QString, QString, QString))) &&
        bus.connect(QString(), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManager),
                    kStateChanged, this, SLOT(stateChanged(uint, QDBusMessage))) &&
        bus.connect(QString(), QString::fromLatin1(kManagerPath), QString::fromLatin1(kProperties),
                    kPropertiesChanged, {QString::fromLatin1(kManager)}, QString(), this,
                    SLOT(propertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));
    // A change that could not be listened to would leave the state kept wrong: keep none.
    if (!subscribed) return;
    const std::uint64_t changesThen = changes_;
    askNetworkManager(this,
                      methodCall(QString::fromLatin1(kBusPath), kBus, "GetNameOwner",
                                 {QString::fromLatin1(kService)}, QString::fromLatin1(kBus)),
                      asTimeout(kCallBound), [this, changesThen](const QDBusMessage& reply) {
                        // A NameOwnerChanged heard meanwhile is the newer word. Without an
                        // owner, the one that comes will say so.
                        if (changesThen != changes_) return;
                        if (isError(reply, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
                          ownerKnown_ = true;  // nobody, for now
                          return;
                        }
                        if (!isReply(reply)) return;
                        owner_ = reply.arguments().at(0).toString();
                        ownerKnown_ = true;
                        if (!owner_.isEmpty()) readState();
                      });
  }

  // Asks the owner itself, and keeps its answer only while it still owns the name. A State that
  // is not an unsigned number tells nothing, and neither does no answer: the checks then ask
  // again, and the next signal tells.
  void readState() {
    const std::uint64_t changesThen = changes_;
    askNetworkManager(this,
                      methodCall(QString::fromLatin1(kManagerPath), kProperties, "Get",
                                 {QString::fromLatin1(kManager), QStringLiteral("State")}, owner_),
                      asTimeout(kCallBound), [this, changesThen](const QDBusMessage& reply) {
                        if (changesThen == changes_ && reply.type() == QDBusMessage::ReplyMessage &&
                            valueSignature(reply) == QLatin1String("u")) {
                          state_ = propertyValue(reply).toUInt();
                        }
                      });
  }

  bool fromOwner(const QDBusMessage& message) const {
    return !owner_.isEmpty() && message.service() == owner_;
  }

  static inline const QString kStateChanged = QStringLiteral("StateChanged");
  static inline const QString kPropertiesChanged = QStringLiteral("PropertiesChanged");
  static inline const QString kNameOwnerChanged = QStringLiteral("NameOwnerChanged");

  bool begun_ = false;
  bool noBus_ = false;
  bool ownerKnown_ = false;  // owner_ is what the bus said, empty for nobody
  QString owner_;  // the unique name of the process that owns NetworkManager's name
  std::uint64_t changes_ = 0;
  std::optional<std::uint32_t> state_;
};

// One dial, from the event loop: find the profile, activate it, follow the activation. It
// answers once; a cancellation it sent on the way may still be under way then, and the dial ends
// when nothing of it is outstanding any more.
class NetworkManagerConnection::Dial final : public QObject {
 public:
  Dial(NetworkManagerConnection& connection, std::string name,
       std::function<void(const Dialled&)> done, QObject* parent)
      : QObject(parent), connection_(connection), name_(std::move(name)), done_(std::move(done)) {
    callTimer_.setSingleShot(true);
    QObject::connect(&callTimer_, &QTimer::timeout, this, [this] { activationUnanswered(); });
  }

  // An activation still followed when the service goes away is cancelled; nobody would hang it
  // up. One asked for and not yet answered is cancelled when its answer comes, for as long as
  // the application runs.
  ~Dial() override {
    if (phase_ == Phase::following) QDBusConnection::systemBus().send(deactivateCall(active_));
    if (!activation_ || activationHandled_) return;
    if (activation_->isFinished()) {
      const QString active = startedActivation(activation_->reply());
      if (!active.isEmpty()) QDBusConnection::systemBus().send(deactivateCall(active));
    } else if (QCoreApplication::instance() != nullptr) {
      auto* late = new QDBusPendingCallWatcher(*activation_, QCoreApplication::instance());
      QObject::connect(late, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QString active = startedActivation(w->reply());
        if (!active.isEmpty()) QDBusConnection::systemBus().send(deactivateCall(active));
      });
    }
  }

  void start() {
    ask(methodCall(QString::fromLatin1(kSettingsPath), kSettings, "ListConnections"),
        asTimeout(kCallBound), [this](const QDBusMessage& reply) { listed(reply); });
  }

 private:
  enum class Phase { finding, activating, following, answered };
  struct StateChange {
    QString path;
    std::uint32_t state;
    std::uint32_t reason;
  };

  // Calls handle with the reply; once the dial has answered, only the handlers of a cancellation
  // have anything left to do.
  QDBusPendingCall ask(const QDBusMessage& message, int timeoutMs,
                       std::function<void(const QDBusMessage&)> handle) {
    ++inFlight_;
    return askNetworkManager(this, message, timeoutMs,
                             [this, handle = std::move(handle)](const QDBusMessage& reply) {
                               --inFlight_;
                               if (phase_ != Phase::answered) {
                                 return handle(reply);  // may end the dial
                               }
                               handle(reply);
                               endWhenIdle();
                             });
  }

  void listed(const QDBusMessage& reply) {
    if (phase_ != Phase::finding) return;
    if (!isReply(reply)) return fail(whyNot(reply, kCallBound));
    profiles_ = objectPaths(reply.arguments().at(0));
    lookAtNextProfile();
  }

  void lookAtNextProfile() {
    if (next_ >= profiles_.size()) return fail("няма профил на връзка с име " + quoted(name_));
    ask(methodCall(profiles_.at(next_).path(), kProfile, "GetSettings"), asTimeout(kCallBound),
        [this](const QDBusMessage& reply) { settingsRead(reply); });
  }

  void settingsRead(const QDBusMessage& reply) {
    if (phase_ != Phase::finding) return;
    if (unreachable(reply)) return fail(whyNot(reply, kCallBound));
    // A profile whose settings cannot be read is not the one: the others may be.
    const std::optional<ProfileIdentity> profile = profileIdentity(reply);
    if (profile && profile->id.toUtf8() == QByteArray::fromStdString(name_)) {
      profileUuid_ = profile->uuid.toStdString();
      return activate(profiles_.at(next_).path(), reply.service());
    }
    ++next_;
    lookAtNextProfile();
  }

  // The signals are heard from before the activation is asked for: NetworkManager may take it
  // down again before its answer arrives, and only the signal says why. The activation is asked
  // of the process whose signals are heard: one that has gone meanwhile cannot answer.
  void activate(const QString& profile, const QString& networkManager) {
    phase_ = Phase::activating;
    networkManager_ = networkManager;
    signals_ = std::make_unique<ActivationSignals>(
        networkManager,
        [this](const QString& path, std::uint32_t state, std::uint32_t reason) {
          activeChanged(path, state, reason);
        },
        [this](const QString& path, std::uint32_t state, std::uint32_t reason) {
          deviceChanged(path, state, reason);
        },
        [this] { networkManagerLeft(); });
    if (!signals_->subscribed()) return fail("сигналите на NetworkManager не могат да се следят");
    // The answer is awaited without a time-out, so that an activation NetworkManager starts
    // after the bound is still heard of, and cancelled.
    callTimer_.start(kCallBound);
    const QDBusObjectPath none(QStringLiteral("/"));
    activation_ = ask(methodCall(QString::fromLatin1(kManagerPath), kManager, "ActivateConnection",
                                 {QVariant::fromValue(QDBusObjectPath(profile)),
                                  QVariant::fromValue(none), QVariant::fromValue(none)},
                                 networkManager_),
                      kNoTimeout, [this](const QDBusMessage& reply) { activationStarted(reply); });
  }

  void activationUnanswered() {
    if (phase_ == Phase::activating) {
      fail(noAnswerWithin(kCallBound));
    }
  }

  void activationStarted(const QDBusMessage& reply) {
    activationHandled_ = true;
    callTimer_.stop();
    const QString active = startedActivation(reply);
    if (phase_ == Phase::answered) {
      // The answer came after the bound: the activation is cancelled all the same.
      if (!active.isEmpty()) ask(deactivateCall(active), asTimeout(kCallBound), ignore);
      return;
    }
    // Awaited without a time-out and asked of one process: no reply, or no such process, means
    // that it has gone.
    if (isError(reply, "org.freedesktop.DBus.Error.NoReply") ||
        isError(reply, "org.freedesktop.DBus.Error.ServiceUnknown") ||
        isError(reply, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      return fail(kLeftTheBus);
    }
    if (!isReply(reply)) return fail(whyNot(reply, kCallBound));
    if (active.isEmpty()) return fail("NetworkManager не започна активиране");
    active_ = active;
    phase_ = Phase::following;
    // Once: what happened before the answer is in the signals heard meanwhile, what happens
    // later comes as signals; the state read in between names the devices.
    ask(methodCall(active_, kProperties, "GetAll", {QString::fromLatin1(kActive)}, networkManager_),
        asTimeout(kCallBound), [this](const QDBusMessage& reply) { stateRead(reply); });
  }

  void stateRead(const QDBusMessage& reply) {
    if (phase_ != Phase::following) return;
    stateRead_ = true;
    const QVariantMap all = properties(reply);
    for (const QDBusObjectPath& device : objectPaths(all.value(QStringLiteral("Devices")))) {
      devices_.push_back(device.path());
    }
    for (const StateChange& change : std::exchange(heardEarly_, {})) {
      // Once answered, the dial may be gone with the service its caller ended.
      if (change.path == active_ && follow(change.state, change.reason)) return;
    }
    bool known = false;
    const std::uint32_t state = all.value(QStringLiteral("State")).toUInt(&known);
    if (known) {
      follow(state, 0);
      return;
    }
    // Not read for want of an answer: the signals still tell. The active connection is gone
    // without a word only when NetworkManager says there is no such object.
    if (noSuchObject(reply)) fail(activationFailure(0, deviceReason()));
  }

  void activeChanged(const QString& path, std::uint32_t state, std::uint32_t reason) {
    if (phase_ == Phase::activating || (phase_ == Phase::following && !stateRead_)) {
      heardEarly_.push_back({path, state, reason});
    } else if (phase_ == Phase::following && path == active_) {
      follow(state, reason);
    }
  }

  // Each device's latest reason for going down, forgotten when it sets out to come up again.
  void deviceChanged(const QString& path, std::uint32_t state, std::uint32_t reason) {
    if (state >= kDevicePrepare && state <= kDeviceActivated) {
      deviceReasons_.remove(path);
    } else if (reason > 1) {
      deviceReasons_.insert(path, reason);
    }
  }

  std::uint32_t deviceReason() const {
    for (const QString& device : devices_) {
      if (deviceReasons_.contains(device)) return deviceReasons_.value(device);
    }
    return 0;
  }

  // Activating and deactivating lead on to what is told next. True when it answered: then this
  // dial may be gone, and nothing of it may be touched.
  bool follow(std::uint32_t state, std::uint32_t reason) {
    if (state == kActivated) {
      succeed();
      return true;
    }
    if (state == kDeactivated) {
      fail(activationFailure(reason, deviceReason()));
      return true;
    }
    return false;
  }

  void networkManagerLeft() {
    if (phase_ == Phase::activating || phase_ == Phase::following) fail(kLeftTheBus);
  }

  void succeed() {
    Dialled dialled;
    dialled.up = true;
    dialled.connectionId = connection_.remember(profileUuid_);
    answer(dialled);
  }

  void fail(std::string reason) {
    Dialled dialled;
    dialled.reason = std::move(reason);
    answer(dialled);
  }

  void answer(const Dialled& dialled) {
    phase_ = Phase::answered;
    callTimer_.stop();
    if (signals_) {
      // Not deleted here: this may run from one of its slots.
      signals_->mute();
      signals_.release()->deleteLater();
    }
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
  QTimer callTimer_;
  Phase phase_ = Phase::finding;
  int inFlight_ = 0;
  QList<QDBusObjectPath> profiles_;
  qsizetype next_ = 0;
  std::string profileUuid_;
  QString networkManager_;  // the unique name of the process asked to activate
  std::unique_ptr<ActivationSignals> signals_;
  std::optional<QDBusPendingCall> activation_;  // the ActivateConnection call, once made
  bool activationHandled_ = false;
  QString active_;
  bool stateRead_ = false;
  std::vector<StateChange> heardEarly_;  // until the state is read
  QList<QString> devices_;
  QMap<QString, std::uint32_t> deviceReasons_;
};

// One hang-up, from the event loop: the active connections of the profile, then their
// deactivation, all within kCallBound. It answers once.
class NetworkManagerConnection::Hang final : public QObject {
 public:
  Hang(NetworkManagerConnection& connection, std::uint32_t connectionId, std::string profileUuid,
       std::function<void(HangUp, const std::string&)> done, QObject* parent)
      : QObject(parent),
        connection_(connection),
        connectionId_(connectionId),
        profileUuid_(std::move(profileUuid)),
        done_(std::move(done)) {
    boundTimer_.setSingleShot(true);
    QObject::connect(&boundTimer_, &QTimer::timeout, this,
                     [this] { finish(HangUp::failed, noAnswerWithin(kCallBound)); });
  }

  void start() {
    boundTimer_.start(kCallBound);
    ask(propertyCall(QString::fromLatin1(kManagerPath), kManager, "ActiveConnections"),
        [this](const QDBusMessage& reply) { listed(reply); });
  }

 private:
  void ask(const QDBusMessage& message, std::function<void(const QDBusMessage&)> handle) {
    askNetworkManager(this, message, asTimeout(kCallBound + kPastTheBound),
                      [this, handle = std::move(handle)](const QDBusMessage& reply) {
                        if (!answered_) handle(reply);
                      });
  }

  void listed(const QDBusMessage& reply) {
    if (!isReply(reply)) return finish(HangUp::failed, whyNot(reply, kCallBound));
    const QList<QDBusObjectPath> actives = objectPaths(propertyValue(reply));
    if (actives.isEmpty()) return finish(HangUp::nothingToDo, {});
    waiting_ = actives.size();
    for (const QDBusObjectPath& active : actives) {
      ask(propertyCall(active.path(), kActive, "Uuid"),
          [this, active = active.path()](const QDBusMessage& of) { uuidRead(active, of); });
    }
  }

  void uuidRead(const QString& active, const QDBusMessage& reply) {
    --waiting_;
    if (isReply(reply)) {
      if (propertyValue(reply).toString().toStdString() == profileUuid_) ours_.push_back(active);
    } else if (!noSuchObject(reply)) {
      // One that went down meanwhile is not ours to take down; anything else is a failure.
      return finish(HangUp::failed, whyNot(reply, kCallBound));
    }
    if (waiting_ > 0) return;
    if (ours_.isEmpty()) return finish(HangUp::nothingToDo, {});
    waiting_ = ours_.size();
    for (const QString& ours : ours_) {
      ask(deactivateCall(ours), [this](const QDBusMessage& done) { deactivated(done); });
    }
  }

  void deactivated(const QDBusMessage& reply) {
    --waiting_;
    if (reply.type() == QDBusMessage::ReplyMessage) {
      tookDown_ = true;
    } else if (!noSuchObject(reply)) {
      refusal_ = whyNot(reply, kCallBound);
    }
    if (waiting_ > 0) return;
    if (!refusal_.empty()) return finish(HangUp::failed, refusal_);
    finish(tookDown_ ? HangUp::done : HangUp::nothingToDo, {});
  }

  void finish(HangUp outcome, const std::string& reason) {
    if (answered_) return;
    answered_ = true;
    boundTimer_.stop();
    if (outcome != HangUp::failed) connection_.forget(connectionId_, profileUuid_);
    const std::function<void(HangUp, const std::string&)> done = std::move(done_);
    deleteLater();
    done(outcome, reason);  // last: the caller may end the service, and this hang-up with it
  }

  NetworkManagerConnection& connection_;
  const std::uint32_t connectionId_;
  const std::string profileUuid_;
  std::function<void(HangUp, const std::string&)> done_;
  QTimer boundTimer_;
  bool answered_ = false;
  qsizetype waiting_ = 0;
  QList<QString> ours_;
  bool tookDown_ = false;
  std::string refusal_;
};

NetworkManagerConnection::NetworkManagerConnection()
    : stateWatch_(std::make_unique<NetworkManagerStateWatch>()),
      exchanges_(std::make_unique<QObject>()) {}

NetworkManagerConnection::~NetworkManagerConnection() = default;

void NetworkManagerConnection::checkAvailable(std::function<void(const Availability&)> answer) {
  if (const std::optional<std::uint32_t> state = stateWatch_->state()) {
    return answer(Availability{*state == kConnectedGlobal, {}});  // last: it may end the service
  }
  if (std::optional<std::string> absent = stateWatch_->absence()) {
    // Known already that nobody can be asked: the routes say what they can, at once.
    return answer(Availability{hasDefaultRoute4(readFile("/proc/net/route")) ||
                                   hasDefaultRoute6(readFile("/proc/net/ipv6_route")),
                               std::move(*absent)});
  }
  // Not known (yet): NetworkManager is asked.
  askNetworkManager(
      exchanges_.get(), propertyCall(QString::fromLatin1(kManagerPath), kManager, "State"),
      asTimeout(kCallBound), [answer = std::move(answer)](const QDBusMessage& reply) {
        std::string notChecked;
        if (reply.type() == QDBusMessage::ReplyMessage) {
          const QString signature = valueSignature(reply);
          if (signature == QLatin1String("u")) {
            return answer(Availability{propertyValue(reply).toUInt() == kConnectedGlobal, {}});
          }
          notChecked = "NetworkManager отговори неразбираемо за състоянието си: " +
                       (signature.isEmpty() ? std::string("без стойност")
                                            : "стойност от вид " + quoted(signature.toStdString()) +
                                                  " вместо " + quoted("u"));
        } else if (unreachable(reply)) {
          notChecked = whyNot(reply, kCallBound);
        } else {
          notChecked = "състоянието на NetworkManager не може да се прочете: " + errorText(reply);
        }
        // NetworkManager could not be asked, or told no state: the routes say what they can.
        answer(Availability{hasDefaultRoute4(readFile("/proc/net/route")) ||
                                hasDefaultRoute6(readFile("/proc/net/ipv6_route")),
                            std::move(notChecked)});
      });
}

void NetworkManagerConnection::dial(const std::string& name,
                                    std::function<void(const Dialled&)> done) {
  if (name.empty()) {
    Dialled refused;
    refused.reason = "не е дадено име на връзка";
    return done(refused);
  }
  (new Dial(*this, name, std::move(done), exchanges_.get()))->start();
}

void NetworkManagerConnection::hangUp(
    std::uint32_t connectionId,
    std::function<void(HangUp outcome, const std::string& reason)> done) {
  const auto found = dialled_.find(connectionId);
  if (found == dialled_.end()) return done(HangUp::nothingToDo, {});
  (new Hang(*this, connectionId, found->second, std::move(done), exchanges_.get()))->start();
}

std::uint32_t NetworkManagerConnection::remember(const std::string& profileUuid) {
  std::erase_if(dialled_, [&](const auto& entry) { return entry.second == profileUuid; });
  do {
    ++lastId_;
  } while (lastId_ == 0 || dialled_.count(lastId_) != 0);
  dialled_[lastId_] = profileUuid;
  return lastId_;
}

void NetworkManagerConnection::forget(std::uint32_t connectionId, const std::string& profileUuid) {
  const auto found = dialled_.find(connectionId);
  if (found != dialled_.end() && found->second == profileUuid) dialled_.erase(found);
}

}  // namespace kemto

#include "connection_linux.moc"
