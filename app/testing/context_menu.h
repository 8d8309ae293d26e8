// Context menus as a user chooses from them: a log of each popup menu as it
// opens (its entries and whether each is enabled), keys that choose an
// entry, and the right click, wait and choice as scenario steps.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include "testing/gui_harness.h"

namespace varelto::gui_test {

// The context menus as they open: their entries (no separators) and whether
// each is enabled.
struct MenuLog {
    int opened = 0;
    std::vector<std::pair<wxString, bool>> entries;
};

inline void WatchMenus(wxWindow *window, const std::shared_ptr<MenuLog> &log)
{
    window->Bind(wxEVT_MENU_OPEN, [log](wxMenuEvent &event) {
        if (wxMenu *menu = event.GetMenu(); menu && event.IsPopup()) {
            log->entries.clear();
            // Separators are no entries: the keys pass over them.
            for (wxMenuItem *item : menu->GetMenuItems())
                if (!item->IsSeparator()) log->entries.emplace_back(item->GetItemLabelText(), item->IsEnabled());
            ++log->opened;
        }
        event.Skip();
    });
}

// Keys that choose an entry of the open menu: down to it over the enabled
// entries, then Return.
inline void ChooseEntry(const std::shared_ptr<MenuLog> &log, const wxString &label)
{
    int downs = 0;
    bool found = false;
    for (const auto &[text, enabled] : log->entries) {
        if (!enabled) continue;
        ++downs;
        if (text == label) {
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found) << label << " is not an enabled entry";
    wxUIActionSimulator input;
    for (int i = 0; i < downs; ++i) input.Char(WXK_DOWN);
    input.Char(WXK_RETURN);
}

// Right-clicks `where`, waits for the menu and chooses `label`; the steps
// that follow run inside the menu's command until WaitModalReturned (twice:
// the menu, then the choice).
inline StepRunner &ChooseFromContextMenu(StepRunner &steps, const std::shared_ptr<MenuLog> &log,
                                  const std::function<wxPoint()> &where, const wxString &label)
{
    auto before = std::make_shared<int>(0);
    return steps.Do("before the menu " + label.ToStdString(), [log, before] { *before = log->opened; })
        .OpenModal("right click for " + label.ToStdString(),
                   [log, before, where] {
                       // A menu opened by the click runs the later steps
                       // inside it and returns when chosen; a click lost
                       // under load is given again, at most five times.
                       for (int i = 0; i < 5 && log->opened <= *before; ++i) {
                           RightClick(where());
                           if (log->opened <= *before) Pump(500);
                       }
                   })
        .WaitFor("menu for " + label.ToStdString(), [log, before] { return log->opened > *before; })
        .Pause(200)
        .OpenModal("choose " + label.ToStdString(), [log, label] { ChooseEntry(log, label); });
}

}  // namespace varelto::gui_test
