// The XDG autostart entry against the real system: entries written in a temporary configuration
// folder, read back with GLib and started through GIO as a desktop starts them.
#include "persist/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/lib/argv_recorder.h"
#include "linux/lib/desktop_home.h"
#include "linux/lib/read_file.h"
#include "linux/lib/temporary_folder.h"
#include "platform/linux/autostart_linux.h"

namespace kemto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace test;

::testing::Environment* const kDesktopHome =
    ::testing::AddGlobalTestEnvironment(new DesktopHome(desktopExecValue(kRecorder)));

// ---------------------------------------------------------------------------------------------
// XdgAutostart

struct DesktopEntry {
  std::vector<std::string> groups;
  std::string type;
  std::string name;
  std::string exec;  // with the key file's escapes undone
  bool autostartEnabled = false;
};

struct KeyFileDeleter {
  void operator()(GKeyFile* keys) const { g_key_file_unref(keys); }
};

std::optional<DesktopEntry> readDesktopEntry(const fs::path& file) {
  const std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  DesktopEntry entry;
  gsize count = 0;
  gchar** groups = g_key_file_get_groups(keys.get(), &count);
  entry.groups.assign(groups, groups + count);
  g_strfreev(groups);
  const auto text = [&](const char* key) {
    gchar* value = g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string result = value != nullptr ? value : "(missing)";
    g_free(value);
    return result;
  };
  entry.type = text(G_KEY_FILE_DESKTOP_KEY_TYPE);
  entry.name = text(G_KEY_FILE_DESKTOP_KEY_NAME);
  entry.exec = text(G_KEY_FILE_DESKTOP_KEY_EXEC);
  entry.autostartEnabled = g_key_file_get_boolean(keys.get(), G_KEY_FILE_DESKTOP_GROUP,
                                                  "X-GNOME-Autostart-enabled", nullptr);
  return entry;
}

// The words of an Exec value as a desktop's launcher reads them, through GLib: the field code
// "%%" becomes '%', then the shell's quoting rules, which inside double quotes are the Exec rules.
std::optional<std::vector<std::string>> execWords(const std::string& exec) {
  std::string expanded;
  for (size_t i = 0; i < exec.size(); ++i) {
    expanded += exec[i];
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
  }
  int argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::vector<std::string> words(argv, argv + argc);
  g_strfreev(argv);
  return words;
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  fs::path entryFile() const {
    return configHome_ / "autostart" / (std::string(kAutostartName) + ".desktop");
  }

  TemporaryFolder temp_;
  const fs::path configHome_ = temp_ / "config";
  XdgAutostart autostart_{configHome_.string()};
};

TEST_F(XdgAutostartTest, WritesAnEntryThatNamesTheExecutable) {
  const std::vector<std::string> paths = {
      "/usr/bin/kemto",
      "/home/user/My Programs/kemto",
      "/opt/100% sure/%f %u %%/kemto%",
      "/tmp/it's \"quoted\"/kemto",
      "/tmp/$HOME/`id`/$(id)/kemto",
      "/tmp/back\\slash\\\\/kemto\\",
      "/tmp/tab\there/new\nline/cr\rhere/kemto",
      " /leading and trailing space/kemto ",
      "/tmp/Моите програми/kemto",
      "/tmp/x\n[Other Group]\nExec=/bin/false/kemto",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(autostart_.write(kAutostartName, path));
    EXPECT_TRUE(autostart_.exists(kAutostartName));
    const std::optional<DesktopEntry> entry = readDesktopEntry(entryFile());
    ASSERT_TRUE(entry) << "not a key file:\n" << readFile(entryFile());
    EXPECT_EQ(entry->groups, std::vector<std::string>{"Desktop Entry"});
    EXPECT_EQ(entry->type, "Application");
    EXPECT_EQ(entry->name, "kemto");
    EXPECT_TRUE(entry->autostartEnabled);
    std::string program;
    EXPECT_TRUE(desktopExecProgram(entry->exec, program)) << entry->exec;
    EXPECT_EQ(program, path);
    EXPECT_EQ(execWords(entry->exec), std::vector<std::string>{path}) << entry->exec;
  }
  EXPECT_EQ(modeOf(configHome_), 0700u);
  EXPECT_EQ(modeOf(configHome_ / "autostart"), 0700u);
}

TEST_F(XdgAutostartTest, TheEntryStartsTheProgramThroughGio) {
  // GIO loads no entry whose program's path holds '%': it looks for the program before it reads
  // "%%", so this path has every other awkward character.
  const fs::path program = temp_ / "it's a \"folder\" with $HOME `id` \\ and spaces" / "kemto rec";
  copyRecorder(program);
  ASSERT_TRUE(autostart_.write(kAutostartName, program.string()));
  takeRecords();
  Reaper reaper;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entryFile().c_str());
  ASSERT_NE(info, nullptr) << readFile(entryFile());
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr);
  g_object_unref(info);
  ASSERT_TRUE(launched);
  ASSERT_TRUE(reaper.waitForAll());
  const std::vector<Record> records = takeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].exe, program.string());
  EXPECT_EQ(records[0].argv, std::vector<std::string>{program.string()});
}

