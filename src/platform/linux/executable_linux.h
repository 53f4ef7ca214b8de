// Where the running program lives, and where its settings go.
#pragma once

#include <string>

#include "platform/executable.h"

namespace kemto {

// The user's configuration folder, without a trailing '/': `xdgConfigHome` when it is an absolute
// path, else `home`/.config. `xdgConfigHome` may be null (unset).
std::string configHomeFrom(const char* xdgConfigHome, const std::string& home);

// The same for this process: XDG_CONFIG_HOME and HOME, or the password database's home folder
// when HOME is unset.
std::string userConfigHome();

// An executable under one of the system's folders is installed there, and its files live with
// each user.
bool isSystemInstalled(const std::string& executablePath);

// The settings folder, with the trailing '/', of an executable at `executablePath`: its own folder
// when the user can write there (`folderWritable`) and it is not installed under the system's
// folders, else `configHome`/kemto/.
std::string settingsFolderFor(const std::string& executablePath, bool folderWritable,
                              const std::string& configHome);

// Why a folder could not be made: the folder (the first on the way that could not be) and the
// system's error number.
struct FolderFailure {
  std::string folder;
  int error = 0;
};

// The README of a program at `executablePath`: `installed` for a program installed under the
// system's folders, else `source` (a program run from where it was built); whichever of them is
// there when the chosen one is not; empty when neither is. `exists` tells whether a file is there.
std::string readmeFor(const std::string& executablePath, const std::string& installed,
                      const std::string& source, bool (*exists)(const std::string&));

// Creates the folder and every missing one above it, the new ones with mode 0700; true when the
// path is a folder afterwards. On failure `failure`, when given, tells why.
bool makeFolders(const std::string& path, FolderFailure* failure = nullptr);

class LinuxExecutable final : public Executable {
 public:
  // This process, with the user's configuration folder.
  LinuxExecutable();
  // An executable at `path` for a user whose configuration folder is `configHome`.
  LinuxExecutable(std::string path, std::string configHome);

  std::string path() override;
  std::string folder() override;
  // Creates the folder in the configuration folder when it is the one; the problem is "Cannot
  // create folder \"<the folder>\". <the system's reason>" when it had to and could not.
  SettingsFolder prepareSettingsFolder() override;
  std::string readme() override;

 private:
  std::string path_;
  std::string configHome_;
};

}  // namespace kemto
