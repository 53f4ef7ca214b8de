// The session log's lines, in the window's language.
#pragma once

#include <string>

#include "persist/settingsfile.h"
#include "schedule/datetime.h"
#include "schedule/schedule.h"

namespace kemto::logtext {

// Wraps a name in the low opening and high closing quotation marks that every message here puts
// around names, paths and folders.
inline std::string quoted(const std::string& name) { return "„" + name + "“"; }

// The program.
inline std::string programStarted(const std::string& settingsPath) {
  return "kemto е стартиран, настройки: " + settingsPath;
}
inline std::string programEnded() { return "kemto приключи"; }
// Where a file that a load could not use whole is kept before the first save replaces it.
inline std::string backupNote(const std::string& backup) {
  return "копие на файла ще бъде запазено в " + quoted(backup) + " преди първия запис";
}
// An empty backup means no copy is kept, so the line ends after the error; otherwise "; " and the
// backup note follow it.
inline std::string settingsNotRead(const std::string& error, const std::string& backup = {}) {
  return "Настройките не са прочетени докрай: " + error +
         (backup.empty() ? "" : "; " + backupNote(backup));
}
inline std::string settingsNotUsed(const std::string& path, const UnusedPart& unused,
                                   const std::string& backup) {
  const std::string line = "ред " + std::to_string(unused.line + 1);
  std::string why;
  switch (unused.kind) {
    // In the two cases where nothing is read, unused.line is used as it stands, as the number of
    // lines found rather than an index; exactly 1 takes the singular noun and any other count
    // takes the other form.
    case UnusedPart::Kind::tooFewLines:
      why = "файлът има " + std::to_string(unused.line) +
            (unused.line == 1 ? " ред" : " реда") + " вместо 11 и нищо от него не е прочетено";
      break;
    case UnusedPart::Kind::nulTooEarly:
      why = "до първия байт NUL файлът има " + std::to_string(unused.line) +
            (unused.line == 1 ? " ред" : " реда") + " вместо 11 и нищо от него не е прочетено";
      break;
    case UnusedPart::Kind::nulByte:
      why = line + " съдържа байт NUL и текстът от него нататък не е прочетен";
      break;
    case UnusedPart::Kind::invalidTime:
      why = line + " не е час";
      break;
    case UnusedPart::Kind::flagLine:
      why = line + " не е нито празен, нито „x“ и се чете като изключен";
      break;
    case UnusedPart::Kind::extraText:
      why = "текстът от " + line + " нататък не се използва";
      break;
    // Kind::none leaves why empty, and the returned line still carries the backup note.
    case UnusedPart::Kind::none:
      break;
  }
  return "Настройките в " + quoted(path) + " не са използвани изцяло: " + why + "; " +
         backupNote(backup);
}
// The settings are not kept beside the program.
inline std::string settingsKeptElsewhere(const std::string& path, const std::string& programFolder,
                                         bool notWritable) {
  // notWritable picks the reason: either a program folder that cannot be written to, which is
  // named in the line, or a program installed in a system folder.
  return "Настройките се пазят в " + quoted(path) +
         (notWritable ? ", защото в папката на програмата " + quoted(programFolder) +
                            " не може да се записва"
                      : ", защото програмата е инсталирана в системна папка");
}
inline std::string settingsCopied(const std::string& from, const std::string& to) {
  return "Настройките са прочетени от " + quoted(from) + " и копирани в " + quoted(to) +
         ", където се записват оттук нататък";
}
inline std::string settingsNotCopied(const std::string& from, const std::string& to,
                                     const std::string& reason) {
  return "Настройките се четат от " + quoted(from) + ", но не могат да бъдат копирани в " +
         quoted(to) + ": " + reason;
}
inline std::string settingsNotSaved(const std::string& error) {
  return "Настройките не са записани: " + error;
}
// A plain prefix for any failure text, with no time-of-day part of its own; the log line adds the
// date and time.
inline std::string error(const std::string& text) { return "Грешка: " + text; }

// The start action.
inline std::string alreadyOnLine() { return "Пусков час: има връзка с Интернет, без набиране"; }
// The connection manager could not be asked whether the machine is on line.
inline std::string notChecked(const std::string& reason) {
  return "Пусков час: не може да се провери връзката: " + reason;
}
// Both route variants extend notChecked's text, so the line keeps its start-time prefix and the
// reason, and the decision to dial or not comes after them.
inline std::string notCheckedRouteFound(const std::string& reason) {
  return notChecked(reason) + "; има маршрут по подразбиране, затова без набиране";
}
inline std::string notCheckedDialling(const std::string& reason, const std::string& name) {
  return notChecked(reason) + "; няма маршрут по подразбиране, набиране на " + quoted(name);
}
inline std::string dialling(const std::string& name) {
  return "Пусков час: няма връзка, набиране на " + quoted(name);
}
inline std::string dialled(const std::string& name) {
  return "Връзката " + quoted(name) + " е установена";
}
inline std::string dialFailed(const std::string& name, const std::string& reason) {
  // An empty reason adds nothing, so no dangling colon ends the line; dialFailedLate,
  // notKeptAwakeBy, powerManagerBackRefused and cannotWake use the same test.
  return "Неуспешен опит за набиране на " + quoted(name) + (reason.empty() ? "" : ": " + reason);
}
inline std::string noAnswerWithin(long long seconds) {
  // The seconds are printed as a bare number with the seconds unit, not through duration, so 90
  // stays "90 с".
  return "няма отговор до " + std::to_string(seconds) + " с";
}
// A dial's answer after its bound: the night went on without it.
inline std::string dialledLate(const std::string& name) {
  // Used when the dial answers after its bound; the line says the connection is kept for the end
  // time rather than used for the start.
  return "Връзката " + quoted(name) +
         " се установи след края на изчакването; запомнена е за крайния час";
}
inline std::string dialFailedLate(const std::string& name, const std::string& reason) {
  return "Набирането на " + quoted(name) + " завърши неуспешно след края на изчакването" +
         (reason.empty() ? "" : ": " + reason);
}
inline std::string noProgram() { return "Не е зададена програма за стартиране"; }
inline std::string programLaunched(const std::string& path) {
  return "Стартирана е програмата " + quoted(path);
}
inline std::string programNotLaunched(const std::string& path, const std::string& why) {
  return "Програмата " + quoted(path) + " не е стартирана: " + why;
}
// Fixed short reasons are returned as plain text with no string built; they read as the why part
// of a message such as programNotLaunched.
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
  // since is a time of day, the moment the first lost echo went out; unsent adds a note that the
  // request itself could not be sent.
  return "Ping до " + host + ": няма отговори от " + since +
         (unsent ? " (заявката не може да бъде изпратена)" : "");
}
inline std::string pingBack(const std::string& host) {
  return "Ping до " + host + ": отговорите се възстановиха";
}
inline std::string pingStopped(const std::string& host) { return "Ping до " + host + ": спрян"; }

