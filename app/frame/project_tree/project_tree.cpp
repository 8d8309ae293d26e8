// The project tree of the main window: its building, refreshing, check
// handling and hover help, and the view and engine resets.
#include <algorithm>

#include <wx/dataview.h>
#include <wx/imaglist.h>

#include "frame/project_tree/tree_icons.h"
#include "frame/project_tree/tree_renderers.h"
#include "frame/project_tree/tree_rows.h"
#include "frame/vex_frame.h"
#include "view/palette/model_tool_panel.h"
#include "frame/view_flags.h"
#include "measure/profiles/profile_panel.h"
#include "shell/palette.h"
#include "shell/vex_app.h"
#include "view/selection/scene_selection.h"

namespace {

// The profiles row maps to the panel's own flag, or to null while there is no panel. Indices from
// 0 to kViewFlags - 1 map into viewFlags, and any other flag value gives null.
bool *RowFlag(VexFrame &frame, const TreeRowSpec &row)
{
    if (row.flag == kProfilesFlag) return frame.profileList ? &frame.profileList->profilesShown : nullptr;
    if (row.flag >= 0 && row.flag < kViewFlags) return &viewFlags[row.flag];
    return nullptr;
}

// The reverse of RowFlag. It compares addresses, not values, since many switches can be on at
// once; if two rows shared a flag, the earlier one would be returned.
const TreeRowSpec *RowOfFlag(VexFrame &frame, const bool *flag)
{
    for (const TreeRowSpec &row : ProjectTreeRows())
        if (RowFlag(frame, row) == flag) return &row;
    return nullptr;
}

}  // namespace

void VexFrame::InitPrjTree()
{
    namespace p = varelto::palette;
    projectTree->SetBackgroundColour(p::kBackground.colour());
    projectTree->SetForegroundColour(p::kText.colour());

    const int side = projectTree->FromDIP(16);
    auto *images = new wxImageList(side, side, true);
    for (int i = 0; i < kProjectTreeIcons; ++i) images->Add(MakeProjectTreeIcon(i, side));
    // The tree takes ownership of the list here, so it is not deleted in this method. Icons were
    // added in index order because row.icon serves below as the position in the list.
    projectTree->AssignImageList(images);

    // These calls give the tree's model its two text columns. The view columns made along with
    // them are replaced below by ones with custom renderers, which read the same model columns 0
    // and 1.
    projectTree->AppendColumn(_("View switch"), wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, wxCOL_RESIZABLE);
    projectTree->AppendColumn(_("Status"), projectTree->FromDIP(28), wxALIGN_CENTER, 0);

    wxDataViewCtrl *view = projectTree->GetDataView();
    // Position 0 is emptied and refilled before position 1 is touched, so the second delete hits
    // the stock status column. The expander is set again because the column that carried it is
    // gone.
    view->DeleteColumn(view->GetColumn(0));
    auto *switchColumn = new wxDataViewColumn(_("View switch"), new ProjectTreeRenderer(), 0, view->FromDIP(240),
                                              wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE);
    view->InsertColumn(0, switchColumn);
    view->SetExpanderColumn(switchColumn);
    view->DeleteColumn(view->GetColumn(1));
    view->AppendColumn(new wxDataViewColumn(_("Status"), new ProductStatusRenderer(view), 1, view->FromDIP(28),
                                            wxALIGN_CENTER, 0));

    view->Bind(wxEVT_SIZE, &VexFrame::OnTreeSize, this);
    // The rows are drawn in an inner window that gets the mouse events itself, so motion and leave
    // are bound there and not on the control around it.
    wxWindow *items = view->GetMainWindow();
    items->Bind(wxEVT_MOTION, &VexFrame::OnTreeMotion, this);
    items->Bind(wxEVT_LEAVE_WINDOW, &VexFrame::OnTreeLeave, this);

    const wxTreeListItem root = projectTree->GetRootItem();
    wxTreeListItem category = root;
    std::vector<wxTreeListItem> categories;
    // A category becomes the parent of the switch rows that follow it, so the order of
    // ProjectTreeRows decides the nesting. Flag addresses are taken once, here: profileList must
    // exist by now for the profiles row to get one.
    for (const TreeRowSpec &row : ProjectTreeRows()) {
        if (row.flag == kCategoryRow) {
            category = projectTree->AppendItem(root, wxGetTranslation(row.text), row.icon, row.icon);
            categories.push_back(category);
            continue;
        }
        const wxTreeListItem item = projectTree->AppendItem(category, wxGetTranslation(row.text));
        treeItemFlags[item] = RowFlag(*this, row);
    }
    projectTree->Expand(root);
    for (const wxTreeListItem &item : categories) projectTree->Expand(item);

    projectTree->Bind(wxEVT_TREELIST_ITEM_CHECKED, &VexFrame::OnTreePrjChecked, this, projectTree->GetId());
    // The rows mirror the flags from the start, not only after the first reload.
    PopulateProjectTree();
}

