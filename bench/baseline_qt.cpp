// The baseline for kemto's measurements: the smallest Qt program of the same kind, a window of
// 272 x 175 whose label shows the time, refreshed by a one-second timer, and nothing else.
#include <QApplication>
#include <QLabel>
#include <QTime>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("BaselineQt"));
  QWidget window;
  window.setWindowTitle(QStringLiteral("baseline"));
  window.resize(272, 175);
  QLabel label(&window);
  label.setGeometry(8, 8, 256, 24);
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, &label, [&label] {
    label.setText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
  });
  timer.start(1000);
  label.setText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
  window.show();
  return app.exec();
}
