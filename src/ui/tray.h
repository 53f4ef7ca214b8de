// The icon in the notification area, in the core's words: a click on it, and the tip it shows.
// How a toolkit reports the click and what record it hands the system are the views' own.
#pragma once

#include <cstddef>
#include <string>

namespace kemto {

// A click on the icon: the primary button (the left one, as a rule) or whatever opens the icon's
// menu (the right button, a host's own menu gesture).
enum class TrayClick { primary, context };

// The most characters of the tip: the notification area's smallest tip holds 63.
inline constexpr std::size_t kTrayTipCharacters = 63;

// "kemto1.1a by tinkerhouse", CR, "пусков час: " and the start time as the user's long time format
// shows it; cut at the end to at most kTrayTipCharacters characters.
std::string trayTip(const std::string& startTimeText);

}  // namespace kemto
