// The program's own texts.
#pragma once

// The version, as the build defines it once for the texts and the package: "1.1a".
#ifndef KEMTO_VERSION
#error "KEMTO_VERSION is defined by the build (CMakeLists.txt)"
#endif

#include "platform/instance.h"

namespace kemto::texts {

inline constexpr const char* kWindowClass = kInstanceName;
inline constexpr const char* kCaption = "kemto " KEMTO_VERSION " от tinkerhouse";
inline constexpr const char* kApplicationTitle = "kemto " KEMTO_VERSION;
// The title until the window has set its own: the program's name.
inline constexpr const char* kDefaultTitle = "kemto";

inline constexpr const char* kAlreadyRunning = "Програмата вече е стартирана!";
inline constexpr const char* kAlreadyRunningCaption = "kemto 1.2 by tinkerhouse";

inline constexpr const char* kDialFailed = "Неуспешен опит за набиране";
inline constexpr const char* kDialFailedCaption = "Error";

inline constexpr const char* kTipTitle = "kemto" KEMTO_VERSION " by tinkerhouse";
inline constexpr const char* kTipStart = "пусков час: ";

inline constexpr const char* kMenuShow = "Покажи";
inline constexpr const char* kMenuExit = "Изход";

// The maker, shown by the link in the window, and the page its click opens: a build setting; when
// it is empty, the README that ships with the program.
inline constexpr const char* kMakerName = "tinkerhouse";
#ifndef KEMTO_MAKER_PAGE
#define KEMTO_MAKER_PAGE ""
#endif
inline constexpr const char* kMakerPage = KEMTO_MAKER_PAGE;

}  // namespace kemto::texts