TEST_F(XdgAutostartTest, ReplacesAnOlderEntryAndLeavesNothingElse) {
  ASSERT_TRUE(autostart_.write(kAutostartName, "/old/place/kemto"));
  ASSERT_TRUE(autostart_.write(kAutostartName, "/new/place/kemto"));
  std::string program;
  ASSERT_TRUE(desktopExecProgram(readDesktopEntry(entryFile()).value().exec, program));
  EXPECT_EQ(program, "/new/place/kemto");
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(configHome_ / "autostart")) {
    files.push_back(entry.path());
  }
  EXPECT_EQ(files, std::vector<fs::path>{entryFile()});
}

TEST_F(XdgAutostartTest, ExistsForAnyFileOfThatName) {
  EXPECT_FALSE(autostart_.exists(kAutostartName));
  fs::create_directories(configHome_ / "autostart");
  writeFile(configHome_ / "autostart/other-program.desktop", "[Desktop Entry]\n");
  writeFile(configHome_ / "autostart" / kAutostartName, "no .desktop ending\n");
  EXPECT_FALSE(autostart_.exists(kAutostartName));
  for (const std::string& content : std::vector<std::string>{
           "", "not a key file \xff\xfe \0 at all"s,
           "[Desktop Entry]\nType=Application\nExec=/elsewhere\nHidden=true\n"}) {
    writeFile(entryFile(), content);
    EXPECT_TRUE(autostart_.exists(kAutostartName));
  }
}

TEST_F(XdgAutostartTest, RemoveDeletesTheEntryAndAMissingOneIsNoError) {
  ASSERT_TRUE(autostart_.write(kAutostartName, "/usr/bin/kemto"));
  writeFile(configHome_ / "autostart/other-program.desktop", "[Desktop Entry]\n");
  autostart_.remove(kAutostartName);
  EXPECT_FALSE(autostart_.exists(kAutostartName));
  EXPECT_FALSE(fs::exists(entryFile()));
  EXPECT_TRUE(fs::exists(configHome_ / "autostart/other-program.desktop"));
  autostart_.remove(kAutostartName);  // missing: nothing happens

  writeFile(entryFile(), "written by hand");
  autostart_.remove(kAutostartName);
  EXPECT_FALSE(fs::exists(entryFile()));

  XdgAutostart nowhere((temp_ / "no such folder").string());
  nowhere.remove(kAutostartName);
  EXPECT_FALSE(fs::exists(temp_ / "no such folder"));
}

TEST_F(XdgAutostartTest, WriteFailsWhenTheFolderCannotBeMade) {
  writeFile(temp_ / "plain file", "in the way\n");
  fs::create_directories(temp_ / "config-with-file");
  writeFile(temp_ / "config-with-file/autostart", "in the way\n");
  for (const fs::path& configHome : {temp_ / "plain file", temp_ / "config-with-file"}) {
    SCOPED_TRACE(configHome.string());
    XdgAutostart blocked(configHome.string());
    EXPECT_FALSE(blocked.write(kAutostartName, "/usr/bin/kemto"));
    EXPECT_FALSE(blocked.exists(kAutostartName));
  }
}

TEST_F(XdgAutostartTest, WriteFailsInAFolderTheUserCannotWrite) {
  if (runsAsRoot()) GTEST_SKIP() << "root writes into any folder; needs an ordinary user";
  fs::create_directories(configHome_ / "autostart");
  const FolderMode readOnly(configHome_ / "autostart",
                            fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(autostart_.write(kAutostartName, "/usr/bin/kemto"));
  EXPECT_FALSE(autostart_.exists(kAutostartName));
}

TEST_F(XdgAutostartTest, RefusesAPathThatCannotStandInAnEntry) {
  for (const std::string& path :
       std::vector<std::string>{"", "/tmp/\xff\xfe/kemto", "/tmp/a\0b/kemto"s}) {
    EXPECT_FALSE(autostart_.write(kAutostartName, path));
    EXPECT_FALSE(autostart_.exists(kAutostartName));
  }
}

TEST_F(XdgAutostartTest, TheUsersFolderFollowsXdgConfigHomeOrHome) {
  EnvironmentVariable xdgConfigHome("XDG_CONFIG_HOME");
  EnvironmentVariable home("HOME");
  home.set((temp_ / "home").string());
  const std::string entryName = std::string(kAutostartName) + ".desktop";

  xdgConfigHome.set((temp_ / "xdg").string());
  EXPECT_TRUE(XdgAutostart().write(kAutostartName, "/usr/bin/kemto"));
  EXPECT_TRUE(fs::exists(temp_ / "xdg/autostart" / entryName));

  for (const bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "unset" : "relative");
    if (unset) {
      xdgConfigHome.unset();
    } else {
      xdgConfigHome.set("relative/config");
    }
    XdgAutostart autostart;
    fs::remove_all(temp_ / "home");
    EXPECT_TRUE(autostart.write(kAutostartName, "/usr/bin/kemto"));
    EXPECT_TRUE(fs::exists(temp_ / "home/.config/autostart" / entryName));
    EXPECT_TRUE(autostart.exists(kAutostartName));
    EXPECT_FALSE(fs::exists("relative"));
  }
}

}  // namespace
}  // namespace kemto
