// Clicks a window again until its effect shows: under load a click that
// reaches a window still being placed is lost, as a user's would be, and
// the user clicks again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <wx/textctrl.h>
#include <wx/time.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include "testing/gui_harness.h"

namespace varelto::gui_test {

// Clicks the centre of `target()` (when there is one and it is shown) every
// three seconds until `done` holds.
inline StepRunner &ClickWindowUntil(StepRunner &steps, const std::string &name, std::function<wxWindow *()> target,
                                    std::function<bool()> done, double timeout = 30)
{
    auto last = std::make_shared<wxLongLong>(0);
    return steps.WaitFor(
        name,
        [target = std::move(target), done = std::move(done), last] {
            if (done()) return true;
            if (wxGetLocalTimeMillis() - *last > 3000) {
                wxWindow *window = target();
                if (window && window->IsShownOnScreen()) {
                    *last = wxGetLocalTimeMillis();
                    Click(ScreenCentre(window));
                }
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

// Types `text` into the field as a user does (click, select all, type),
// again every three seconds until the field holds it: under load the click
// can land before the field takes the focus.
inline std::function<bool()> TypeInto(std::function<wxTextCtrl *()> field, const wxString &text)
{
    auto last = std::make_shared<wxLongLong>(0);
    return [field, text, last] {
        if (field()->GetValue() == text) return true;
        if (wxGetLocalTimeMillis() - *last > 3000) {
            *last = wxGetLocalTimeMillis();
            Click(ScreenCentre(field()));
            Pump(100);
            wxUIActionSimulator().Char('a', wxMOD_CONTROL);
            TypeKeys(text.utf8_str());
        }
        return false;
    };
}

// Replaces a text field's text by typing, once: a click, select all, the
// keys.
inline void TypeInto(wxTextCtrl *field, const char *text)
{
    Click(ScreenCentre(field));
    field->SelectAll();
    TypeKeys(text);
}

// Clicks OK of the shown dialog of type Dialog.
template <class Dialog>
void ClickOk()
{
    Dialog *d = FindShown<Dialog>();
    ASSERT_NE(d, nullptr);
    Click(ScreenCentre(d->FindWindow(wxID_OK)));
}

// A dialog of type Dialog opened by a click on `target()`, clicked again
// while a click is lost; the later steps run inside its modal loop.
template <class Dialog>
StepRunner &OpenDialogBy(StepRunner &steps, const std::string &name, std::function<wxWindow *()> target)
{
    auto seen = std::make_shared<bool>(false);
    return steps.Do("before " + name, [seen] { *seen = false; })
        .OpenModal(name, [seen, target = std::move(target)] { ClickOpening(target, [seen] { return *seen; }); })
        .WaitFor(name + " shown", [seen] {
            if (FindShown<Dialog>()) *seen = true;
            return *seen;
        });
}

}  // namespace varelto::gui_test
