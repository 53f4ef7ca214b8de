#include "platform/linux/executable_linux.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/error_linux.h"
#include "platform/path.h"

namespace kemto {
namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

std::string selfPath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string configHomeFrom(const char* xdgConfigHome, const std::string& home) {
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
    return withoutTrailingSlashes(xdgConfigHome);
  }
  return withoutTrailingSlashes(home) + "/.config";
}

std::string userConfigHome() {
  return configHomeFrom(std::getenv("XDG_CONFIG_HOME"), homeFolder());
}

bool isSystemInstalled(const std::string& executablePath) {
  static constexpr std::array<std::string_view, 5> kSystemFolders = {"/usr/", "/bin/", "/sbin/",
                                                                     "/lib", "/opt/"};
  for (const std::string_view folder : kSystemFolders) {
    if (std::string_view(executablePath).starts_with(folder)) return true;
  }
  return false;
}

std::string settingsFolderFor(const std::string& executablePath, bool folderWritable,
                              const std::string& configHome) {
  if (folderWritable && !isSystemInstalled(executablePath)) return folderPartOf(executablePath);
  return withoutTrailingSlashes(configHome) + "/kemto/";
}

bool makeFolders(const std::string& path, FolderFailure* failure) {
  const std::string target = withoutTrailingSlashes(path);
  if (target.empty()) {
    if (failure != nullptr) *failure = {path, ENOENT};
    return false;
  }
  for (size_t slash = target.find('/', 1);; slash = target.find('/', slash + 1)) {
    const std::string folder = target.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      const int error = errno;
      if (!isFolder(folder)) {  // an existing folder is fine, whatever mkdir said
        if (failure != nullptr) *failure = {folder, error};
        return false;
      }
    }
    if (slash == std::string::npos) return true;
  }
}

std::string readmeFor(const std::string& executablePath, const std::string& installed,
                      const std::string& source, bool (*exists)(const std::string&)) {
  const bool isInstalled = isSystemInstalled(executablePath);
  const std::string& first = isInstalled ? installed : source;
  const std::string& second = isInstalled ? source : installed;
  if (exists(first)) return first;
  if (exists(second)) return second;
  return std::string();
}

LinuxExecutable::LinuxExecutable() : LinuxExecutable(selfPath(), userConfigHome()) {}

LinuxExecutable::LinuxExecutable(std::string path, std::string configHome)
    : path_(std::move(path)), configHome_(std::move(configHome)) {}

std::string LinuxExecutable::path() { return path_; }

std::string LinuxExecutable::readme() {
  return readmeFor(path_, KEMTO_INSTALLED_README, KEMTO_SOURCE_README, [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

std::string LinuxExecutable::folder() { return folderPartOf(path_); }

SettingsFolder LinuxExecutable::prepareSettingsFolder() {
  const std::string own = folder();
  const bool writable = !own.empty() && ::access(own.c_str(), W_OK) == 0;
  SettingsFolder settings{settingsFolderFor(path_, writable, configHome_), {}};
  if (settings.path != own) {
    settings.elsewhere = isSystemInstalled(path_) ? SettingsFolder::Elsewhere::systemInstalled
                                                  : SettingsFolder::Elsewhere::notWritable;
  }
  FolderFailure failure;
  if (settings.path != own && !makeFolders(settings.path, &failure)) {
    settings.problem =
        "Cannot create folder \"" + failure.folder + "\". " + systemReason(failure.error);
  }
  return settings;
}

}  // namespace kemto
