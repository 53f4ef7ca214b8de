// One instance per user: the main window of class "TKemtor" tells of a running instance, and a
// message of the program's own asks it to come forward.
#pragma once

#include "platform/instance.h"

namespace kemto {

// The window class of the program's main window: the instance name.
inline constexpr wchar_t kMainWindowClass[] = L"" KEMTO_INSTANCE_NAME;

// The registered window message that asks the main window to come forward. The window answers it
// with kCameForward once it has; a window that does not know the message answers 0.
inline constexpr wchar_t kBringForwardMessage[] = L"tinkerhouse-kemto-bring-forward";
inline constexpr long kCameForward = 0x4B46;  // "KF"

class WindowClassInstance final : public RunningInstance {
 public:
  // How long bringForward() waits for the other window's answer.
  static constexpr unsigned kAnswerBoundMs = 5000;

  // True while a top-level window of class "TKemtor" exists on this desktop. Claims nothing: the
  // main window, once created, is the claim.
  bool otherExists() override;

  // Lets the window's process take the foreground, sends it kBringForwardMessage and waits at most
  // kAnswerBoundMs for its answer (SMTO_ABORTIFHUNG: a hung window fails at once). False when there
  // is no window, or it gave no answer or another one.
  bool bringForward() override;
};

}  // namespace kemto
