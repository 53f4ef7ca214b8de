#include "persist/autostart.h"

#include "platform/error.h"

namespace kemto {

void setAutostart(bool on, Autostart& autostart, const std::string& executablePath) {
  if (!on) {
    autostart.remove(kAutostartName);
    return;
  }
  if (!autostart.write(kAutostartName, executablePath)) {
    throw Error(std::string("Failed to set data for '") + kAutostartName + "'");
  }
}

}  // namespace kemto
