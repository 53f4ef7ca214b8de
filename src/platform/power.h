// Power service: shut the machine down at once, keep it awake for the night, wake it for the
// night, and hear when it goes to sleep and wakes.
#pragma once

#include <functional>
#include <string>

#include "schedule/datetime.h"

namespace kemto {

class Power {
 public:
  // What became of asking one of the system's power managers to keep the computer awake.
  struct KeptAwake {
    // When this is told: the answer to keepAwake(); the manager gone from its bus (it holds
    // nothing for the program now, and `held` is false); the manager back on its bus, asked
    // again (then `held` and `failure` as for an answer).
    enum class Moment { asked, gone, back };
    std::string by;       // the power manager, as the session log names it
    bool held = false;    // it keeps the computer awake now
    std::string failure;  // otherwise why not, in the system's words
    Moment moment = Moment::asked;
  };

  virtual ~Power() = default;

  // Asks the system to shut the machine down now, without restart, closing applications by force.
  // False, with the system's reason, when the system refused or could not be asked.
  virtual bool shutDown(std::string& reason) = 0;

  // From now on `changed` runs on the GUI thread's loop when the computer is about to sleep
  // (true) and when it has woken (false), never during this call. Where the system cannot tell,
  // it never runs.
  virtual void watchSleep(std::function<void(bool sleeping)> changed) = 0;

  // From now until letSleep(), the computer does not fall asleep on its own; a person can still
  // put it to sleep. `why` is what the system's own list of what keeps it awake shows. Asked again
  // while held, the new why replaces the old. `told` hears, on the GUI thread's loop and never
  // during this call, once for every power manager asked, what became of it, unless letSleep()
  // or a newer keepAwake() comes first. Until then it also hears when a manager leaves its bus
  // (Moment::gone) and when one comes (back) and was asked again, within 5 s (Moment::back): a
  // manager that restarts has forgotten what it held.
  virtual void keepAwake(const std::string& why, std::function<void(const KeptAwake&)> told) = 0;
  // Gives back everything keepAwake took; nothing when nothing is held.
  virtual void letSleep() = 0;

  // Wakes the computer from sleep at that moment of universal time, replacing the moment set
  // before. False, with the reason, where the system does not let this program do so.
  virtual bool wakeAt(DateTime utc, std::string& reason) = 0;
  // No wake set any more; nothing when none is set.
  virtual void cancelWake() = 0;
};

}  // namespace kemto
