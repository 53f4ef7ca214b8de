// The session log's lines, in the window's language.
#pragma once

#include <string>

namespace kemto::logtext {

inline std::string quoted(const std::string& name) { return "„" + name + "“"; }

// The program.
inline std::string programStarted(const std::string& settingsPath) {
  return "kemto е стартиран, настройки: " + settingsPath;
}
inline std::string programEnded() { return "kemto приключи"; }
inline std::string settingsNotRead(const std::string& error) {
  return "Настройките не са прочетени докрай: " + error;
}
inline std::string settingsNotSaved(const std::string& error) {
  return "Настройките не са записани: " + error;
}
inline std::string error(const std::string& text) { return "Грешка: " + text; }

// The start action.
inline std::string alreadyOnLine() { return "Пусков час: има връзка с Интернет, без набиране"; }
inline std::string dialling(const std::string& name) {
  return "Пусков час: няма връзка, набиране на " + quoted(name);
}
inline std::string dialled(const std::string& name) {
  return "Връзката " + quoted(name) + " е установена";
}
inline std::string dialFailed(const std::string& name, const std::string& reason) {
  return "Неуспешен опит за набиране на " + quoted(name) + (reason.empty() ? "" : ": " + reason);
}
inline std::string noProgram() { return "Не е зададена програма за стартиране"; }
inline std::string programLaunched(const std::string& path) {
  return "Стартирана е програмата " + quoted(path);
}
inline std::string programNotLaunched(const std::string& path, const std::string& why) {
  return "Програмата " + quoted(path) + " не е стартирана: " + why;
}
inline const char* notFound() { return "не е намерена"; }
inline const char* notExecutable() { return "не е изпълним файл"; }
inline const char* noHandler() { return "няма програма, която да я отвори"; }
inline const char* unknownReason() { return "неизвестна причина"; }

// The keep-alive.
inline std::string pingStarted(const std::string& host) { return "Ping до " + host + ": започнат"; }
inline std::string pingFirstReply(const std::string& host) {
  return "Ping до " + host + ": първи отговор";
}
inline std::string pingLost(const std::string& host, const std::string& since, bool unsent) {
  return "Ping до " + host + ": няма отговори от " + since +
         (unsent ? " (заявката не може да бъде изпратена)" : "");
}
inline std::string pingBack(const std::string& host) {
  return "Ping до " + host + ": отговорите се възстановиха";
}
inline std::string pingStopped(const std::string& host) { return "Ping до " + host + ": спрян"; }

// The end action.
inline std::string hungUp() { return "Краен час: връзката е прекъсната"; }
inline std::string nothingToHangUp() {
  return "Краен час: няма връзка, набрана от kemto, за прекъсване";
}
inline std::string hangUpFailed(const std::string& reason) {
  return "Краен час: прекъсването е неуспешно: " + reason;
}
inline std::string shutdownAsked() { return "Краен час: поискано е изключване на компютъра"; }
inline std::string shutdownFailed(const std::string& reason) {
  return "Краен час: изключването е неуспешно: " + reason;
}

}  // namespace kemto::logtext
