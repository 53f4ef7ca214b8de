#include "platform/linux/power_linux.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>

namespace kemto {

bool LogindPower::shutDown(std::string& reason) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    reason = bus.lastError().message().toStdString();
    if (reason.empty()) reason = "no system bus";
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
  call << false;  // interactive: no authentication dialog; without the right logind says no
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    reason = reply.errorMessage().toStdString();
    if (reason.empty()) reason = reply.errorName().toStdString();
    return false;
  }
  return true;
}

}  // namespace kemto
