#include "ui/tray.h"

#include "platform/utf8.h"
#include "ui/texts.h"

namespace kemto {

std::string trayTip(const std::string& startTimeText) {
  const std::string full = std::string(texts::kTipTitle) + "\r" + texts::kTipStart + startTimeText;
  size_t pos = 0;
  for (size_t characters = 0; pos < full.size() && characters < kTrayTipCharacters; ++characters) {
    nextUtf8(full, pos);
  }
  return full.substr(0, pos);
}

}  // namespace kemto
