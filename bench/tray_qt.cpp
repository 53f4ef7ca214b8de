// The floor of kemto's cost in the tray: the smallest Qt program with a tray icon, which shows the
// icon and does nothing else. What it costs while idle is what Qt and the desktop cost.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("TrayQt"));
  QPixmap square(16, 16);
  square.fill(Qt::darkBlue);
  QSystemTrayIcon icon{QIcon(square)};
  icon.setToolTip(QStringLiteral("tray baseline"));
  icon.show();
  return app.exec();
}
