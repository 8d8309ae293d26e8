// Clicks on windows of a dialog that was just shown. Under load a click on
// such a window can be lost (the window is still being placed): these click
// again until the effect shows, instead of trusting one click.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <wx/time.h>
#include <wx/window.h>

#include "testing/gui_harness.h"

namespace varelto::gui_test {

// A step that clicks the window `target` gives (when it shows) every two
// seconds until `done` holds. For clicks that do not open a modal dialog.
inline StepRunner &ClickWindowUntil(StepRunner &steps, const std::string &name, std::function<wxWindow *()> target,
                                    std::function<bool()> done, double timeout = 30)
{
    auto last = std::make_shared<wxLongLong>(0);
    return steps.WaitFor(
        name,
        [target = std::move(target), done = std::move(done), last] {
            if (done()) return true;
            if (wxGetLocalTimeMillis() - *last > 2000) {
                *last = wxGetLocalTimeMillis();
                if (wxWindow *w = target(); w && w->IsShownOnScreen()) Click(ScreenCentre(w));
            }
            return false;
        },
        timeout);
}

// For the action of an OpenModal step: clicks the window until `opened`
// holds once a click has returned (a click that opens a modal dialog
// returns when that dialog has ended, the scenario's later steps having run
// inside it); at most five clicks.
inline void ClickOpening(const std::function<wxWindow *()> &target, const std::function<bool()> &opened)
{
    for (int i = 0; i < 5 && !opened(); ++i) {
        if (wxWindow *w = target(); w && w->IsShownOnScreen()) Click(ScreenCentre(w));
        if (!opened()) Pump(500);
    }
}

}  // namespace varelto::gui_test
