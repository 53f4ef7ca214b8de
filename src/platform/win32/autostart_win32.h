// Run-at-logon entry: a value under the user's Run key in the registry.
#pragma once

#include <string>
#include <utility>

#include "platform/autostart.h"

namespace kemto {

// HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows\CurrentVersion\Run
inline constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Each call opens the key (never creates it) and closes it again before it returns. A key that
// cannot be opened holds no entry and takes none.
class RegistryAutostart final : public Autostart {
 public:
  RegistryAutostart() : RegistryAutostart(kRunKey) {}
  // The entries under another key of HKEY_CURRENT_USER.
  explicit RegistryAutostart(std::string subkey) : subkey_(std::move(subkey)) {}

  // A value of that name exists, of any type.
  bool exists(const std::string& name) override;
  // A REG_SZ value: the path as given, without quotes or arguments, with its terminating NUL.
  bool write(const std::string& name, const std::string& executablePath) override;
  void remove(const std::string& name) override;

 private:
  std::string subkey_;
};

}  // namespace kemto
