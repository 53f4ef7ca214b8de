#include "ui/layout.h"

#include <cstring>

#include "ui/texts.h"

namespace kemto {
namespace {

using K = ControlKind;

constexpr Control kControls[] = {
    {"startTimeLabel", K::label, 8, 5, 58, 13, "пусков час:", -1},
    {"dtstarton", K::timePicker, 8, 24, 81, 21, "00:00:01", 0},
    {"dialupNameLabel", K::label, 96, 5, 123, 13, "използвай dial-up с име:", -1},
    {"edialupname", K::edit, 96, 24, 105, 21, "", 1},
    {"clockFrame", K::bevel, 209, 24, 51, 19, "", -1},
    {"lclock", K::label, 213, 27, 42, 13, "88:88:88", -1},
    {"programLabel", K::label, 8, 48, 107, 13, "стартирай програма:", -1},
    {"eexepath", K::edit, 8, 64, 225, 21, "", 2},
    {"browseButton", K::flatButton, 240, 64, 23, 22, "...", -1, true},
    {"optionsLabel", K::label, 8, 87, 111, 13, "опции на програмата:", -1},
    {"eexeoptions", K::edit, 8, 104, 129, 21, "", 3},
    {"cbping", K::checkBox, 144, 87, 97, 17, "пусни ping до:", 9},
    {"epinghost", K::edit, 144, 104, 121, 21, "", 4},
    {"cbend", K::checkBox, 8, 133, 17, 17, "", 8},
    {"rbdiscon", K::radioButton, 27, 133, 73, 17, "прекъсни", 7},
    {"rbshutdn", K::radioButton, 107, 133, 65, 17, "загаси", 6},
    {"dtendon", K::timePicker, 184, 130, 81, 21, "00:00:01", 5},
    {"cbautostart", K::checkBox, 8, 152, 113, 17, "зареди с windows", 10},
    {"makersLink", K::link, 150, 155, 112, 13, texts::kMakerName, -1},
};

}  // namespace

std::span<const Control> controls() { return kControls; }

const Control* findControl(const char* name) {
  for (const Control& control : kControls) {
    if (std::strcmp(control.name, name) == 0) return &control;
  }
  return nullptr;
}

}  // namespace kemto