// A watched time whose moment went by without a look at the clock near it.
// A length of time: "3 с", "5 мин 2 с", "4 ч 30 мин".
inline std::string duration(long long seconds) {
  // A negative length prints as 0 s. Below an hour, the text has whole minutes plus any seconds;
  // from an hour on, it has hours plus any minutes, and seconds are dropped. For example, 302
  // gives "5 мин 2 с", 120 gives "2 мин", and 3605 gives "1 ч" because 3605 / 60 % 60 is 0.
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " с";
  if (seconds < 3600) {
    const long long s = seconds % 60;
    return std::to_string(seconds / 60) + " мин" + (s != 0 ? " " + std::to_string(s) + " с" : "");
  }
  const long long m = seconds / 60 % 60;
  return std::to_string(seconds / 3600) + " ч" + (m != 0 ? " " + std::to_string(m) + " мин" : "");
}
// Two moments of a reason: their times of day, with the dates when a day or more lies between.
inline std::string fromTo(DateTime from, DateTime to, const char* joint) {
  // The gap is tested in both orders because a moved clock can put to before from; under a whole
  // day either way, only the times of day are shown.
  const bool dated = to - from >= 1.0 || from - to >= 1.0;
  const auto text = [&](DateTime x) { return dated ? DateTimeToText(x) : TimeToText(x); };
  return "от " + text(from) + " " + joint + " " + text(to);
}
inline std::string reason(const MissedReason& reason) {
  switch (reason.kind) {
    case MissedReason::Kind::slept:
      return "компютърът спеше " + fromTo(reason.from, reason.to, "до");
    case MissedReason::Kind::clockMoved:
      return "часовникът се премести " + fromTo(reason.from, reason.to, "на");
    case MissedReason::Kind::startRunning:
      return "пусковото действие още не беше завършило";
    case MissedReason::Kind::noLook:
      // noLook breaks out of the switch into the final line, the only branch that uses
      // reason.seconds.
      break;
  }
  return "нямаше поглед към часовника " + duration(reason.seconds);
}
inline std::string missed(const Missed& missed) {
  // The label with the watched time and the reason are built once and shared by every branch
  // below.
  const std::string which =
      (missed.watch == Missed::Watch::start ? "Пусков час " : "Краен час ") +
      TimeToText(missed.watched);
  const std::string why = reason(missed.reason);
  // A watched time that did not exist this night but is made up anyway gets its own line, ahead of
  // any bound and without a lateness figure.
  if (missed.passage.skipped && missed.madeUp()) {
    return which + " не съществува тази нощ (" + why + "): изпълнява се сега";
  }
  const std::string late = duration(static_cast<long long>(missed.passage.lateSeconds));
  // Bound::none falls through to the made-up line at the end; each other bound says why the time
  // was not made up, and the two over-the-limit cases print their limit through duration.
  switch (missed.bound) {
    case Missed::Bound::none:
      break;
    case Missed::Bound::endPassed:
      return which + " не е наваксан (" + late + " закъснение, " + why +
             "): крайният час също е минал, сесията не започва днес";
    case Missed::Bound::tooLateToStart:
      return which + " не е наваксан (" + late + " закъснение, " + why +
             "): над " + duration(static_cast<long long>(kStartMakeUpSeconds)) +
             " закъснение без краен час, сесията не започва през деня";
    case Missed::Bound::tooLateToShutDown:
      return which + ": изключването не е наваксано (" + late + " закъснение, " + why +
             "): над " + duration(static_cast<long long>(kShutdownMakeUpSeconds)) +
             " закъснение, компютърът не се изключва насила";
  }
  return which + " е наваксан с " + late + " закъснение (" + why + ")";
}

