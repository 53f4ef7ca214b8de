#include "ui/tray.h"

#include "platform/utf8.h"
#include "ui/texts.h"

namespace kemto {

TrayData TrayData::filled() {
  TrayData data;
  data.cbSize = 88;
  data.uID = 0;
  data.uFlags = kFlags;
  data.uCallbackMessage = kMessage;
  return data;
}

std::string trayTip(const std::string& startTimeText) {
  const std::string full = std::string(texts::kTipTitle) + "\r" + texts::kTipStart + startTimeText;
  size_t pos = 0;
  for (size_t characters = 0; pos < full.size() && characters < TrayData::kTipCharacters;
       ++characters) {
    nextUtf8(full, pos);
  }
  return full.substr(0, pos);
}

}  // namespace kemto
