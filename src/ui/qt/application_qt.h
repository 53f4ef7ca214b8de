// The toolkit's application object on Qt, and the ways the desktop ends the program.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "platform/linux/unique_fd.h"
#include "ui/qt/window_qt.h"
#include "ui/view.h"

namespace kemto {

class QtApplication final : public Application {
 public:
  // How long the program may take to end once the system has asked; then it ends regardless.
  static constexpr unsigned kSystemEndBoundSeconds = 3;

  QtApplication();
  ~QtApplication() override;

  void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  std::unique_ptr<KemtorView> createMainWindow(TKemtor& kemtor) override;
  // Runs the message loop. SIGTERM, SIGINT and SIGHUP, and the session manager asking to save
  // before a logout, are the system ending the program: the settings are saved and the loop ends,
  // also under an open box. Should the program still run kSystemEndBoundSeconds later (the thread
  // held by a call that does not return), it ends at once with exit status 1, saying so on standard
  // error.
  void run(KemtorView& view) override;

 private:
  TKemtor* kemtor_ = nullptr;
  QtKemtorWindow* window_ = nullptr;
  UniqueFd signalReadEnd_;
  UniqueFd signalWriteEnd_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
};

}  // namespace kemto