// Keeping the computer awake for the night, and waking it.
// What the system's own list of what keeps the computer awake shows.
// `until` is a local date and time: a night skipped or moved names the end in force.
inline std::string awakeReason(DateTime until) {
  // until is printed with its date, because a night's end may fall on the following day.
  return "kemto: нощна сесия до " + DateTimeToText(until);
}
inline std::string keptAwake(DateTime until) {
  return "Компютърът се държи буден до " + DateTimeToText(until);
}
inline std::string keptAwakeBy(const std::string& by) {
  return "Компютърът се държи буден чрез " + by;
}
inline std::string notKeptAwakeBy(const std::string& by, const std::string& failure) {
  return "Компютърът не може да бъде държан буден чрез " + by + (failure.empty() ? "" : ": " + failure);
}
// A power manager that restarts forgets what it held: it is asked again when it is back.
inline std::string powerManagerGone(const std::string& by) {
  return by + " спря: компютърът вече не се държи буден чрез него";
}
inline std::string powerManagerBack(const std::string& by) {
  return by + " е достъпен отново: компютърът пак се държи буден чрез него";
}
inline std::string powerManagerBackRefused(const std::string& by, const std::string& failure) {
  return by + " е достъпен отново, но компютърът не може да бъде държан буден чрез него" +
         (failure.empty() ? "" : ": " + failure);
}
inline std::string mayFallAsleep() { return "Компютърът вече може да заспи"; }
inline std::string cannotWake(const std::string& reason) {
  return "Компютърът не може да бъде събуден за пусковия час" +
         (reason.empty() ? std::string() : ": " + reason);
}

// The end action.
inline std::string hungUp() { return "Краен час: връзката е прекъсната"; }
inline std::string nothingToHangUp() {
  return "Краен час: няма връзка, набрана от kemto, за прекъсване";
}
// Both lengths go through duration: 10 gives "10 с" and 300 gives "5 мин".
inline std::string hangUpFailed(const std::string& reason, long long everySeconds,
                                long long forSeconds) {
  return "Краен час: прекъсването е неуспешно: " + reason + "; нов опит на всеки " +
         duration(everySeconds) + " до " + duration(forSeconds);
}
inline std::string hungUpAtTry(int tries) {
  // tries is printed as a plain count, so the first retry that succeeds reads with its number.
  return "Краен час: връзката е прекъсната при опит " + std::to_string(tries);
}
inline std::string hangUpAbandoned(const std::string& reason, long long afterSeconds) {
  // afterSeconds goes through duration, so a give-up after 300 seconds reads as "5 мин".
  return "Краен час: прекъсването е изоставено след " + duration(afterSeconds) +
         " опити: " + reason;
}
inline std::string shutdownAsked() { return "Краен час: поискано е изключване на компютъра"; }
inline std::string shutdownFailed(const std::string& reason) {
  return "Краен час: изключването е неуспешно: " + reason;
}

}  // namespace kemto::logtext
