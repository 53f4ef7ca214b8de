// Starting programs, and opening documents and web addresses, the way the desktop does.
#pragma once

#include <string>
#include <vector>

#include "platform/launcher.h"

namespace kemto {

// Splits program options into arguments by the shell's quoting rules, without its expansions or
// operators: false when they do not parse (an unclosed quote, a lone trailing '\', a NUL byte).
// Empty options give no arguments.
bool splitOptions(const std::string& options, std::vector<std::string>& arguments);

class DesktopLauncher final : public Launcher {
 public:
  // An executable file, found in `folder` first and then, for a name without '/', along PATH,
  // starts in `folder` in a session of its own, with `options` as its arguments and no shell in
  // between: started once the program's own code runs, notExecutable when the system refuses to
  // run the file; failed when the options do not split. Anything else (a document, a folder, an
  // address) goes to the desktop's default handler without the options: started when it took it,
  // noHandler when nothing opens it, and notExecutable for a program file without the execute
  // permission that nothing opens either. Nothing of that name is notFound.
  Launched launch(const std::string& program, const std::string& options,
                  const std::string& folder) override;

  void openUrl(const std::string& url) override;
};

}  // namespace kemto