// Carries flags, statuses and counts from the frame and the context into the tree;
// OnTreePrjChecked carries a user's check the other way.
void VexFrame::PopulateProjectTree()
{
    if (profileList) {
        profileList->SyncProject();
        profileList->UpdateOverlay();
    }
    // Read after SyncProject, so the number belongs to the list as just synchronised.
    const size_t profileCount = profileList ? profileList->profiles.size() : 0;
    // The palette offers the display variants while a surface model is shown.
    if (toolPanel) toolPanel->SetProjectState(viewFlags[4] || viewFlags[5]);
    for (const auto &[item, flag] : treeItemFlags) {
        projectTree->CheckItem(item, *flag ? wxCHK_CHECKED : wxCHK_UNCHECKED);
        const TreeRowSpec *row = RowOfFlag(*this, flag);
        if (!row) continue;
        if (row->status != TreeStatus::kNone) projectTree->SetItemText(item, 1, TreeRowStatus(*row, g_context));
        if (row->count != TreeCount::kNone) {
            // The label is rebuilt from row->text each time, so a refresh replaces the old count:
            // "Line (0)" becomes "Line (1)".
            const int count = TreeRowCount(*row, g_context, static_cast<int>(profileCount));
            projectTree->SetItemText(item, 0, wxGetTranslation(row->text) + wxString::Format(" (%d)", count));
        }
    }
}

void VexFrame::OnTreePrjChecked(wxTreeListEvent &event)
{
    // The flag stays as it was in spectral mode, and refilling the tree from the flags puts the
    // clicked box back.
    if (spectralMode) {
        PopulateProjectTree();
        return;
    }
    const auto found = treeItemFlags.find(event.GetItem());
    if (found == treeItemFlags.end()) return;
    const bool on = projectTree->GetCheckedState(found->first) == wxCHK_CHECKED;
    bool *const flag = found->second;
    // A check that only repeats the flag's value must not cost a scene reload.
    if (*flag == on) return;
    *flag = on;
    if (profileList && flag == &profileList->profilesShown) {
        // The overlay follows once the check's event has been handled, and
        // the profiles' statuses with it: source data written since the
        // last refresh shows as "Outdated" when the layer is checked.
        CallAfter([this] { PopulateProjectTree(); });
        return;
    }
    const bool texOn = on && flag == &viewFlags[5];
    const bool tinOn = on && flag == &viewFlags[4];
    // The flag is already stored at this point; the display mode and the scene are left alone
    // while the context has a thread.
    if (g_context && g_context->thread) return;  // the next reload shows it
    // TEX switched on selects mode 2. TIN switched on selects 3 only while TEX is off, so TEX
    // keeps precedence, and switching either one off leaves the mode as it is.
    if (texOn)
        meshDisplayMode = 2;
    else if (tinOn && !viewFlags[5])
        meshDisplayMode = 3;
    ReloadScene(true);
}

