// The identifiers the main window's controls and commands carry, known to the window and to
// programs that drive it.
#pragma once

#include "ui/layout.h"

namespace kemto::win32 {

// A control's identifier: this plus the control's id, its index in the layout table.
inline constexpr int kFirstControlId = 1000;
inline constexpr int windowId(ControlId id) { return kFirstControlId + static_cast<int>(id); }

// WM_COMMAND identifiers of the pop-up menu and the accelerators.
inline constexpr int kCommandShow = 201;         // "Покажи" in the tray menu
inline constexpr int kCommandExit = 202;         // "Изход" in the tray menu
inline constexpr int kCommandPickProgram = 203;  // Ctrl+O (the program picker)

// The icon's resource identifier.
inline constexpr int kIconResource = 1;

}  // namespace kemto::win32
