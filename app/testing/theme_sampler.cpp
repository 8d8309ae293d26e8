/*
 * Builds two windows that show many kinds of control side by side, so that a theme can be looked
 * at on them. The dialog holds plain inputs, lists, a grid and a notebook and sets no colours
 * itself. The frame puts a ribbon above a panel whose panes a wxAUI manager lays out, and colours
 * the frame, dock, tabs and panes from the palette. The constructors do all the building and keep
 * the main controls in members for later access; the windows belong to their wxWidgets parents.
 * The frame's destructor has to detach the manager while the managed panel still exists.
 */
#include "testing/theme_sampler.h"

#include "frame/theme/frame_theme.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/grid.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>
#include <wx/artprov.h>
#include <wx/aui/auibook.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/gallery.h>
#include <wx/ribbon/page.h>
#include <wx/ribbon/toolbar.h>

#include "shell/art/art_vexa.h"
#include "shell/art/dockart_vexa.h"
#include "shell/palette.h"

namespace varelto::gui_test {

namespace {

// Lets the item texts of a choice or list be written inside its constructor call.
wxArrayString Strings(std::initializer_list<const char *> texts)
{
    wxArrayString out;
    for (const char *t : texts) out.Add(t);
    return out;
}

}  // namespace

ThemeSampler::ThemeSampler(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, "Theme sampler", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    auto *top = new wxBoxSizer(wxVERTICAL);

    // The last argument is the window name, by which the panel can be found among the dialog's
    // children. The width is left to the sizer, the height is 24.
    caption = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 24), 0, "VexaDialogCaption");
    top->Add(caption, 0, wxEXPAND);

    auto *columns = new wxBoxSizer(wxHORIZONTAL);
    top->Add(columns, 1, wxEXPAND | wxALL, 2);

    // Inputs in a two-column grid, labels left.
    auto *inputs = new wxStaticBoxSizer(wxVERTICAL, this, "Inputs");
    // Controls laid out by a static box sizer are made children of its box, not of the dialog; the
    // right column below has no such box and uses `this`.
    wxWindow *box = inputs->GetStaticBox();
    // The grid fills row by row, so labels and fields must be added in turn; one item left out
    // would shift all that follow.
    twoColumns = new wxFlexGridSizer(2, 4, 4);
    label = new wxStaticText(box, wxID_ANY, "Editable");
    twoColumns->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    // One control under two names: a change through `editable` is also seen through
    // `twoColumnField`.
    editable = twoColumnField = new wxTextCtrl(box, wxID_ANY, "12.5");
    twoColumns->Add(editable, 0, wxALIGN_CENTER_VERTICAL);
    twoColumns->Add(new wxStaticText(box, wxID_ANY, "Read-only"), 0, wxALIGN_CENTER_VERTICAL);
    readOnly = new wxTextCtrl(box, wxID_ANY, "fixed", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    twoColumns->Add(readOnly);
    twoColumns->Add(new wxStaticText(box, wxID_ANY, "Choice"), 0, wxALIGN_CENTER_VERTICAL);
    choice = new wxChoice(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, Strings({"one", "two"}));
    // A wxChoice starts with nothing selected and would show an empty field; the combo box below
    // gets its text from its constructor instead.
    choice->SetSelection(0);
    twoColumns->Add(choice);
    twoColumns->Add(new wxStaticText(box, wxID_ANY, "Combo"), 0, wxALIGN_CENTER_VERTICAL);
    combo = new wxComboBox(box, wxID_ANY, "alpha", wxDefaultPosition, wxDefaultSize, Strings({"alpha", "beta"}));
    twoColumns->Add(combo);
    inputs->Add(twoColumns, 0, wxEXPAND | wxALL, 20);
    // Proportion 1 gives the list box the height left over when the right column is taller than
    // the inputs.
    listBox = new wxListBox(box, wxID_ANY, wxDefaultPosition, wxSize(-1, 80), Strings({"first", "second"}));
    inputs->Add(listBox, 1, wxEXPAND | wxALL, 0);
    check = new wxCheckBox(box, wxID_ANY, "Check");
    inputs->Add(check, 0, wxALL, 2);
    inputs->Add(new wxRadioButton(box, wxID_ANY, "Radio"), 0, wxALL, 2);

    // Each pass of the loop adds one full row of label, field and unit, so three texts make three
    // rows of three.
    threeColumns = new wxFlexGridSizer(3, 4, 4);
    for (const char *text : {"x", "y", "z"}) {
        threeColumns->Add(new wxStaticText(box, wxID_ANY, text), 0, wxALIGN_CENTER_HORIZONTAL);
        threeColumns->Add(new wxTextCtrl(box, wxID_ANY, "0", wxDefaultPosition, wxSize(60, -1)), 0,
                          wxALIGN_CENTER_VERTICAL);
        threeColumns->Add(new wxStaticText(box, wxID_ANY, "m"));
    }
    inputs->Add(threeColumns, 0, wxALL, 4);
    columns->Add(inputs, 0, wxEXPAND | wxALL, 2);

    // Lists, a grid and a notebook.
    auto *right = new wxBoxSizer(wxVERTICAL);
    list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(320, 90), wxLC_REPORT);
    list->AppendColumn("Image", wxLIST_FORMAT_LEFT, 160);
    list->AppendColumn("Points", wxLIST_FORMAT_RIGHT, 120);
    // InsertItem creates the row and fills column 0; SetItem can then fill column 1 of that
    // existing row.
    list->InsertItem(0, "IMG_0001.JPG");
    list->SetItem(0, 1, "1520");
    right->Add(list, 0, wxEXPAND | wxALL, 2);
    dataView = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(320, 90));
    dataView->AppendTextColumn("Camera");
    dataView->AppendTextColumn("Focal");
    // One value for each column, in the order the columns were appended, so the columns come
    // first.
    wxVector<wxVariant> row;
    row.push_back(wxVariant("Main"));
    row.push_back(wxVariant("24.0"));
    dataView->AppendItem(row);
    right->Add(dataView, 0, wxEXPAND | wxALL, 2);
    treeList = new wxTreeListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(320, 90));
    treeList->AppendColumn("Block");
    // The root of a wxTreeListCtrl is never shown; an item under it appears at the top level.
    treeList->AppendItem(treeList->GetRootItem(), "Block 1");
    right->Add(treeList, 0, wxEXPAND | wxALL, 2);
    grid = new wxGrid(this, wxID_ANY, wxDefaultPosition, wxSize(320, 90));
    grid->CreateGrid(3, 2);
    right->Add(grid, 0, wxEXPAND | wxALL, 2);
    notebook = new wxNotebook(this, wxID_ANY);
    // A page must be a child of its notebook before AddPage takes it.
    page = new wxPanel(notebook);
    auto *pageSizer = new wxBoxSizer(wxHORIZONTAL);
    pageSizer->Add(new wxStaticText(page, wxID_ANY, "On a page"), 0, wxALL | wxALIGN_CENTER_VERTICAL, 2);
    pageField = new wxTextCtrl(page, wxID_ANY, "3");
    pageSizer->Add(pageField, 1, wxALL, 2);
    page->SetSizer(pageSizer);
    notebook->AddPage(page, "Page");
    // The first page added is the selected one, so this one supplies a tab in the unselected
    // state.
    notebook->AddPage(new wxPanel(notebook), "Other");
    right->Add(notebook, 0, wxEXPAND | wxALL, 2);
    right->Add(new wxRadioBox(this, wxID_ANY, "Mode", wxDefaultPosition, wxDefaultSize, Strings({"A", "B"})), 0,
               wxALL, 2);
    columns->Add(right, 1, wxEXPAND | wxALL, 2);

    auto *buttons = new wxStdDialogButtonSizer;
    ok = new wxButton(this, wxID_OK);
    cancel = new wxButton(this, wxID_CANCEL);
    buttons->AddButton(ok);
    buttons->AddButton(cancel);
    // Puts the buttons in the platform's order, so it has to follow the last AddButton.
    buttons->Realize();
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 0);
    // Comes last, because it sizes the dialog to what the sizers hold by now and makes that its
    // least size.
    SetSizerAndFit(top);
}

