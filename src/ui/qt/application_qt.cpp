#include "ui/qt/application_qt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QMessageBox>

namespace kemto {
namespace {

int signalWriteEnd = -1;

extern "C" void onTerminationSignal(int) {
  const char byte = 1;
  const int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(signalWriteEnd, &byte, 1);
  errno = saved;
}

}  // namespace

QtApplication::QtApplication() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe_) != 0) {
    signalPipe_[0] = signalPipe_[1] = -1;
  }
}

QtApplication::~QtApplication() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
  signalNotifier_.reset();
  signalWriteEnd = -1;
  for (int fd : signalPipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void QtApplication::messageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  QMessageBox box(icon == BoxIcon::information ? QMessageBox::Information : QMessageBox::Critical,
                  QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

std::unique_ptr<KemtorView> QtApplication::createMainWindow(TKemtor& kemtor) {
  kemtor_ = &kemtor;
  auto window = std::make_unique<QtKemtorWindow>(kemtor);
  window_ = window.get();
  return window;
}

void QtApplication::run(KemtorView&) {
  if (signalPipe_[0] >= 0) {
    signalWriteEnd = signalPipe_[1];
    signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe_[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this] {
      char bytes[16];
      while (::read(signalPipe_[0], bytes, sizeof bytes) > 0) {
      }
      kemtor_->N1Click();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  }
  QObject::connect(qGuiApp, &QGuiApplication::commitDataRequest, window_,
                   [this](QSessionManager&) { kemtor_->N1Click(); });
  window_->startTicks();
  QGuiApplication::exec();
}

}  // namespace kemto
