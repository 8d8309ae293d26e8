// The project tree's rows and where a row's check box is on screen, for
// tests that check and uncheck layers as a user does.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/dataview.h>
#include <wx/treelist.h>

#include "testing/main_frame.h"
#include "testing/screen_pixels.h"

namespace varelto::gui_test {

// The first row of the main window's project tree whose label starts with
// `prefix`.
inline wxTreeListItem FindRow(const wxString &prefix)
{
    wxTreeListCtrl *tree = Frame().projectTree;
    for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
        if (tree->GetItemText(item, 0).StartsWith(prefix)) return item;
    ADD_FAILURE() << "no row " << prefix;
    return wxTreeListItem();
}

// Screen point of a row's check box. The cell's content is centred, so the
// box is found on the screen: the first pixel of the row's middle line that
// differs from the row's background.
inline wxPoint CheckBoxOf(const wxTreeListItem &item)
{
    wxDataViewCtrl *view = Frame().projectTree->GetDataView();
    const wxDataViewItem dvi(item.GetID());
    const wxRect cell = view->GetItemRect(dvi, view->GetColumn(0));
    const wxPoint origin = view->GetMainWindow()->ClientToScreen(wxPoint(0, 0));
    const int y = origin.y + cell.y + cell.height / 2;
    const ScreenShot shot = ScreenShot::Grab();
    const Rgb background = shot.At(origin.x + cell.x + 1, y);
    for (int x = origin.x + cell.x + 1; x < origin.x + cell.GetRight(); ++x) {
        const Rgb c = shot.At(x, y);
        if (std::abs(c.r - background.r) + std::abs(c.g - background.g) + std::abs(c.b - background.b) > 40)
            return wxPoint(x + view->FromDIP(6), y);
    }
    ADD_FAILURE() << "no check box in the row";
    return origin;
}

}  // namespace varelto::gui_test
