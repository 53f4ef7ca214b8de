// The system's words for an error number.
#pragma once

#include <cstring>
#include <string>

namespace kemto {

// What strerror says of `error`, in the same words, but safe from any thread, which strerror is
// not: the ping workers write the session log through the file service, whose failures it names
// while the GUI thread may name others. (GNU strerror_r returns the text, in `buffer` or in a
// string of its own.)
inline std::string systemReason(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace kemto
