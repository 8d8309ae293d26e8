// "MatchDetail": the two photos of one image pair side by side with the
// pair's stored matches, as dots on both photos or as lines between their
// ends; a click marks one match. It changes nothing in the project.
#pragma once

#include <vector>

#include <wx/bitmap.h>
#include <wx/dialog.h>

#include "photos/match_view.h"

class wxPanel;

class MatchDetailDlg : public wxDialog {
public:
    MatchDetailDlg(wxWindow *parent, wxWindowID id = wxID_ANY);
    ~MatchDetailDlg() override;

    // Draws both photos of pair `index` into the picture and reads the
    // pair's matches. The scales follow the decoded photos' sizes.
    void LoadPair(int index);

    void OnPaint(wxPaintEvent &event);
    void OnLeftDown(wxMouseEvent &event);
    void OnRightUp(wxMouseEvent &event);
    void OnModeMenu(wxCommandEvent &event);
    void OnSize(wxSizeEvent &event);

    wxPanel *panel = nullptr;
    wxBitmap picture;
    int pairIndex = -1;
    int mode = 0;  // 0 points, 1 lines
    MatchViewLayout layout;
    std::vector<ViewMatch> matches;
    int selectedMatch = -1;

    static const wxWindowID kPointModeId;
    static const wxWindowID kLineModeId;

private:
    wxDECLARE_EVENT_TABLE();
};
