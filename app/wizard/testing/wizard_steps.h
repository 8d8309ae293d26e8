// Steps of the wizard's GUI tests: the shown wizard, its page, Next until a
// page shows and the rows of a list (a ribbon button press: testing/main_frame.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <wx/time.h>
#include <wx/treelist.h>

#include "testing/click_until.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "wizard/create_project_dialog.h"

namespace varelto::gui_test {

inline CreateProjectDialogImp *Wizard() { return FindShown<CreateProjectDialogImp>(); }

// The index of the wizard's page on the screen, -1 without a wizard.
inline int PageIndex()
{
    CreateProjectDialogImp *w = Wizard();
    if (!w) return -1;
    for (size_t i = 0; i < w->pages.size(); ++i)
        if (w->GetCurrentPage() == w->pages[i]) return static_cast<int>(i);
    return -1;
}

inline void ClickNext() { Click(ScreenCentre(Wizard()->FindWindow(wxID_FORWARD))); }

// Clicks the wizard's button `id` until `done` holds: a click that reaches a
// window still being placed is lost, as a user's would be, and the user
// clicks again.
inline StepRunner &ClickUntil(StepRunner &steps, const std::string &name, int id, std::function<bool()> done)
{
    return ClickWindowUntil(
        steps, name, [id]() -> wxWindow * { return Wizard() ? Wizard()->FindWindow(id) : nullptr; }, std::move(done),
        30);
}

// Clicks Next until `done` holds.
inline StepRunner &NextUntil(StepRunner &steps, const std::string &name, std::function<bool()> done)
{
    return ClickUntil(steps, name, wxID_FORWARD, std::move(done));
}

// Clicks Cancel until the wizard is gone.
inline StepRunner &CancelWizard(StepRunner &steps)
{
    return ClickUntil(steps, "wizard cancelled", wxID_CANCEL, [] { return Wizard() == nullptr; });
}

// Clicks Next until the wizard shows the page.
inline StepRunner &NextTo(StepRunner &steps, int page)
{
    return NextUntil(steps, "page " + std::to_string(page), [page] { return PageIndex() == page; });
}

inline int Rows(wxTreeListCtrl *list)
{
    int n = 0;
    for (wxTreeListItem item = list->GetFirstItem(); item.IsOk(); item = list->GetNextItem(item)) ++n;
    return n;
}

}  // namespace varelto::gui_test
