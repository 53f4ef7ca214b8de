#include "ui/qt/notification_area_qt.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QSystemTrayIcon>

namespace kemto {
namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

}  // namespace

StatusNotifierHosts::StatusNotifierHosts(const QDBusConnection& bus, QObject* parent)
    : QObject(parent),
      bus_(bus),
      watcher_(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange) {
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
            registered_ = reply.isValid() && reply.value().variant().toBool();
          });
}

NotificationArea::NotificationArea() : hosts_(QDBusConnection::sessionBus()) {}

bool NotificationArea::exists() const {
  // Qt's own answer asks the session bus each time when it found a host there at its first look,
  // so a host known here answers first.
  return hosts_.registered() || QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace kemto
