// Executable service: where the running program lives.
#pragma once

#include <string>

namespace kemto {

class Executable {
 public:
  virtual ~Executable() = default;

  // Full path of the running executable.
  virtual std::string path() = 0;

  // Its folder, with the trailing path separator.
  virtual std::string folder() = 0;

  // The folder of the settings file, with the trailing separator: the executable's folder, unless
  // the system keeps per-user files elsewhere for programs installed where users cannot write.
  virtual std::string settingsFolder() { return folder(); }

  // The README that ships with the program, as a full path; empty when there is none.
  virtual std::string readme() { return {}; }

  // Why the folder the last settingsFolder() gave cannot hold the settings, in the words of an
  // error box ("Cannot create folder \"...\". reason"); empty when it can.
  virtual std::string settingsFolderProblem() { return {}; }
};

}  // namespace kemto
