// kemto on a Linux desktop: the Qt application over the Linux services.
#include <QApplication>
#include <QIcon>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <memory>

#include "app/kemto.h"
#include "platform/linux/autostart_linux.h"
#include "platform/linux/clock_linux.h"
#include "platform/linux/connection_linux.h"
#include "platform/linux/echo_linux.h"
#include "platform/linux/executable_linux.h"
#include "platform/linux/files_linux.h"
#include "platform/linux/instance_linux.h"
#include "platform/linux/launcher_linux.h"
#include "platform/linux/power_linux.h"
#include "ui/qt/application_qt.h"

namespace {
constexpr int kIconSide = 64;
}  // namespace

int main(int argc, char** argv) {
  // Qt takes the startup id out of the environment as the application starts.
  const QByteArray startupId = qgetenv("DESKTOP_STARTUP_ID");
  QApplication qt(argc, argv);
  // kemto's name, as the notification item (its Id and Title) and Qt's windows carry it, and its
  // desktop entry, whose name is the Wayland app id. The main window keeps the X11 class
  // "TKemtor" (the view sets it).
  QCoreApplication::setApplicationName(QStringLiteral("kemto"));
  QGuiApplication::setDesktopFileName(QStringLiteral("kemto"));
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // A launcher on GLib before 2.76 hands a Wayland program its activation token only as its
  // startup id. Qt activates a window with XDG_ACTIVATION_TOKEN (and then drops it), and a second
  // start hands that on to the running kemto.
  if (QGuiApplication::platformName() == QStringLiteral("wayland") && !startupId.isEmpty() &&
      qEnvironmentVariableIsEmpty("XDG_ACTIVATION_TOKEN")) {
    qputenv("XDG_ACTIVATION_TOKEN", startupId);
  }
  qunsetenv("DESKTOP_STARTUP_ID");
  // The icon drawn in kemto.svg, rendered once to kemto.png and kept as that picture's raw 64 x 64
  // pixels of 8-bit red, green, blue and alpha (`convert kemto.png -depth 8 rgba:kemto.rgba`): raw
  // pixels spare the program Qt's SVG module, its image format plugins and the PNG decoder.
  QFile pixels(QStringLiteral(":/kemto.rgba"));
  if (pixels.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = pixels.readAll();
    if (bytes.size() == kIconSide * kIconSide * 4) {
      const QImage icon(reinterpret_cast<const uchar*>(bytes.constData()), kIconSide, kIconSide,
                        kIconSide * 4, QImage::Format_RGBA8888);
      QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    }
  }

  // The clock and the files are shared with the session log, which the ping workers write to.
  auto clock = std::make_shared<kemto::SystemClock>();
  kemto::SystemClockChanges clockChanges;
  auto files = std::make_shared<kemto::PosixFiles>();
  const kemto::Utf8FileText fileText;
  kemto::NetworkManagerConnection connection;
  kemto::DesktopLauncher launcher;
  kemto::LogindPower power;
  kemto::XdgAutostart autostart;
  kemto::LockInstance instance;
  kemto::LinuxExecutable executable;
  kemto::StdThreads threads;
  kemto::Services services{clock,
                           clockChanges,
                           files,
                           fileText,
                           connection,
                           launcher,
                           power,
                           autostart,
                           instance,
                           executable,
                           threads,
                           std::make_shared<kemto::IcmpEcho>()};

  // Another start asks through the instance's socket; the loop answers by bringing the window
  // forward.
  kemto::QtApplication application({[&instance] { return instance.requestDescriptor(); },
                                    [&instance](const auto& comeForward) {
                                      instance.answerRequest(comeForward);
                                    }});
  return kemto::kemtoMain(services, application);
}
