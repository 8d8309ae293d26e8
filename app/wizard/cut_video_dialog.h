// The settings of a video capture: the video, an optional position track, the
// folder for the frames, the time range and the cutting interval.
#pragma once

#include <optional>

#include <wx/dialog.h>

class wxSlider;
class wxTextCtrl;

// The fields of the dialog as typed.
struct CutVideoInput {
    wxString video;
    wxString positions;
    wxString folder;
    wxString start;
    wxString end;
    wxString interval;
};

enum CutVideoField { kVideoField, kFolderField, kPositionField, kStartField, kIntervalField };

// The first check the input fails: its number (1..7), message, title and the
// field that gets the focus.
struct CutVideoProblem {
    int check;
    wxString message;
    wxString title;
    int focus;
};

// The checks of OK in their order, on the paths trimmed at both ends.
std::optional<CutVideoProblem> CheckCutVideoInput(const CutVideoInput &input);

class CutVideoDialog : public wxDialog {
public:
    CutVideoDialog(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos = wxDefaultPosition,
                   const wxSize &size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE);
    ~CutVideoDialog() override;

    // The video's length in whole seconds becomes the sliders' range.
    void SetVideo(const wxString &path);
    CutVideoInput Input() const;

    wxTextCtrl *videoField = nullptr;
    wxTextCtrl *positionField = nullptr;
    wxTextCtrl *folderField = nullptr;
    wxSlider *startSlider = nullptr;
    wxSlider *endSlider = nullptr;
    wxTextCtrl *startField = nullptr;
    wxTextCtrl *endField = nullptr;
    wxTextCtrl *intervalField = nullptr;

private:
    void OnChooseVideo(wxCommandEvent &event);
    void OnChoosePosFile(wxCommandEvent &event);
    void OnChooseDir(wxCommandEvent &event);
    void OnStartSlider(wxScrollEvent &event);
    void OnEndSlider(wxScrollEvent &event);
    void OnStartText(wxCommandEvent &event);
    void OnEndText(wxCommandEvent &event);
    void OnOK(wxCommandEvent &event);
};
