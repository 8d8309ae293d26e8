// "Language": the choice of the user-interface language among English,
// Chinese (simplified) and Chinese (traditional).
#pragma once

#include <wx/dialog.h>

class wxRadioButton;

class LanguagesDialog : public wxDialog {
public:
    LanguagesDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                    const wxSize &size = wxDefaultSize);

    // 131 selects Chinese (simplified), 138 Chinese (traditional), anything
    // else English.
    void SetLanguage(int code);
    // 177, 131 or 138 for the selection.
    int GetLanguage() const;

    wxRadioButton *Radio(int index) const { return radio_[index]; }
    int Selection() const { return selection_; }

private:
    void Select(int index);

    wxRadioButton *radio_[3] = {};
    int selection_ = 0;
    wxDECLARE_EVENT_TABLE();
};
