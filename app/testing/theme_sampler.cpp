#include "testing/theme_sampler.h"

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

namespace varelto::gui_test {

namespace {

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

    caption = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 24), 0, "VexaDialogCaption");
    top->Add(caption, 0, wxEXPAND);

    auto *columns = new wxBoxSizer(wxHORIZONTAL);
    top->Add(columns, 1, wxEXPAND | wxALL, 2);

    // Inputs in a two-column grid, labels left.
    auto *inputs = new wxStaticBoxSizer(wxVERTICAL, this, "Inputs");
    wxWindow *box = inputs->GetStaticBox();
    twoColumns = new wxFlexGridSizer(2, 4, 4);
    label = new wxStaticText(box, wxID_ANY, "Editable");
    twoColumns->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    editable = twoColumnField = new wxTextCtrl(box, wxID_ANY, "12.5");
    twoColumns->Add(editable, 0, wxALIGN_CENTER_VERTICAL);
    twoColumns->Add(new wxStaticText(box, wxID_ANY, "Read-only"), 0, wxALIGN_CENTER_VERTICAL);
    readOnly = new wxTextCtrl(box, wxID_ANY, "fixed", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    twoColumns->Add(readOnly);
    twoColumns->Add(new wxStaticText(box, wxID_ANY, "Choice"), 0, wxALIGN_CENTER_VERTICAL);
    choice = new wxChoice(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, Strings({"one", "two"}));
    choice->SetSelection(0);
    twoColumns->Add(choice);
    twoColumns->Add(new wxStaticText(box, wxID_ANY, "Combo"), 0, wxALIGN_CENTER_VERTICAL);
    combo = new wxComboBox(box, wxID_ANY, "alpha", wxDefaultPosition, wxDefaultSize, Strings({"alpha", "beta"}));
    twoColumns->Add(combo);
    inputs->Add(twoColumns, 0, wxEXPAND | wxALL, 20);
    listBox = new wxListBox(box, wxID_ANY, wxDefaultPosition, wxSize(-1, 80), Strings({"first", "second"}));
    inputs->Add(listBox, 1, wxEXPAND | wxALL, 0);
    check = new wxCheckBox(box, wxID_ANY, "Check");
    inputs->Add(check, 0, wxALL, 2);
    inputs->Add(new wxRadioButton(box, wxID_ANY, "Radio"), 0, wxALL, 2);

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
    list->InsertItem(0, "IMG_0001.JPG");
    list->SetItem(0, 1, "1520");
    right->Add(list, 0, wxEXPAND | wxALL, 2);
    dataView = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(320, 90));
    dataView->AppendTextColumn("Camera");
    dataView->AppendTextColumn("Focal");
    wxVector<wxVariant> row;
    row.push_back(wxVariant("Main"));
    row.push_back(wxVariant("24.0"));
    dataView->AppendItem(row);
    right->Add(dataView, 0, wxEXPAND | wxALL, 2);
    treeList = new wxTreeListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(320, 90));
    treeList->AppendColumn("Block");
    treeList->AppendItem(treeList->GetRootItem(), "Block 1");
    right->Add(treeList, 0, wxEXPAND | wxALL, 2);
    grid = new wxGrid(this, wxID_ANY, wxDefaultPosition, wxSize(320, 90));
    grid->CreateGrid(3, 2);
    right->Add(grid, 0, wxEXPAND | wxALL, 2);
    notebook = new wxNotebook(this, wxID_ANY);
    page = new wxPanel(notebook);
    auto *pageSizer = new wxBoxSizer(wxHORIZONTAL);
    pageSizer->Add(new wxStaticText(page, wxID_ANY, "On a page"), 0, wxALL | wxALIGN_CENTER_VERTICAL, 2);
    pageField = new wxTextCtrl(page, wxID_ANY, "3");
    pageSizer->Add(pageField, 1, wxALL, 2);
    page->SetSizer(pageSizer);
    notebook->AddPage(page, "Page");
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
    buttons->Realize();
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 0);
    SetSizerAndFit(top);
}

}  // namespace varelto::gui_test
