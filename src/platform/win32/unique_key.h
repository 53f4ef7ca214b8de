// Owner of an open registry key.
#pragma once

#include <windows.h>

#include "platform/unique_object.h"

namespace kemto {

inline void closeKey(HKEY key) { ::RegCloseKey(key); }

// put() serves the functions that open a key into an HKEY*.
using UniqueKey = UniqueObject<HKEY, closeKey>;

}  // namespace kemto
