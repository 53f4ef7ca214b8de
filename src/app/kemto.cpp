#include "app/kemto.h"

#include "persist/autostart.h"
#include "ui/Unit1.h"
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

  TKemtor Kemtor(services);
  const std::unique_ptr<KemtorView> view = application.createMainWindow(Kemtor);
  Kemtor.attach(*view);
  Kemtor.FormCreate(showAtStart);
  if (Kemtor.ShowMainForm()) view->showWindow();
  application.run(*view);
  Kemtor.FormDestroy();
  return 0;
}

}  // namespace kemto
