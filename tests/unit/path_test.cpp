#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>

namespace kemto {
namespace {

TEST(Path, SplitsAtTheLastSlashIntoFolderAndName) {
  struct Case {
    std::string path;
    std::string folderPart;  // what a name of the same folder is appended to
    std::string folder;      // what the system opens
    std::string name;
  };
  const Case cases[] = {
      {"/home/u/apps/kemto", "/home/u/apps/", "/home/u/apps/", "kemto"},
      {"/kemto", "/", "/", "kemto"},  // a file in the root: the root, never ""
      {"/", "/", "/", ""},
      {"kemto", "", ".", "kemto"},  // a bare name: nothing to append to, the current folder
      {"", "", ".", ""},
      {"apps/kemto", "apps/", "apps/", "kemto"},
      {"./kemto", "./", "./", "kemto"},
      {"/home/u/apps/", "/home/u/apps/", "/home/u/apps/", ""},  // a trailing slash: no name
      {"/home//u", "/home//", "/home//", "u"},                  // doubled slashes stay
      {"/run/user/1000/TKemtor.socket", "/run/user/1000/", "/run/user/1000/", "TKemtor.socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.path + '"');
    EXPECT_EQ(folderPartOf(c.path), c.folderPart);
    EXPECT_EQ(folderOf(c.path), c.folder);
    EXPECT_EQ(namePartOf(c.path), c.name);
    EXPECT_EQ(folderPartOf(c.path) + namePartOf(c.path), c.path) << "the two parts are the path";
  }
}

}  // namespace
}  // namespace kemto
