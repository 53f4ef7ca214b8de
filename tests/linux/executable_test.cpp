// The executable's path and folders, the settings folder and the README, against the real system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "linux/lib/desktop_home.h"
#include "linux/lib/temporary_folder.h"
#include "platform/linux/executable_linux.h"

namespace kemto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace test;

::testing::Environment* const kDesktopHome = ::testing::AddGlobalTestEnvironment(new DesktopHome());

// ---------------------------------------------------------------------------------------------
// LinuxExecutable

TEST(LinuxExecutableTest, PathAndFolderAreThoseOfThisProgram) {
  LinuxExecutable executable;
  const fs::path program = fs::canonical(KEMTO_TEST_PROGRAM);
  EXPECT_EQ(executable.path(), program.string());
  EXPECT_EQ(executable.folder(), program.parent_path().string() + "/");
}

TEST(LinuxExecutableTest, TheReadmeIsTheInstalledOneOrTheSourceTreesBesideABuild) {
  const std::string installed = "/usr/share/doc/kemto/README.md";
  const std::string source = "/home/u/src/kemto/README.md";
  struct Case {
    const char* executable;
    std::vector<std::string> there;
    std::string readme;
  } cases[] = {
      {"/usr/bin/kemto", {installed, source}, installed},
      {"/home/u/src/kemto/build/linux/kemto", {installed, source}, source},
      {"/usr/bin/kemto", {source}, source},  // whichever is there
      {"/home/u/bin/kemto", {installed}, installed},
      {"/home/u/bin/kemto", {}, ""},
  };
  for (const Case& c : cases) {
    static const std::vector<std::string>* there = nullptr;
    there = &c.there;
    const auto exists = [](const std::string& file) {
      return std::find(there->begin(), there->end(), file) != there->end();
    };
    EXPECT_EQ(readmeFor(c.executable, installed, source, exists), c.readme) << c.executable;
  }
  // This test program runs from where it was built: the source tree's README, which is there.
  const std::string readme = LinuxExecutable().readme();
  EXPECT_TRUE(readme.ends_with("/README.md")) << readme;
  EXPECT_TRUE(fs::is_regular_file(readme)) << readme;
}

