#include "session/actions.h"

namespace kemto {

void SessionActions::sessionStart(const SessionSettings& settings) {
  if (!services_.connection.available()) {
    if (!services_.connection.dial(settings.edialupname, connectionId)) window_.dialFailed();
  }
  services_.launcher.launch(settings.eexepath, settings.eexeoptions, services_.executable.folder());
  Tpingtread::start(ping_, services_.threads);
}

void SessionActions::sessionEnd(const SessionSettings& settings) {
  window_.saveSettings();
  if (settings.rbshutdn()) {
    services_.power.shutDown();
  } else {
    services_.connection.hangUp(connectionId);
  }
}

}  // namespace kemto
