#include "ui/qt/application_qt.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QMessageBox>
#include <cerrno>

namespace kemto {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the signal handlers, read by the message loop.
int signalWriteEnd = -1;
volatile sig_atomic_t endAsked = 0;

// Arms the bound on the program's end, once.
void boundTheEnd() {
  if (endAsked) return;
  endAsked = 1;
  ::alarm(QtApplication::kSystemEndBoundSeconds);
}

extern "C" void onEndSignal(int) {
  const int saved = errno;
  boundTheEnd();
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalWriteEnd, &byte, 1);
  errno = saved;
}

extern "C" void onEndOverdue(int) {
  static const char kOverdue[] = "kemto: the program did not end in time; it ends now\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kOverdue, sizeof kOverdue - 1);
  ::_exit(1);
}

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

QtApplication::QtApplication(ForwardRequests forwardRequests)
    : forwardRequests_(std::move(forwardRequests)) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0) {
    signalReadEnd_.reset(ends[0]);
    signalWriteEnd_.reset(ends[1]);
  }
}

QtApplication::~QtApplication() {
  for (int signal : kEndSignals) ::signal(signal, SIG_DFL);
  signalNotifier_.reset();
  forwardNotifier_.reset();
  signalWriteEnd = -1;
}

void QtApplication::messageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  QMessageBox box(icon == BoxIcon::information ? QMessageBox::Information : QMessageBox::Critical,
                  QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
}

std::unique_ptr<MainWindowView> QtApplication::createMainWindow(MainWindow& mainWindow) {
  mainWindow_ = &mainWindow;
  auto window = std::make_unique<QtMainWindow>(mainWindow);
  window_ = window.get();
  return window;
}

void QtApplication::run(MainWindowView&) {
  handle(SIGALRM, onEndOverdue);
  if (signalReadEnd_) {
    signalWriteEnd = signalWriteEnd_.get();
    signalNotifier_ =
        std::make_unique<QSocketNotifier>(signalReadEnd_.get(), QSocketNotifier::Read);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this] {
      char bytes[16];
      while (::read(signalReadEnd_.get(), bytes, sizeof bytes) > 0) {
      }
      mainWindow_->systemEnd();
    });
    for (int signal : kEndSignals) handle(signal, onEndSignal);
  }
  QObject::connect(qGuiApp, &QGuiApplication::commitDataRequest, window_, [this](QSessionManager&) {
    boundTheEnd();
    mainWindow_->systemEnd();
  });
  if (forwardRequests_.descriptor && forwardRequests_.answer) {
    if (const int fd = forwardRequests_.descriptor(); fd >= 0) {
      forwardNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
      QObject::connect(forwardNotifier_.get(), &QSocketNotifier::activated, [this] {
        forwardRequests_.answer([this](const std::string& activationToken) {
          // On Wayland the window may come to the front only with the token of the start that
          // asked for it, which Qt takes from the environment when it next activates a window.
          if (!activationToken.empty()) {
            qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(activationToken));
          }
          mainWindow_->broughtForward();
        });
      });
    }
  }
  QGuiApplication::exec();
}

}  // namespace kemto
