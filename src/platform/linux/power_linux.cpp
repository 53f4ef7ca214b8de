#include "platform/linux/power_linux.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

namespace kemto {

void LogindPower::shutDown() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
  call << false;  // interactive: no authentication dialog; without the right logind says no
  bus.call(call, QDBus::Block, kCallTimeoutMs);  // logind's answer changes nothing here
}

}  // namespace kemto
