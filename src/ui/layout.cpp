#include "ui/layout.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "ui/texts.h"

namespace kemto {
namespace {

using K = ControlKind;
using Id = ControlId;

constexpr Control kControls[] = {
    {Id::startTimeLabel, "startTimeLabel", K::label, 8, 5, 58, 13, "пусков час:", -1},
    {Id::dtstarton, "dtstarton", K::timePicker, 8, 24, 81, 21, "00:00:01", 0},
    {Id::dialupNameLabel, "dialupNameLabel", K::label, 96, 5, 123, 13,
     "използвай dial-up с име:", -1},
    {Id::edialupname, "edialupname", K::edit, 96, 24, 105, 21, "", 1},
    {Id::clockFrame, "clockFrame", K::bevel, 209, 24, 51, 19, "", -1},
    {Id::lclock, "lclock", K::label, 213, 27, 42, 13, "88:88:88", -1},
    {Id::programLabel, "programLabel", K::label, 8, 48, 107, 13, "стартирай програма:", -1},
    {Id::eexepath, "eexepath", K::edit, 8, 64, 225, 21, "", 2},
    {Id::browseButton, "browseButton", K::flatButton, 240, 64, 23, 22, "...", -1, true},
    {Id::optionsLabel, "optionsLabel", K::label, 8, 87, 111, 13, "опции на програмата:", -1},
    {Id::eexeoptions, "eexeoptions", K::edit, 8, 104, 129, 21, "", 3},
    {Id::cbping, "cbping", K::checkBox, 144, 87, 97, 17, "пусни ping до:", 9},
    {Id::epinghost, "epinghost", K::edit, 144, 104, 121, 21, "", 4},
    {Id::cbend, "cbend", K::checkBox, 8, 133, 17, 17, "", 8},
    {Id::rbdiscon, "rbdiscon", K::radioButton, 27, 133, 73, 17, "прекъсни", 7},
    {Id::rbshutdn, "rbshutdn", K::radioButton, 107, 133, 65, 17, "загаси", 6},
    {Id::dtendon, "dtendon", K::timePicker, 184, 130, 81, 21, "00:00:01", 5},
    {Id::cbautostart, "cbautostart", K::checkBox, 8, 152, 113, 17, "зареди с windows", 10},
    {Id::makersLink, "makersLink", K::link, 150, 155, 112, 13, texts::kMakerName, -1},
};

constexpr std::size_t kControlCount = std::size(kControls);
static_assert(kControlCount == static_cast<std::size_t>(Id::makersLink) + 1,
              "one row for each control");

constexpr bool eachAtTheIndexOfItsId() {
  for (std::size_t i = 0; i < kControlCount; ++i) {
    if (static_cast<std::size_t>(kControls[i].id) != i) return false;
  }
  return true;
}
static_assert(eachAtTheIndexOfItsId(), "the table's rows are in the order of their ids");

constexpr std::size_t stopCount() {
  std::size_t count = 0;
  for (const Control& c : kControls) count += c.tabOrder >= 0;
  return count;
}

// The stops by their number; a number out of range or given twice leaves the table unbuildable.
constexpr std::array<Id, stopCount()> stopsInOrder() {
  std::array<Id, stopCount()> order{};
  std::array<bool, stopCount()> taken{};
  for (const Control& c : kControls) {
    if (c.tabOrder < 0) continue;
    const auto stop = static_cast<std::size_t>(c.tabOrder);
    if (stop >= order.size() || taken[stop]) throw "tab stops are numbered 0, 1, ... once each";
    taken[stop] = true;
    order[stop] = c.id;
  }
  return order;
}

constexpr std::array<Id, stopCount()> kTabOrder = stopsInOrder();

}  // namespace

std::span<const Control> controls() { return kControls; }

const Control& controlOf(ControlId id) { return kControls[static_cast<std::size_t>(id)]; }

const Control* findControl(const char* name) {
  for (const Control& control : kControls) {
    if (std::strcmp(control.name, name) == 0) return &control;
  }
  return nullptr;
}

std::span<const ControlId> tabOrder() { return kTabOrder; }

}  // namespace kemto
