// UTF-8 inside the program, UTF-16 at the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace kemto {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code, without its line end; for a code the system gives no
// text for, "системна грешка N (системата не дава описание)".
std::string systemMessage(unsigned long error);

}  // namespace kemto
