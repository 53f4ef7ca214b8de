// Whether a notification area is there to hold the tray icon, asked once a second while the window
// is hidden there, so the answer must cost next to nothing.
#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

namespace kemto {

// Whether a StatusNotifierItem host is registered with the org.kde.StatusNotifierWatcher on a
// bus. Found out when the watcher comes (and at the start), and again when it says that a host
// came or went; asking reads what is known and sends nothing.
class StatusNotifierHosts final : public QObject {
  Q_OBJECT

 public:
  explicit StatusNotifierHosts(const QDBusConnection& bus, QObject* parent = nullptr);

  bool registered() const { return registered_; }

 private slots:
  void refresh();

 private:
  QDBusConnection bus_;
  QDBusServiceWatcher watcher_;
  bool registered_ = false;
  quint64 asked_ = 0;  // the number of the newest question; older answers are stale
};

// An X11 system tray (Qt follows the tray's manager window, and asking it costs no round trip to
// the X server) or a StatusNotifierItem host on the session bus.
class NotificationArea {
 public:
  NotificationArea();
  bool exists() const;

 private:
  StatusNotifierHosts hosts_;
};

}  // namespace kemto
