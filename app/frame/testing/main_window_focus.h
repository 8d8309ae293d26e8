// Gives the main window the keyboard focus the way a user does before a
// shortcut: a click on the status view's idle text (the middle of the window
// may hold a link or a page that reacts to a click), then raise and focus.
#pragma once

#include <wx/gdicmn.h>

#include "frame/vex_frame.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"

namespace varelto::gui_test {

inline void FocusMainWindow()
{
    const wxRect status = g_mainFrame->GetStatusView()->GetScreenRect();
    const wxPoint quiet(status.x + 20, status.y + status.height / 2);
    MouseMove(quiet);
    Click(quiet);
    g_mainFrame->Raise();
    g_mainFrame->SetFocus();
}

}  // namespace varelto::gui_test
