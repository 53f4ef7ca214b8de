// Launch service: start a program with its options, open a web address.
#pragma once

#include <string>

namespace kemto {

class Launcher {
 public:
  struct Launched {
    enum class Outcome {
      started,        // the program runs, or the document was handed to its application
      notFound,       // nothing of that name
      notExecutable,  // a file that cannot be run
      noHandler,      // nothing on the system opens it
      failed,         // anything else; `reason` says what
    };
    Outcome outcome = Outcome::failed;
    std::string reason;  // the system's words, when it gave any
  };

  virtual ~Launcher() = default;

  // Opens `program` as the desktop would ("open"), passing `options` as its parameters and
  // starting it in `folder`. Never asks the user anything.
  virtual Launched launch(const std::string& program, const std::string& options,
                          const std::string& folder) = 0;

  // Opens the address in the default browser, or a document (a full path) with its application.
  // Failures are silent.
  virtual void openUrl(const std::string& url) = 0;
};

}  // namespace kemto
