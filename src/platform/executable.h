// Executable service: where the running program lives.
#pragma once

#include <string>

namespace kemto {

// Where the settings go, and whether they can.
struct SettingsFolder {
  // Why the settings are not beside the executable.
  enum class Elsewhere {
    no,               // they are: `path` is the executable's folder
    systemInstalled,  // the program is installed in a system folder, where per-user files never go
    notWritable,      // the executable's folder cannot be written
  };
  // With the trailing separator.
  std::string path;
  // Why the folder cannot hold the settings, in the words of an error box ("Cannot create folder
  // \"...\". reason"); empty when it can.
  std::string problem;
  // When elsewhere, a settings file beside the executable is still read while `path` holds none
  // yet (a program unpacked with its kemto.ini into a folder that is read-only).
  Elsewhere elsewhere = Elsewhere::no;
};

class Executable {
 public:
  virtual ~Executable() = default;

  // Full path of the running executable.
  virtual std::string path() = 0;

  // Its folder, with the trailing path separator.
  virtual std::string folder() = 0;

  // The folder of the settings file: the executable's folder, unless the system keeps per-user
  // files elsewhere for programs installed where users cannot write. Makes the folder where it is
  // missing, and tells in the same answer why it cannot hold the settings. Each call tries again.
  virtual SettingsFolder prepareSettingsFolder() { return {folder(), {}}; }

  // The README that ships with the program, as a full path; empty when there is none.
  virtual std::string readme() { return {}; }
};

}  // namespace kemto
