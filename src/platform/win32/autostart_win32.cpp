#include "platform/win32/autostart_win32.h"

#include <windows.h>

#include "platform/win32/unique_key.h"
#include "platform/win32/wide.h"

namespace kemto {
namespace {

UniqueKey openKey(const std::string& subkey) {
  UniqueKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, KEY_ALL_ACCESS, key.put()) !=
      ERROR_SUCCESS) {
    return UniqueKey();
  }
  return key;
}

}  // namespace

bool RegistryAutostart::exists(const std::string& name) {
  const UniqueKey key = openKey(subkey_);
  return key && ::RegQueryValueExW(key.get(), widen(name).c_str(), nullptr, nullptr, nullptr,
                                   nullptr) == ERROR_SUCCESS;
}

bool RegistryAutostart::write(const std::string& name, const std::string& executablePath) {
  const UniqueKey key = openKey(subkey_);
  if (!key) return false;
  const std::wstring data = widen(executablePath);
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  if (::RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(data.c_str()), bytes) != ERROR_SUCCESS) {
    return false;
  }
  ::RegFlushKey(key.get());
  return true;
}

void RegistryAutostart::remove(const std::string& name) {
  const UniqueKey key = openKey(subkey_);
  if (key) ::RegDeleteValueW(key.get(), widen(name).c_str());
}

}  // namespace kemto
