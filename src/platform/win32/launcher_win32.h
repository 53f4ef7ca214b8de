// The launch service over the shell's "open".
#pragma once

#include <windows.h>

#include "platform/launcher.h"

namespace kemto {

class ShellLauncher final : public Launcher {
 public:
  // The window that owns whatever the shell shows; none until set.
  void setOwner(HWND owner) { owner_ = owner; }

  // `options` reach the program as one parameter string, as typed. The shell shows nothing of
  // its own when it fails.
  Launched launch(const std::string& program, const std::string& options,
                  const std::string& folder) override;
  void openUrl(const std::string& url) override;

 private:
  HWND owner_ = nullptr;
};

}  // namespace kemto
