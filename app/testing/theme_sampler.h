// A dialog holding one window of every kind the dark theme sorts, for the
// theme's tests and screenshots.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxCheckBox;
class wxChoice;
class wxComboBox;
class wxDataViewListCtrl;
class wxFlexGridSizer;
class wxGrid;
class wxListBox;
class wxListCtrl;
class wxNotebook;
class wxPanel;
class wxStaticText;
class wxTextCtrl;
class wxTreeListCtrl;

namespace varelto::gui_test {

class ThemeSampler : public wxDialog {
public:
    explicit ThemeSampler(wxWindow *parent);

    wxTextCtrl *editable = nullptr;
    wxTextCtrl *readOnly = nullptr;
    wxChoice *choice = nullptr;
    wxComboBox *combo = nullptr;
    wxListBox *listBox = nullptr;
    wxStaticText *label = nullptr;
    wxCheckBox *check = nullptr;
    wxNotebook *notebook = nullptr;
    wxPanel *page = nullptr;           // a panel inside the notebook
    wxTextCtrl *pageField = nullptr;   // a field on that panel
    wxListCtrl *list = nullptr;        // report view with a header
    wxDataViewListCtrl *dataView = nullptr;
    wxTreeListCtrl *treeList = nullptr;
    wxGrid *grid = nullptr;
    wxPanel *caption = nullptr;        // named "VexaDialogCaption"
    wxFlexGridSizer *twoColumns = nullptr;
    wxFlexGridSizer *threeColumns = nullptr;
    wxTextCtrl *twoColumnField = nullptr;
    wxButton *ok = nullptr;
    wxButton *cancel = nullptr;
};

}  // namespace varelto::gui_test