TEST(LinuxExecutableTest, ConfigHomeIsAnAbsoluteXdgConfigHomeElseHomeDotConfig) {
  struct Case {
    const char* xdgConfigHome;
    std::string home;
    std::string configHome;
  };
  const std::vector<Case> cases = {
      {"/xdg/config", "/home/u", "/xdg/config"},         {"/xdg/config/", "/home/u", "/xdg/config"},
      {nullptr, "/home/u", "/home/u/.config"},           {"", "/home/u/", "/home/u/.config"},
      {"relative/config", "/home/u", "/home/u/.config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdgConfigHome != nullptr ? c.xdgConfigHome : "(unset)");
    EXPECT_EQ(configHomeFrom(c.xdgConfigHome, c.home), c.configHome);
  }
}

TEST(LinuxExecutableTest, SettingsStayBesideAProgramUsersCanWriteOutsideTheSystemFolders) {
  struct Case {
    std::string executable;
    bool folderWritable;
    std::string settings;
  };
  const std::string user = "/home/u/.config/kemto/";
  const std::vector<Case> cases = {
      {"/home/u/apps/kemto", true, "/home/u/apps/"},
      {"/home/u/apps/kemto", false, user},
      {"/media/stick/kemto", false, user},
      {"/usr/bin/kemto", true, user},  // root may write there; it is still installed
      {"/usr/local/bin/kemto", true, user},
      {"/bin/kemto", true, user},
      {"/sbin/kemto", true, user},
      {"/lib/kemto/kemto", true, user},
      {"/lib64/kemto/kemto", true, user},
      {"/opt/kemto/kemto", true, user},
      {"/usrdata/kemto", true, "/usrdata/"},
      {"/optical/kemto", true, "/optical/"},
      {"/kemto", true, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable + (c.folderWritable ? " (writable)" : " (not writable)"));
    EXPECT_EQ(settingsFolderFor(c.executable, c.folderWritable, "/home/u/.config"), c.settings);
  }
}

TEST(LinuxExecutableTest, SettingsOfAProgramInAWritableFolderStayThere) {
  const TemporaryFolder temp;
  fs::create_directories(temp / "apps");
  LinuxExecutable executable((temp / "apps/kemto").string(), (temp / "config").string());
  EXPECT_EQ(executable.prepareSettingsFolder().path, (temp / "apps").string() + "/");
  EXPECT_FALSE(fs::exists(temp / "config"));
}

TEST(LinuxExecutableTest, SettingsOfAnInstalledProgramGoToANewUserFolder) {
  const TemporaryFolder temp;
  LinuxExecutable executable("/usr/bin/kemto", (temp / "new/config").string());
  const fs::path settings = temp / "new/config/kemto";
  EXPECT_EQ(executable.prepareSettingsFolder().path, settings.string() + "/");
  EXPECT_TRUE(fs::is_directory(settings));
  for (const fs::path& made : {temp / "new", temp / "new/config", settings}) {
    EXPECT_EQ(modeOf(made), 0700u) << made;
  }
  const SettingsFolder again = executable.prepareSettingsFolder();  // there already: the same
  EXPECT_EQ(again.path, settings.string() + "/");
  EXPECT_EQ(again.problem, "");
}

TEST(LinuxExecutableTest, SettingsOfAProgramInAFolderTheUserCannotWriteGoToTheUserFolder) {
  if (runsAsRoot()) GTEST_SKIP() << "root writes into any folder; needs an ordinary user";
  const TemporaryFolder temp;
  fs::create_directories(temp / "apps");
  const FolderMode readOnly(temp / "apps", fs::perms::owner_read | fs::perms::owner_exec);
  LinuxExecutable executable((temp / "apps/kemto").string(), (temp / "config").string());
  EXPECT_EQ(executable.prepareSettingsFolder().path, (temp / "config/kemto").string() + "/");
  EXPECT_TRUE(fs::is_directory(temp / "config/kemto"));
}

TEST(LinuxExecutableTest, ASettingsFolderThatCannotBeMadeIsNamedWithTheSystemsReason) {
  const TemporaryFolder temp;
  fs::permissions(temp.path(), fs::perms(0755), fs::perm_options::replace);  // others may look
  writeFile(temp / "config", "a file where the configuration folder goes");
  fs::create_directories(temp / "home");
  fs::permissions(temp / "home", fs::perms(0555), fs::perm_options::replace);
  struct Case {
    const char* name;
    fs::path configHome;
    fs::path folder;  // the one that cannot be made
    int error;
    bool ordinaryUser;  // root could make it
  };
  const std::vector<Case> cases = {
      {"a file in the way", temp / "config", temp / "config", EEXIST, false},
      {"a home the user cannot write", temp / "home/.config", temp / "home/.config", EACCES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = [&] {
      LinuxExecutable executable("/usr/bin/kemto", c.configHome.string());
      return executable.prepareSettingsFolder().problem;
    };
    const std::optional<std::string> text =
        c.ordinaryUser && runsAsRoot() ? asNobody(problem) : problem();
    EXPECT_EQ(text,
              "Cannot create folder \"" + c.folder.string() + "\". " + std::strerror(c.error));
  }

  // Once the way is free, the folder is made and there is no problem any more.
  LinuxExecutable executable("/usr/bin/kemto", (temp / "config").string());
  EXPECT_NE(executable.prepareSettingsFolder().problem, "");
  fs::remove(temp / "config");
  const SettingsFolder settings = executable.prepareSettingsFolder();
  EXPECT_EQ(settings.path, (temp / "config/kemto").string() + "/");
  EXPECT_EQ(settings.problem, "");
  EXPECT_TRUE(fs::is_directory(temp / "config/kemto"));
}

}  // namespace
}  // namespace kemto
