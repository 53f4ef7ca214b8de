// Paths written with '/' between their names, as Linux writes them: where the name of a path ends
// and its folder begins.
#pragma once

#include <string>

namespace kemto {

// The path up to and with its last '/': the folder's part, onto which another name in the same
// folder is appended. Empty for a bare name. "/home/u/kemto" gives "/home/u/", "/kemto" gives "/".
inline std::string folderPartOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folder that holds what the path names, as a path the system can open: its folder's part,
// or "." (the current folder) for a bare name.
inline std::string folderOf(const std::string& path) {
  std::string folder = folderPartOf(path);
  return folder.empty() ? std::string(".") : folder;
}

// The name after the folder's part: the whole path for a bare name, empty when it ends in '/'.
inline std::string namePartOf(const std::string& path) {
  return path.substr(folderPartOf(path).size());
}

}  // namespace kemto
