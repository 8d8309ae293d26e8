// The Pos Data dialog's file chosen with its "..." button in the GUI tests.
#pragma once

#include <wx/button.h>

#include "testing/click_until.h"
#include "testing/gui_harness.h"
#include "wizard/load_pos_dialog.h"

namespace varelto::gui_test {

// "..." clicked, and again while the click is lost (the dialog still being
// placed under load), as a user would, until the path field holds the file
// that the test's chooser answer gives.
inline StepRunner &ChoosePosFile(StepRunner &steps)
{
    return ClickWindowUntil(
        steps, "chosen",
        []() -> wxWindow * {
            for (wxWindow *w : FindShown<LoadPosDialog>()->GetChildren())
                if (auto *b = dynamic_cast<wxButton *>(w); b && b->GetLabel() == "...") return b;
            return nullptr;
        },
        [] { return !FindShown<LoadPosDialog>()->pathField->GetValue().empty(); });
}

}  // namespace varelto::gui_test
