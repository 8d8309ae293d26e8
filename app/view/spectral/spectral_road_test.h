// The spectral view's road as steps of a GUI test's scenario, for a program
// that has a copy of block-small's orthophoto project open.
#pragma once

#include <memory>
#include <string>

#include "testing/context_menu.h"
#include "testing/gui_harness.h"

namespace varelto::gui_test {

// From the 3D view as it is into the spectral view and out again; the two
// bands come from the orthophoto of the project `bands` (red its channel 0,
// gre its channel 1). `menus` watches the 3D view's context menus.
void AddSpectralRoad(StepRunner &steps, DialogAnswers &answers, const std::shared_ptr<MenuLog> &menus,
                     const std::string &bands);

}  // namespace varelto::gui_test
