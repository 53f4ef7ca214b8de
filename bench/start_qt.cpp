// start_qt: how a bare Qt 6 program starts another at a whole second, the Qt anchor of the start
// benchmark.
//
//   start_qt SECOND PROGRAM [ARGS...]
//
// Arms a precise single-shot QTimer (Qt::PreciseTimer) for SECOND (seconds since the epoch on the
// wall clock), rounded up to the next millisecond, as a Qt program does; a timer that comes before
// the second (the timer runs on the monotonic clock) is armed again for the rest. Then
// QProcess::startDetached starts PROGRAM, and the program ends 400 ms later (as a starter that
// goes on living: an exit at once would compete with the new program for the CPU). Exit status 3
// when SECOND had come before the timer was first armed: such a start measures nothing.
#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::system_clock;

void armFor(Clock::time_point at, const QString& program, const QStringList& arguments) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  if (left.count() > 0) {
    QTimer::singleShot(left, Qt::PreciseTimer, [=] { armFor(at, program, arguments); });
    return;
  }
  const bool started = QProcess::startDetached(program, arguments);
  if (!started) std::fprintf(stderr, "start_qt: %s did not start\n", qPrintable(program));
  QTimer::singleShot(400, [started] { QCoreApplication::exit(started ? 0 : 1); });
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: start_qt SECOND PROGRAM [ARGS...]\n");
    return 2;
  }
  const Clock::time_point at{std::chrono::seconds(std::atoll(argv[1]))};
  if (Clock::now() >= at) {
    std::fprintf(stderr, "start_qt: the second %s had come before the timer was armed\n", argv[1]);
    return 3;
  }
  QStringList arguments;
  for (int i = 3; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const QString program = QString::fromLocal8Bit(argv[2]);
  QTimer::singleShot(0, [=] { armFor(at, program, arguments); });
  return app.exec();
}
