// The connection service over WinInet's connection check and the system's dialler.
#pragma once

#include <windows.h>

#include "platform/connection.h"

namespace kemto {

class WinInetConnection final : public Connection {
 public:
  // The window that owns whatever the dialler shows; none until set.
  void setOwner(HWND owner) { owner_ = owner; }

  bool available() override;
  // Dials the phonebook entry of that name unattended.
  bool dial(const std::string& name, std::uint32_t& connectionId) override;
  void hangUp(std::uint32_t connectionId) override;

 private:
  HWND owner_ = nullptr;
};

}  // namespace kemto
