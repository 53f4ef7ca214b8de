#include "platform/win32/connection_win32.h"

#include <wininet.h>

#include <string>

#include "platform/win32/wide.h"

namespace kemto {

bool WinInetConnection::available() {
  return ::InternetCheckConnectionA(nullptr, FLAG_ICC_FORCE_CONNECTION, 0) != FALSE;
}

bool WinInetConnection::dial(const std::string& name, std::uint32_t& connectionId) {
  std::wstring entry = widen(name);
  DWORD_PTR connection = 0;
  if (::InternetDialW(owner_, entry.data(), INTERNET_DIAL_UNATTENDED, &connection, 0) !=
      ERROR_SUCCESS) {
    return false;
  }
  // The system numbers its connections with 32 bits, also where DWORD_PTR is wider.
  connectionId = static_cast<std::uint32_t>(connection);
  return true;
}

void WinInetConnection::hangUp(std::uint32_t connectionId) { ::InternetHangUp(connectionId, 0); }

}  // namespace kemto
