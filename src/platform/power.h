// Power service: shut the machine down at once.
#pragma once

#include <string>

namespace kemto {

class Power {
 public:
  virtual ~Power() = default;

  // Asks the system to shut the machine down now, without restart, closing applications by force.
  // False, with the system's reason, when the system refused or could not be asked.
  virtual bool shutDown(std::string& reason) = 0;
};

}  // namespace kemto
