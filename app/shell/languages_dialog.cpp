/*
 * Builds the dark language dialog: three radio buttons over an OK/Cancel row, plus the mapping
 * between radio index (0 English, 1 simplified, 2 traditional Chinese) and language code.
 * selection_ holds the choice, and Select keeps the buttons in step with it, whether the change
 * comes from a click, from SetLanguage or from the constructor. GetLanguage translates the index
 * back. Nothing here stores or applies the language.
 */
#include "shell/languages_dialog.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "shell/control_ids.h"
#include "shell/dark_caption.h"
#include "shell/language.h"

wxBEGIN_EVENT_TABLE(LanguagesDialog, wxDialog)
wxEND_EVENT_TABLE()

LanguagesDialog::LanguagesDialog(wxWindow *parent, wxWindowID, const wxPoint &, const wxSize &)
    : wxDialog(parent, wxID_ANY, _("Language"), wxDefaultPosition, wxDefaultSize, 0)
{
    const auto &ids = varelto::app::ShellIds();
    SetBackgroundColour(wxColour(64, 64, 64));
    auto *caption = new DarkCaption(this, ids.languageCaption, wxDefaultPosition, wxSize(600, 32));
    auto *content = new wxPanel(this, ids.languageContent);
    content->SetBackgroundColour(wxColour(80, 80, 80));
    auto *box = new wxStaticBox(content, ids.languageBox, _("Language"));
    const wxString options[3] = {_("English"), _("Chinese(CN)"), _("Chinese(TW)")};
    wxStaticText *texts[3];
    for (int i = 0; i < 3; ++i) {
        radio_[i] = new wxRadioButton(content, ids.languageRadio[i], wxEmptyString);
        texts[i] = new wxStaticText(content, ids.languageText[i], options[i]);
        texts[i]->SetForegroundColour(wxColour(192, 192, 192));
    }
    auto *line = new wxStaticLine(content, ids.languageLine);
    auto *buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(this, wxID_OK, _("OK")));
    buttons->AddButton(new wxButton(this, wxID_CANCEL, _("Cancel")));
    // Realize arranges the buttons in the platform's order, so it has to follow the last
    // AddButton.
    buttons->Realize();

    for (int i = 0; i < 3; ++i)
        radio_[i]->Bind(wxEVT_RADIOBUTTON, [this, i](wxCommandEvent &) {
            if (i != selection_) Select(i);
        });

    // The radios were created without a label and take the translated words from the static texts,
    // which are then hidden. The words thus belong to the radio itself, and a click on them
    // selects it.
    for (int i = 0; i < 3; ++i) {
        radio_[i]->SetLabel(texts[i]->GetLabel());
        texts[i]->Hide();
    }
    box->Hide();
    line->Hide();
    caption->Hide();

    auto *column = new wxBoxSizer(wxVERTICAL);
    for (wxRadioButton *radio : radio_) {
        radio->SetMinSize(wxSize(wxDefaultCoord, FromDIP(32)));
        column->Add(radio, 0, wxEXPAND | wxBOTTOM, FromDIP(6));
    }
    content->SetSizer(column);
    content->SetMinSize(wxDefaultSize);
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(content, 1, wxEXPAND | wxALL, FromDIP(12));
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(12));
    SetSizer(top);
    SetMinSize(wxDefaultSize);
    SetClientSize(FromDIP(wxSize(300, 190)));
    // Needs radio_ filled, since Select touches all three buttons.
    Select(0);
}

void LanguagesDialog::Select(int index)
{
    // SetValue sends no wxEVT_RADIOBUTTON, so this cannot re-enter through the click handler.
    selection_ = index;
    for (int i = 0; i < 3; ++i) radio_[i]->SetValue(i == index);
}

void LanguagesDialog::SetLanguage(int code)
{
    // Codes are compared exactly, without normalising: 138 gives index 2, 177 gives 0.
    Select(code == varelto::app::kLanguageSimplifiedChinese    ? 1
           : code == varelto::app::kLanguageTraditionalChinese ? 2
                                                               : 0);
}

int LanguagesDialog::GetLanguage() const
{
    switch (selection_) {
    case 0: return varelto::app::kLanguageEnglish;
    case 2: return varelto::app::kLanguageTraditionalChinese;
    default: return varelto::app::kLanguageSimplifiedChinese;
    }
}
