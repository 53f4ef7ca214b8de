// Run-at-logon service: a per-user entry that starts the program when the user logs on.
#pragma once

#include <string>

namespace kemto {

class Autostart {
 public:
  virtual ~Autostart() = default;

  // An entry of that name exists, whatever it holds.
  virtual bool exists(const std::string& name) = 0;

  // Writes the entry so that it starts the executable; false when that is refused.
  virtual bool write(const std::string& name, const std::string& executablePath) = 0;

  // Removes the entry; a missing entry is no error. Failures are silent.
  virtual void remove(const std::string& name) = 0;
};

}  // namespace kemto
