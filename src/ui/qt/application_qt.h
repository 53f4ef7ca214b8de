// The toolkit's application object on Qt, and the ways the desktop ends the program.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "ui/qt/window_qt.h"
#include "ui/view.h"

namespace kemto {

class QtApplication final : public Application {
 public:
  QtApplication();
  ~QtApplication() override;

  void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  std::unique_ptr<KemtorView> createMainWindow(TKemtor& kemtor) override;
  // Runs the message loop. SIGTERM, SIGINT and SIGHUP, and the session manager asking to save
  // before a logout, end it the way "Изход" does, so the settings are written.
  void run(KemtorView& view) override;

 private:
  TKemtor* kemtor_ = nullptr;
  QtKemtorWindow* window_ = nullptr;
  int signalPipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> signalNotifier_;
};

}  // namespace kemto
