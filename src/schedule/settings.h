// The ten session settings, named after the window controls that hold them.
//
// This is the whole model of the program: the window shows these values, the settings file stores
// them, the schedule and the session actions read them. Switching cbend or cbautostart runs the
// same handling as a click whenever the state changes, whoever switches it (a click or the settings
// file); the owner hears of it through Handlers.
#pragma once

#include <string>

#include "schedule/datetime.h"

namespace kemto {

class SessionSettings {
 public:
  class Handlers {
   public:
    virtual ~Handlers() = default;
    // cbend changed; the enabling rule has been applied already.
    virtual void cbendClick() {}
    // cbautostart changed; the new state is in place, whatever the handling does.
    virtual void cbautostartClick() {}
  };

  // Defaults of a fresh window: both times 00:00:01 on the pickers' day, texts empty, switches off,
  // shut down chosen, end controls disabled.
  SessionSettings();

  void setHandlers(Handlers* handlers) { handlers_ = handlers; }

  DateTime dtstarton = kPickerDay + EncodeTime(0, 0, 1);
  std::string edialupname;
  std::string eexepath;
  std::string eexeoptions;
  bool cbping = false;
  std::string epinghost;
  DateTime dtendon = kPickerDay + EncodeTime(0, 0, 1);

  bool cbend() const { return cbend_; }
  void setCbend(bool on);

  // The radio pair: exactly one of the two is on.
  bool rbdiscon() const { return rbdiscon_; }
  bool rbshutdn() const { return !rbdiscon_; }
  void setRbdiscon(bool on) { rbdiscon_ = on; }
  void setRbshutdn(bool on) { rbdiscon_ = !on; }

  bool cbautostart() const { return cbautostart_; }
  void setCbautostart(bool on);

  // Enabling rule: rbshutdn, rbdiscon and dtendon are enabled exactly when cbend is on. Applied
  // when cbend changes and at the end of every load of the settings file.
  void applyEnablingRule() { endControlsEnabled_ = cbend_; }
  bool endControlsEnabled() const { return endControlsEnabled_; }

  // A picker edit: the new time of day replaces the old one, the day count held stays.
  static DateTime withTimeOfDay(DateTime held, DateTime timeOfDay);

 private:
  bool cbend_ = false;
  bool rbdiscon_ = false;
  bool cbautostart_ = false;
  bool endControlsEnabled_ = false;
  Handlers* handlers_ = nullptr;
};

}  // namespace kemto
