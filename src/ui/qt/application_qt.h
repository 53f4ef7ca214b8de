// The toolkit's application object on Qt, and the ways the desktop ends the program.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "platform/linux/unique_fd.h"
#include "ui/qt/window_qt.h"
#include "ui/view.h"

namespace kemto {

class QtApplication final : public Application {
 public:
  // The listening side of the running-instance service, as the message loop watches it.
  struct ForwardRequests {
    // Readable when another start asks this one to come forward; negative when none can ask.
    std::function<int()> descriptor;
    // Answers the request waiting there, running its argument (which brings the window forward)
    // with the asking start's activation token before the answer goes out.
    std::function<void(const std::function<void(const std::string& activationToken)>& comeForward)>
        answer;
  };

  // How long the program may take to end once the system has asked; then it ends regardless.
  static constexpr unsigned kSystemEndBoundSeconds = 3;

  explicit QtApplication(ForwardRequests forwardRequests = {});
  ~QtApplication() override;

  // Shown above every window (the always-on-top main window of another instance too), raised and
  // activated.
  void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  std::unique_ptr<MainWindowView> createMainWindow(MainWindow& mainWindow) override;
  // Runs the message loop. SIGTERM, SIGINT and SIGHUP, and the session manager asking to save
  // before a logout, are the system ending the program: the settings are saved and the loop ends,
  // also under an open box. Should the program still run kSystemEndBoundSeconds later (the thread
  // held by a call that does not return), it ends at once with exit status 1, saying so on standard
  // error. Another start's request to come forward brings the window forward.
  void run(MainWindowView& view) override;

 private:
  ForwardRequests forwardRequests_;
  MainWindow* mainWindow_ = nullptr;
  QtMainWindow* window_ = nullptr;
  UniqueFd signalReadEnd_;
  UniqueFd signalWriteEnd_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
  std::unique_ptr<QSocketNotifier> forwardNotifier_;
};

}  // namespace kemto
