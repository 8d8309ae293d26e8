// A dialog holding one window of every kind the dark theme sorts, for the
// theme's tests and screenshots.
#pragma once

#include <wx/aui/framemanager.h>
#include <wx/dialog.h>
#include <wx/frame.h>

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
class wxAuiNotebook;
class wxRibbonBar;
class wxRibbonButtonBar;
class wxRibbonFlag;
class wxRibbonGallery;
class wxRibbonPage;
class wxRibbonPanel;
class wxRibbonToolBar;
class wxRibbonArtProvider;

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

// A frame with the main window's chrome: a ribbon (large, medium, hybrid and
// drop-down buttons, a tool bar, a gallery, the logo panel), docked panes with
// a sash between them and a notebook of pages.
class ThemeSamplerFrame : public wxFrame {
public:
    explicit ThemeSamplerFrame(wxWindow *parent);
    ~ThemeSamplerFrame() override;

    // Button ids of the ribbon.
    enum { kOpen = 7100, kOrient, kExport, kMeasure, kLayers, kTool, kToolDrop, kToolHybrid, kToolToggle };

    wxRibbonBar *ribbon = nullptr;
    wxRibbonArtProvider *ribbonArt = nullptr;  // owned by the ribbon
    wxRibbonPage *home = nullptr;
    wxRibbonPanel *projectPanel = nullptr;
    wxRibbonButtonBar *largeButtons = nullptr;   // normal, hybrid, drop-down
    wxRibbonButtonBar *mediumButtons = nullptr;  // medium normal and hybrid
    wxRibbonToolBar *tools = nullptr;
    wxRibbonGallery *gallery = nullptr;
    wxRibbonFlag *logo = nullptr;
    wxPanel *dock = nullptr;  // the docking area below the ribbon
    wxAuiManager panes;
    wxWindow *leftPane = nullptr;
    wxWindow *bottomPane = nullptr;
    wxAuiNotebook *notebook = nullptr;
};

}  // namespace varelto::gui_test
