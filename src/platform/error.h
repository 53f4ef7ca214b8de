// The one error type that reaches the standard error box.
//
// A platform failure the user must hear about throws kemto::Error carrying the exact text of the
// box. It lives with the platform interfaces because the failures are the platform's.
#pragma once

#include <stdexcept>
#include <string>

namespace kemto {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace kemto