int VexFrame::NavigationWidthForLabels() const
{
    wxDataViewCtrl *view = projectTree->GetDataView();
    const auto dip = [view](int n) { return view->FromDIP(n); };
    int widest = 0;
    const wxTreeListItem root = projectTree->GetRootItem();
    for (wxTreeListItem item = projectTree->GetFirstItem(); item.IsOk(); item = projectTree->GetNextItem(item)) {
        // The root is not counted, so a category has depth 0 and a switch below it depth 1. That
        // puts 1 * 24 + 24 = 48 DIP before a category's text and 2 * 24 + 24 = 72 before a
        // switch's.
        int depth = 0;
        for (wxTreeListItem up = projectTree->GetItemParent(item); up.IsOk() && up != root;
             up = projectTree->GetItemParent(up))
            ++depth;
        wxString text = projectTree->GetItemText(item, 0);
        // Counts grow as the project does: "Point (0)" may become "Point (1234)".
        if (text.EndsWith(")")) text = text.BeforeLast('(') + "(0000)";
        // The expander and indentation of each level, the box or icon, the text.
        widest = std::max(widest, (depth + 1) * dip(24) + dip(24) + view->GetTextExtent(text).x);
    }
    // The status column, the column gap, a vertical scroll bar and the borders.
    return widest + dip(28) + dip(4) + dip(16) + dip(8);
}

void VexFrame::OnTreeSize(wxSizeEvent &event)
{
    wxDataViewCtrl *view = projectTree->GetDataView();
    if (wxDataViewColumn *column = view->GetColumnCount() > 0 ? view->GetColumn(0) : nullptr) {
        // What remains beside the status column and the gap. At one pixel per DIP a client width
        // of 500 gives 468, while 60 gives 28 and is raised to 120.
        const int width = std::max(view->GetClientSize().GetWidth() - view->FromDIP(4) - view->FromDIP(28),
                                   view->FromDIP(120));
        if (column->GetWidth() != width) column->SetWidth(width);
    }
    event.Skip();
}

void VexFrame::OnTreeMotion(wxMouseEvent &event)
{
    wxDataViewCtrl *view = projectTree->GetDataView();
    wxDataViewItem item;
    wxDataViewColumn *column = nullptr;
    view->HitTest(event.GetPosition(), item, column);
    wxString tip;
    // The model column is tested, not the position on screen. The text comes from the model too,
    // so the hint agrees with the dot; an empty status leaves the tip empty.
    if (item.IsOk() && column && column->GetModelColumn() == 1) {
        wxVariant value;
        view->GetModel()->GetValue(value, item, 1);
        if (value.GetString() == "1")
            tip = _("Available - use the checkbox to show or hide");
        else if (value.GetString() == "0")
            tip = _("Not generated");
    }
    // Motion events arrive in a stream, so the tooltip is touched only when its text changes.
    if (tip != treeTip_) {
        treeTip_ = tip;
        if (tip.empty())
            view->GetMainWindow()->UnsetToolTip();
        else
            view->GetMainWindow()->SetToolTip(tip);
    }
    event.Skip();
}

void VexFrame::OnTreeLeave(wxMouseEvent &event)
{
    // Forgetting the text lets the tip be set again when the pointer comes back to the same cell.
    treeTip_.clear();
    projectTree->GetDataView()->GetMainWindow()->UnsetToolTip();
    event.Skip();
}

void VexFrame::ResetView()
{
    ResetDefaultViewFlags();
    sceneSelection.Clear();
    RequestRender();
}

void VexFrame::ResetEngineContext(vexa_t *ctx)
{
    if (!ctx) return;
    // The callbacks and their handlers are held in locals across vexa_final and vexa_init, so
    // whoever was registered before the reset is still registered after it.
    const vexa_thread_cb threadCb = ctx->thread_cb;
    void *const threadHandler = ctx->thread_handler;
    const vexa_thread_cb productCb = ctx->prd_thread_cb;
    void *const productHandler = ctx->prd_thread_handler;
    vexa_final(ctx);
    vexa_init(ctx);
    ctx->thread_cb = threadCb;
    ctx->thread_handler = threadHandler;
    ctx->prd_thread_cb = productCb;
    ctx->prd_thread_handler = productHandler;
}