namespace {

// Returns the art provider's bitmap only when its width is exactly `size`: if 16 is asked and 24
// comes back, the result is the 16 by 16 square. The ribbon can thus be built on a machine without
// icons.
wxBitmap Icon(const wxArtID &id, int size)
{
    wxBitmap bitmap = wxArtProvider::GetBitmap(id, wxART_TOOLBAR, wxSize(size, size));
    if (bitmap.IsOk() && bitmap.GetWidth() == size) return bitmap;
    // Without an icon theme: a plain square in the accent colour.
    wxImage square(size, size);
    square.SetRGB(wxRect(0, 0, size, size), 91, 157, 249);
    return wxBitmap(square);
}

}  // namespace

ThemeSamplerFrame::ThemeSamplerFrame(wxWindow *parent)
    : wxFrame(parent, wxID_ANY, "Theme sampler frame", wxPoint(0, 0), wxSize(1100, 640))
{
    namespace p = varelto::palette;
    SetBackgroundColour(p::kBackground.colour());
    auto *sizer = new wxBoxSizer(wxVERTICAL);

    ribbon = new wxRibbonBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                             wxRIBBON_BAR_DEFAULT_STYLE | wxRIBBON_BAR_SHOW_HELP_BUTTON);
    // The bar takes ownership of the provider; `ribbonArt` only points to it. It is set before the
    // pages are made, so that they and their panels take it over from their parents.
    ribbonArt = CreateRibbonArt();  // the ribbon art as the main window sets it up
    ribbon->SetArtProvider(ribbonArt);

    home = new wxRibbonPage(ribbon, wxID_ANY, "Home");
    projectPanel = new wxRibbonPanel(home, wxID_ANY, "Project", wxNullBitmap, wxDefaultPosition, wxDefaultSize,
                                     wxRIBBON_PANEL_DEFAULT_STYLE | wxRIBBON_PANEL_EXT_BUTTON);
    largeButtons = new wxRibbonButtonBar(projectPanel);
    // Each button gets a 32 pixel icon for the large form and a 16 pixel one for the smaller
    // forms. The two null bitmaps stand for the disabled icons, which wxWidgets then derives from
    // the normal ones.
    auto add = [](wxRibbonButtonBar *bar, int id, const wxString &label, const wxArtID &art, wxRibbonButtonKind kind) {
        bar->AddButton(id, label, Icon(art, 32), Icon(art, 16), wxNullBitmap, wxNullBitmap, kind);
    };
    add(largeButtons, kOpen, "Open", wxART_FILE_OPEN, wxRIBBON_BUTTON_NORMAL);
    add(largeButtons, kOrient, "Orient photos", wxART_GO_FORWARD, wxRIBBON_BUTTON_HYBRID);
    add(largeButtons, kExport, "Export", wxART_FILE_SAVE, wxRIBBON_BUTTON_DROPDOWN);

    auto *viewPanel = new wxRibbonPanel(home, wxID_ANY, "View");
    mediumButtons = new wxRibbonButtonBar(viewPanel);
    add(mediumButtons, kMeasure, "Measure", wxART_FIND, wxRIBBON_BUTTON_NORMAL);
    add(mediumButtons, kLayers, "Layers", wxART_LIST_VIEW, wxRIBBON_BUTTON_HYBRID);
    // Equal upper and lower limits pin these buttons to the medium form at any ribbon width; the
    // project panel's buttons stay free to change size.
    for (int id : {int(kMeasure), int(kLayers)}) {
        mediumButtons->SetButtonMaxSizeClass(id, wxRIBBON_BUTTONBAR_BUTTON_MEDIUM);
        mediumButtons->SetButtonMinSizeClass(id, wxRIBBON_BUTTONBAR_BUTTON_MEDIUM);
    }

    auto *toolPanel = new wxRibbonPanel(home, wxID_ANY, "Tools");
    tools = new wxRibbonToolBar(toolPanel);
    tools->AddTool(kTool, Icon(wxART_COPY, 16), "Copy");
    tools->AddDropdownTool(kToolDrop, Icon(wxART_PASTE, 16), "Paste");
    tools->AddSeparator();
    tools->AddHybridTool(kToolHybrid, Icon(wxART_UNDO, 16), "Undo");
    tools->AddToggleTool(kToolToggle, Icon(wxART_TICK_MARK, 16), "Snap");

    auto *stylePanel = new wxRibbonPanel(home, wxID_ANY, "Styles");
    gallery = new wxRibbonGallery(stylePanel);
    const wxColour swatches[] = {{91, 157, 249}, {43, 77, 119}, {200, 120, 40}, {90, 170, 90}, {180, 70, 90},
                                 {150, 150, 160}};
    // The swatches get the ids 1 to 6. They share one size, 32 by 24, because a ribbon gallery
    // expects equal bitmaps.
    int item = 1;
    for (const wxColour &c : swatches) {
        wxImage swatch(32, 24);
        swatch.SetRGB(wxRect(0, 0, 32, 24), c.Red(), c.Green(), c.Blue());
        gallery->Append(wxBitmap(swatch), item++);
    }
    logo = new wxRibbonFlag(home, wxID_ANY, wxEmptyString);

    auto *second = new wxRibbonPage(ribbon, wxID_ANY, "Products");
    auto *productPanel = new wxRibbonPanel(second, wxID_ANY, "Products");
    auto *productButtons = new wxRibbonButtonBar(productPanel);
    productButtons->AddButton(wxID_ANY, "DSM", Icon(wxART_REPORT_VIEW, 32));
    // Lays out the ribbon, so it comes after the last page, panel and button; what is added later
    // needs another Realize.
    ribbon->Realize();
    sizer->Add(ribbon, 0, wxEXPAND);

    dock = new wxPanel(this);
    sizer->Add(dock, 1, wxEXPAND);
    SetSizer(sizer);

    // The manager gets the panel and not the frame, because it lays out the whole client area of
    // its window, and the frame's sizer already shares that between ribbon and dock.
    panes.SetManagedWindow(dock);
    auto *dockArt = new wxAuiVexaDockArt;
    // With no gradient, one colour each for active and inactive captions is enough.
    dockArt->SetMetric(wxAUI_DOCKART_GRADIENT_TYPE, wxAUI_GRADIENT_NONE);
    // FromDIP scales with the display: at 150% the caption's 28 becomes 42 and the sash's 6
    // becomes 9.
    dockArt->SetMetric(wxAUI_DOCKART_CAPTION_SIZE, FromDIP(28));
    dockArt->SetMetric(wxAUI_DOCKART_SASH_SIZE, FromDIP(6));
    dockArt->SetMetric(wxAUI_DOCKART_PANE_BORDER_SIZE, 0);
    dockArt->SetColour(wxAUI_DOCKART_BACKGROUND_COLOUR, p::kBackground.colour());
    dockArt->SetColour(wxAUI_DOCKART_SASH_COLOUR, p::kBackground.colour());
    dockArt->SetColour(wxAUI_DOCKART_BORDER_COLOUR, p::kBorder.colour());
    dockArt->SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_COLOUR, p::kActive.colour());
    dockArt->SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_COLOUR, p::kField.colour());
    dockArt->SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_TEXT_COLOUR, p::kText.colour());
    dockArt->SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_TEXT_COLOUR, p::kText.colour());
    dockArt->SetFont(wxAUI_DOCKART_CAPTION_FONT, p::ThemeFont());
    // The manager owns the art from here on and deletes it.
    panes.SetArtProvider(dockArt);

    // Makes a panel with a text as a child of `dock`, since the manager's panes must be children
    // of the window it manages.
    auto pane = [&](const wxString &text) {
        auto *panel = new wxPanel(dock);
        panel->SetBackgroundColour(p::kBackground.colour());
        auto *label = new wxStaticText(panel, wxID_ANY, text, wxPoint(8, 8));
        label->SetForegroundColour(p::kText.colour());
        return panel;
    };
    leftPane = pane("Photos");
    bottomPane = pane("Log");
    notebook = new wxAuiNotebook(dock, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                 wxAUI_NB_TOP | wxAUI_NB_TAB_MOVE | wxAUI_NB_CLOSE_ON_ACTIVE_TAB |
                                     wxAUI_NB_WINDOWLIST_BUTTON);
    // The notebook hands clones of its art to the tab strips, so the colours are set before
    // SetArtProvider. The notebook owns the provider afterwards.
    auto *tabArt = new VexaTabArtProvider;
    tabArt->SetColour(p::kBackground.colour());
    tabArt->SetActiveColour(p::kField.colour());
    tabArt->SetTextColour(p::kText.colour());
    tabArt->SetActiveTextColour(p::kText.colour());
    notebook->SetArtProvider(tabArt);
    // The pages start as children of `dock`; AddPage moves them under the notebook.
    for (const char *name : {"3D view", "Orthophoto", "DEM", "Report"}) notebook->AddPage(pane(name), name);
    // Fixes the tab height instead of leaving it to be measured from the tabs.
    notebook->SetTabCtrlHeight(FromDIP(34));

    // Gives `dock` its place and size below the ribbon first, so that the panes are laid out in
    // the real area.
    Layout();
    // The -1 leaves the height open: a pane docked left takes its height from the dock, and only
    // its width is asked for. The log pane does the same the other way round.
    panes.AddPane(leftPane, wxAuiPaneInfo().Name("photos").Caption("Photos").Left().BestSize(FromDIP(240), -1)
                                .MinSize(FromDIP(200), -1));
    panes.AddPane(bottomPane, wxAuiPaneInfo().Name("log").Caption("Log").Bottom().BestSize(-1, FromDIP(120))
                                  .MinSize(-1, FromDIP(80)));
    panes.AddPane(notebook, wxAuiPaneInfo().Name("views").CenterPane());
    // AddPane only records the panes; nothing is placed until Update.
    panes.Update();
}

ThemeSamplerFrame::~ThemeSamplerFrame()
{
    // The manager has hooked itself into the events of `dock`. The child windows are destroyed
    // later, by the base class, so it is unhooked here while `dock` is still alive.
    panes.UnInit();
}

}  // namespace varelto::gui_test
