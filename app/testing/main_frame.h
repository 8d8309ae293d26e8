// The program's main window, as the GUI tests reach it.
#pragma once

#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>

#include "frame/ribbon/ribbon_table.h"
#include "frame/vex_frame.h"
#include "shell/vex_app.h"

namespace varelto::gui_test {

// The main window of the program that the harness started.
inline VexFrame &Frame() { return *g_mainFrame; }

// Clicks of a ribbon button as the bar reports them to the window.
inline void PressRibbonButton(RibbonCommand command)
{
    wxRibbonButtonBarEvent event(wxEVT_RIBBONBUTTONBAR_CLICKED, FrameIds().ribbonButton[command]);
    event.SetEventObject(Frame().ribbonBar);
    Frame().ribbonBar->ProcessWindowEvent(event);
}

}  // namespace varelto::gui_test
