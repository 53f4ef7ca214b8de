// Starting programs, and opening documents and web addresses, the way the desktop does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher.h"

namespace kemto {

// Program options split into arguments. The text ends at a NUL byte, as it does for every C
// interface it passes through.
//
// By the shell's quoting rules, without its expansions or operators: nothing when the shell would
// refuse the text (an unclosed quote, a lone trailing '\'). Blank text gives no arguments.
std::optional<std::vector<std::string>> splitByShellRules(const std::string& options);
// By the rules Windows applies to a command line: blanks (space, tab) separate arguments outside
// double quotes; a double quote toggles quoting and is dropped, and inside quotes two of them give
// one literal quote, and a quote left open runs to the end; 2n backslashes before a quote give n
// backslashes, 2n+1 give n and a literal quote; other backslashes and single quotes are plain
// characters. Any text splits.
std::vector<std::string> splitByWindowsRules(const std::string& options);
// By the shell's rules, or by Windows's where the shell refuses the text: options never keep a
// program from starting.
std::vector<std::string> splitOptions(const std::string& options);

class DesktopLauncher final : public Launcher {
 public:
  static constexpr const char* kGioLibrary = "libgio-2.0.so.0";

  // The desktop's default handler is GIO's, loaded from `gioLibrary` when it is first needed, so
  // that a program that never opens a document or an address never loads it.
  explicit DesktopLauncher(std::string gioLibrary = kGioLibrary);
  ~DesktopLauncher() override;
  DesktopLauncher(const DesktopLauncher&) = delete;
  DesktopLauncher& operator=(const DesktopLauncher&) = delete;

  // An executable file, found in `folder` first and then, for a name without '/', along PATH,
  // starts in `folder` in a session of its own, with `options` as its arguments and no shell in
  // between: started once execve succeeded, notExecutable when the system refuses to run the file,
  // failed when the folder cannot be entered. The program is this process's child until this
  // process ends; a thread of its own reaps it when it ends, the caller never waits for it.
  // Anything else (a document, a folder, an address) goes to the desktop's default handler
  // without the options: started when it took it, noHandler when nothing opens it, and
  // notExecutable for a program file without the execute permission that nothing opens either;
  // failed, with the loader's reason, when GIO cannot be loaded. Nothing of that name is notFound.
  Launched launch(const std::string& program, const std::string& options,
                  const std::string& folder) override;

  void openUrl(const std::string& url) override;

  struct Gio;  // the loaded library's entry points

 private:
  const Gio& gio();
  Launched openWithDefaultHandler(const std::string& uri);
  Launched openFile(const std::string& path);

  std::string gioLibrary_;
  std::unique_ptr<Gio> gio_;
};

}  // namespace kemto
