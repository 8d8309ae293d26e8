// The "Pos Data" dialog: which POS text file to read, the accuracy class of
// its positions, the order of its coordinates and how the camera is mounted.
// It imports nothing itself: the caller hands its values to vexa_load_pos.
#pragma once

#include <optional>

#include <wx/dialog.h>

#include <vexa.h>

class wxChoice;
class wxComboBox;
class wxTextCtrl;

enum PosField { kPosPathField, kPosDirectionField, kPosInclineField };

struct PosInputProblem {
    wxString message;
    int focus;  // PosField
};

// The checks of OK: an existing file, then each enabled angle a complete
// finite number.
std::optional<PosInputProblem> CheckPosInput(const wxString &path, bool directionEnabled, const wxString &direction,
                                             bool inclineEnabled, const wxString &incline);

// What vexa_load_pos gets from the dialog.
struct PosLoadRequest {
    std::string path;  // UTF-8
    int posType = 0;
    int coordSys = 0;
    double direction = 0;
    double incline = 0;
};

class LoadPosDialog : public wxDialog {
public:
    LoadPosDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                  const wxSize &size = wxDefaultSize);
    ~LoadPosDialog() override;

    PosLoadRequest Request() const;

    wxChoice *posTypeChoice = nullptr;
    wxChoice *coordSysChoice = nullptr;
    wxComboBox *directionBox = nullptr;
    wxComboBox *inclineBox = nullptr;
    wxTextCtrl *pathField = nullptr;

private:
    void OnBrowse(wxCommandEvent &event);
    void OnOK(wxCommandEvent &event);

    wxDECLARE_EVENT_TABLE();
};

// Shows the dialog over parent and, after OK, reads the file into the
// context. True when positions were loaded; a path too long for the engine
// is refused with a message.
bool LoadPosFromDialog(wxWindow *parent, vexa_t *ctx);
