#include "app/kemto.h"

#include "persist/autostart.h"
#include "ui/main_window.h"
#include "ui/texts.h"

namespace kemto {

int kemtoMain(Services& services, Application& application) {
  if (services.instance.otherExists()) {
    // The running one comes to the front first, so that the box comes above it.
    services.instance.bringForward();
    application.messageBox(texts::kAlreadyRunning, texts::kAlreadyRunningCaption,
                           BoxIcon::information);
    return 0;
  }
  const bool showAtStart = !services.autostart.exists(kAutostartName);

  MainWindow mainWindow(services);
  const std::unique_ptr<MainWindowView> view = application.createMainWindow(mainWindow);
  mainWindow.attach(*view);
  mainWindow.create(showAtStart);
  if (mainWindow.windowShownAtStart()) view->showWindow();
  application.run(*view);
  mainWindow.destroy();
  return 0;
}

}  // namespace kemto
