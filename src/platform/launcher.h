// Launch service: start a program with its options, open a web address.
#pragma once

#include <string>

namespace kemto {

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Opens `program` as the desktop would ("open"), passing `options` as its parameters and
  // starting it in `folder`. Failures are silent.
  virtual void launch(const std::string& program, const std::string& options,
                      const std::string& folder) = 0;

  // Opens the address in the default browser. Failures are silent.
  virtual void openUrl(const std::string& url) = 0;
};

}  // namespace kemto
