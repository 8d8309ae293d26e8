// The program's main window, as the GUI tests reach it.
#pragma once

#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>

#include "frame/ribbon/ribbon_table.h"
#include "frame/vex_frame.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"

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

// The button bar holding a ribbon command, with its page; null when no bar
// holds it.
inline wxRibbonButtonBar *RibbonBarOf(RibbonCommand command, wxRibbonPage **page)
{
    const int id = FrameIds().ribbonButton[command];
    wxRibbonBar *bar = Frame().ribbonBar;
    for (size_t i = 0; i < bar->GetPageCount(); ++i)
        for (wxWindow *panel : bar->GetPage(static_cast<int>(i))->GetChildren())
            for (wxWindow *inner : panel->GetChildren())
                if (auto *buttons = dynamic_cast<wxRibbonButtonBar *>(inner))
                    if (buttons->GetItemById(id)) {
                        *page = bar->GetPage(static_cast<int>(i));
                        return buttons;
                    }
    return nullptr;
}

// Shows the ribbon page of a command and waits until its button is on the
// screen.
inline StepRunner &ShowRibbonPage(StepRunner &steps, RibbonCommand command)
{
    return steps
        .Do("show the page of the command",
            [command] {
                wxRibbonPage *page = nullptr;
                ASSERT_NE(RibbonBarOf(command, &page), nullptr);
                Frame().ribbonBar->SetActivePage(page);
            })
        .WaitFor("its button on the screen", [command] {
            wxRibbonPage *page = nullptr;
            return RibbonBarOf(command, &page)->IsShownOnScreen();
        });
}

// Clicks a ribbon button with the pointer (a drop-down button opens its
// menu, whose loop runs inside the click).
inline void ClickRibbonButton(RibbonCommand command)
{
    wxRibbonPage *page = nullptr;
    wxRibbonButtonBar *buttons = RibbonBarOf(command, &page);
    const wxRect rect = buttons->GetItemRect(FrameIds().ribbonButton[command]);
    Click(buttons->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 3)));
}

// Gives the main window the keyboard focus the way a user does before a
// shortcut: a click on the status view's idle text (the middle of the window
// may hold a link or a page that reacts to a click), then raise and focus.
inline void FocusMainWindow()
{
    const wxRect status = Frame().GetStatusView()->GetScreenRect();
    const wxPoint quiet(status.x + 20, status.y + status.height / 2);
    MouseMove(quiet);
    Click(quiet);
    Frame().Raise();
    Frame().SetFocus();
}

}  // namespace varelto::gui_test
