// The profile dialog: name, source, sampling interval, corridor width and
// lateral offset of one profile and, for a drawn profile, its vertices. OK
// runs the checks in order and keeps the dialog open at the first failure;
// the edited copy is read back with GetProduct.
#pragma once

#include <wx/dialog.h>

#include <vexa.h>

class DarkGrid;
class wxChoice;
class wxCommandEvent;
class wxTextCtrl;

class CreateProfileDialog : public wxDialog {
public:
    CreateProfileDialog(wxWindow *parent, const vexa_profile::Product &product, bool cloudAvailable,
                        bool dsmAvailable);

    const vexa_profile::Product &GetProduct() const { return product_; }

    // The OK checks: writes the fields into the product and returns the
    // first failure's message (empty when every check passed); plainBox says
    // whether it goes into the plain "Message" box rather than the dialog's.
    wxString CheckInput(bool *plainBox);

    wxTextCtrl *nameField = nullptr;
    wxChoice *sourceChoice = nullptr;
    wxTextCtrl *intervalField = nullptr;
    wxTextCtrl *widthField = nullptr;
    wxTextCtrl *offsetField = nullptr;
    DarkGrid *vertexGrid = nullptr;  // null for a product without vertices

    void OnOK(wxCommandEvent &event);
    void OnAddVertex(wxCommandEvent &event);
    void OnRemoveVertex(wxCommandEvent &event);

private:
    void AddRow(wxWindow *parent, class wxFlexGridSizer *grid, const wxString &label, wxWindow *control);

    vexa_profile::Product product_;
    bool cloudAvailable_;
    bool dsmAvailable_;
};

// After the theme: buttons as wide as their labels need (the theme's minimum
// width of 80 would cut longer labels), then the window laid out again.
void WidenButtonsToLabels(wxWindow *window);
