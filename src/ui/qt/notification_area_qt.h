// Whether a notification area is there to hold the tray icon, and word when one comes or goes, so
// that the window hidden there need not ask the desktop again and again.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <cstdint>
#include <functional>

struct xcb_connection_t;

namespace kemto {

// Whether a StatusNotifierItem host is registered with the org.kde.StatusNotifierWatcher on a
// bus. Found out when the watcher comes (and at the start), and again when it says that a host
// came or went; asking reads what is known and sends nothing.
class StatusNotifierHosts final : public QObject {
  Q_OBJECT

 public:
  // `changed` runs when the answer changes.
  StatusNotifierHosts(const QDBusConnection& bus, std::function<void()> changed,
                      QObject* parent = nullptr);

  bool registered() const { return registered_; }

 private slots:
  void refresh();

 private:
  QDBusConnection bus_;
  QDBusServiceWatcher watcher_;
  std::function<void()> changed_;
  bool registered_ = false;
  quint64 asked_ = 0;  // the number of the newest question; older answers are stale
};

// The owner of the X11 system tray's selection (_NET_SYSTEM_TRAY_S<screen>), followed through the
// XFixes extension's selection events: the server tells when a tray takes the selection and when
// its window or client goes.
class X11TrayOwner final : public QAbstractNativeEventFilter {
 public:
  // Follows nothing unless the program runs on X11 and the server has XFixes.
  explicit X11TrayOwner(std::function<void()> changed);
  ~X11TrayOwner() override;
  X11TrayOwner(const X11TrayOwner&) = delete;
  X11TrayOwner& operator=(const X11TrayOwner&) = delete;

  bool following() const { return following_; }
  bool owned() const { return owner_ != 0; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void()> changed_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t selection_ = 0;
  std::uint8_t firstEvent_ = 0;
  std::uint32_t owner_ = 0;
  bool following_ = false;
};

// An X11 system tray or a StatusNotifierItem host on the session bus.
class NotificationArea {
 public:
  // `changed` runs, from the event loop, when one may have come or gone.
  explicit NotificationArea(std::function<void()> changed);
  bool exists() const;
  // Whether `changed` runs when a notification area goes away: always for StatusNotifierItem
  // hosts; on X11 only where the tray's owner is followed.
  bool tellsWhenItGoes() const;

 private:
  bool x11_ = false;
  StatusNotifierHosts hosts_;
  X11TrayOwner trayOwner_;
};

}  // namespace kemto
