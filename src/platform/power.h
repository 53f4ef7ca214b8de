// Power service: shut the machine down at once.
#pragma once

namespace kemto {

class Power {
 public:
  virtual ~Power() = default;

  // Shuts the machine down now, without restart, closing applications by force. Failures are
  // silent.
  virtual void shutDown() = 0;
};

}  // namespace kemto
