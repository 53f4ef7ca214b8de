// One instance per user: the main window of class "TKemtor" tells of a running instance.
#pragma once

#include "platform/instance.h"

namespace kemto {

// The window class of the program's main window.
inline constexpr char kMainWindowClass[] = "TKemtor";

class WindowClassInstance final : public RunningInstance {
 public:
  // True while a top-level window of class "TKemtor" exists on this desktop. Claims nothing: the
  // main window, once created, is the claim.
  bool otherExists() override;
};

}  // namespace kemto
