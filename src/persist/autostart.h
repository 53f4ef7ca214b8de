// Starting with the system: the run-at-logon entry "tinkerhouse-kemto".
#pragma once

#include <string>

#include "platform/autostart.h"

namespace kemto {

inline constexpr const char* kAutostartName = "tinkerhouse-kemto";

// on: writes the entry for this executable (kemto::Error "Failed to set data for '...'" when
// refused); off: removes it, silently when it is missing.
void setAutostart(bool on, Autostart& autostart, const std::string& executablePath);

}  // namespace kemto
