/*
 * Checks SessionSettings on its own. A fresh object has fixed defaults. setCbend and
 * setCbautostart call the installed Handlers only when the value really changes, and the two
 * radio-button setters clear each other. withTimeOfDay keeps the whole-day part of the held value
 * and takes only the time of day from the picked one.
 */
#include "schedule/settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace kemto {
namespace {

// Each call is recorded together with state read back through settings at that moment. This shows
// the setter had already stored its value and applied the enabling rule before it called out.
// settings must be set before any setter can reach these methods.
struct RecordingHandlers : SessionSettings::Handlers {
  std::vector<std::string> calls;
  const SessionSettings* settings = nullptr;
  void cbendClick() override {
    calls.push_back(std::string("cbend ") +
                    (settings->endControlsEnabled() ? "enabled" : "disabled"));
  }
  void cbautostartClick() override {
    calls.push_back(std::string("cbautostart ") + (settings->cbautostart() ? "on" : "off"));
  }
};

TEST(SessionSettings, DefaultsOfAFreshWindow) {
  SessionSettings s;
  EXPECT_EQ(s.dtstarton, 37848.0 + EncodeTime(0, 0, 1));
  EXPECT_EQ(s.dtendon, 37848.0 + EncodeTime(0, 0, 1));
  EXPECT_EQ(TimeToText(s.dtstarton), "00:00:01");
  EXPECT_TRUE(s.edialupname.empty() && s.eexepath.empty() && s.eexeoptions.empty() &&
              s.epinghost.empty());
  EXPECT_FALSE(s.cbping || s.cbend() || s.cbautostart() || s.rbdiscon());
  EXPECT_TRUE(s.rbshutdn());
  EXPECT_FALSE(s.endControlsEnabled());
}

// With rbdiscon and dtendon set first, the test can check that turning cbend off disables those
// controls without clearing them.
TEST(SessionSettings, SwitchingCbendRunsItsHandlingWithTheEnablingRuleApplied) {
  SessionSettings s;
  RecordingHandlers h;
  h.settings = &s;
  s.setHandlers(&h);
  s.setRbdiscon(true);
  s.dtendon = EncodeTime(6, 0, 0);

  s.setCbend(true);
  s.setCbend(true);  // no change, no handling
  s.setCbend(false);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"cbend enabled", "cbend disabled"}));
  // Disabled controls keep their values.
  EXPECT_TRUE(s.rbdiscon());
  EXPECT_EQ(s.dtendon, EncodeTime(6, 0, 0));
}

TEST(SessionSettings, SwitchingCbautostartRunsItsHandlingOnChangeOnly) {
  SessionSettings s;
  RecordingHandlers h;
  h.settings = &s;
  s.setHandlers(&h);
  s.setCbautostart(false);
  s.setCbautostart(true);
  s.setCbautostart(true);
  s.setCbautostart(false);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"cbautostart on", "cbautostart off"}));
}

TEST(SessionSettings, RadioButtonsExcludeEachOther) {
  SessionSettings s;
  s.setRbdiscon(true);
  EXPECT_TRUE(s.rbdiscon());
  EXPECT_FALSE(s.rbshutdn());
  s.setRbshutdn(true);
  EXPECT_TRUE(s.rbshutdn());
  EXPECT_FALSE(s.rbdiscon());
}

TEST(SessionSettings, APickerEditKeepsTheDayHeld) {
  const DateTime picked = 46372.0 + EncodeTime(2, 0, 0);
  // The held value's whole part survives: 37848 stays 37848, and a held value with whole part 0
  // stays at day 0. The picked value's 46372 is dropped.
  EXPECT_NEAR(SessionSettings::withTimeOfDay(37848.0 + EncodeTime(0, 0, 1), picked),
              37848.0 + EncodeTime(2, 0, 0), 1e-9);
  EXPECT_NEAR(SessionSettings::withTimeOfDay(EncodeTime(5, 0, 0), picked), EncodeTime(2, 0, 0),
              1e-9);
}

}  // namespace
}  // namespace kemto
