// The baseline for kemto's measurements: the smallest Qt program of the same kind, a window of
// 272 x 175 with a label that shows the time, refreshed by a one-second timer, and one edit box
// that has the focus (its caret blinks as the caret in kemto's focused edit box does), nothing
// else.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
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
  QLineEdit edit(&window);
  edit.setGeometry(8, 40, 256, 21);
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, &label, [&label] {
    label.setText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
  });
  timer.start(1000);
  label.setText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
  edit.setFocus();
  window.show();
  return app.exec();
}
