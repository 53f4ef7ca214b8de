#include "ui/qt/notification_area_qt.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace kemto {
namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// The screen number of the display named in DISPLAY (":0.1" is screen 1); the first otherwise.
int screenNumber() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 0;
  const char* colon = std::strrchr(display, ':');
  const char* dot = colon != nullptr ? std::strchr(colon, '.') : nullptr;
  return dot != nullptr ? std::atoi(dot + 1) : 0;
}

template <class Reply>
using ReplyOwner = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyOwner<Reply> ownedReply(Reply* reply) {
  return ReplyOwner<Reply>(reply, &std::free);
}

}  // namespace

StatusNotifierHosts::StatusNotifierHosts(const QDBusConnection& bus, std::function<void()> changed,
                                         QObject* parent)
    : QObject(parent),
      bus_(bus),
      watcher_(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange),
      changed_(std::move(changed)) {
  if (!bus_.isConnected()) return;
  connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          &StatusNotifierHosts::refresh);
  // KDE's watcher also says when a host went; any watcher goes with its name.
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
    bus_.connect(kWatcher, kWatcherPath, kWatcher, QString::fromLatin1(signal), this,
                 SLOT(refresh()));
  }
  refresh();
}

void StatusNotifierHosts::refresh() {
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  get.setArguments({kWatcher, QStringLiteral("IsStatusNotifierHostRegistered")});
  get.setAutoStartService(false);
  const quint64 question = ++asked_;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, question](QDBusPendingCallWatcher* answered) {
            answered->deleteLater();
            if (question != asked_) return;
            const QDBusPendingReply<QDBusVariant> reply = *answered;
            const bool registered = reply.isValid() && reply.value().variant().toBool();
            if (registered == registered_) return;
            registered_ = registered;
            if (changed_) changed_();
          });
}

X11TrayOwner::X11TrayOwner(std::function<void()> changed) : changed_(std::move(changed)) {
  const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                       : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  connection_ = x11->connection();

  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_xfixes_id);
  if (extension == nullptr || !extension->present) return;
  auto version = ownedReply(xcb_xfixes_query_version_reply(
      connection_, xcb_xfixes_query_version(connection_, XCB_XFIXES_MAJOR_VERSION, 0), nullptr));
  if (!version) return;
  firstEvent_ = extension->first_event;

  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber());
  auto atom = ownedReply(xcb_intern_atom_reply(
      connection_,
      xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
      nullptr));
  if (!atom) return;
  selection_ = atom->atom;

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int n = screenNumber(); n > 0 && screens.rem > 1; --n) xcb_screen_next(&screens);
  if (screens.rem == 0) return;
  // Asked for the events first, then for the owner: a change in between is not lost.
  xcb_xfixes_select_selection_input(connection_, screens.data->root, selection_,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  auto owner = ownedReply(xcb_get_selection_owner_reply(
      connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
  if (owner) owner_ = owner->owner;
  QCoreApplication::instance()->installNativeEventFilter(this);
  following_ = true;
}

X11TrayOwner::~X11TrayOwner() {
  if (following_ && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool X11TrayOwner::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != firstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
  const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
  if (notify->selection != selection_) return false;
  // A window or client that goes gives up the selection; a new owner takes it.
  owner_ = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? notify->owner : 0;
  // After the event: Qt's own tray code hears of the same change from the same events.
  if (changed_) QTimer::singleShot(0, qGuiApp, changed_);
  return false;
}

NotificationArea::NotificationArea(std::function<void()> changed)
    : x11_(QGuiApplication::platformName() == QLatin1String("xcb")),
      hosts_(QDBusConnection::sessionBus(), changed),
      trayOwner_(x11_ ? changed : std::function<void()>()) {}

bool NotificationArea::exists() const {
  // A host known here answers first: Qt's own answer asks the session bus each time when it found
  // a host there at its first look.
  if (hosts_.registered()) return true;
  if (trayOwner_.following()) return trayOwner_.owned();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

bool NotificationArea::tellsWhenItGoes() const { return !x11_ || trayOwner_.following(); }

}  // namespace kemto
