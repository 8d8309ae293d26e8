// "POS && Pairs": the photos' imported positions (the "POS" page: import
// from a POS file or the photos' metadata, clear, modify heights) and the
// image-pair matrix (the "Pairs" page: select, zoom, pan, link, unlink,
// match one pair, look at its matches). Every change goes to the engine
// context and the project database at once.
#pragma once

#include <vector>

#include <wx/dialog.h>

#include "photos/pair_matrix.h"

class wxButton;
class wxListCtrl;
class wxListEvent;
class wxNotebook;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

class PairsDlg : public wxDialog {
public:
    PairsDlg(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
             const wxSize &size = wxDefaultSize);
    ~PairsDlg() override;

    void RefreshPosList();
    void ResetPairView();
    void ShowPairInfo();

    // POS page.
    void OnClearPos(wxCommandEvent &event);
    void OnPosFromFile(wxCommandEvent &event);
    void OnPosFromExif(wxCommandEvent &event);
    void OnModifyHeight(wxCommandEvent &event);
    void OnPosListKeyDown(wxKeyEvent &event);
    void OnPosListSelected(wxListEvent &event);
    // Pairs page.
    void OnPairViewPaint(wxPaintEvent &event);
    void OnPairViewLeftDown(wxMouseEvent &event);
    void OnPairViewLeftUp(wxMouseEvent &event);
    void OnPairViewMotion(wxMouseEvent &event);
    void OnPairViewWheel(wxMouseEvent &event);
    void OnPairViewChar(wxKeyEvent &event);
    void OnLeftThumbPaint(wxPaintEvent &event);
    void OnRightThumbPaint(wxPaintEvent &event);
    void OnLink(wxCommandEvent &event);
    void OnUnlink(wxCommandEvent &event);
    void OnMatch(wxCommandEvent &event);
    void OnDetail(wxCommandEvent &event);

    // The pair of the selection: the first pair of the two selected photos
    // in either order, -1 for none.
    int SelectedPairIndex() const;
    // The pairs as matrix cells (photo indices), pairs naming an unknown
    // photo left out; `index` gets each cell's pair index.
    std::vector<PairCellRef> PairCells(std::vector<int> *index = nullptr) const;

    wxNotebook *notebook = nullptr;
    wxListCtrl *posList = nullptr;
    wxPanel *pairsPage = nullptr, *pairView = nullptr, *sidePanel = nullptr;
    wxPanel *leftThumb = nullptr, *rightThumb = nullptr;
    wxStaticText *leftLabel = nullptr, *rightLabel = nullptr;
    // "Code", "Xs:", "Ys:", "Zs:", "Phi:", "Omega:", "Kappa:", "Feature".
    wxTextCtrl *codeField = nullptr, *featureField = nullptr;
    wxTextCtrl *orientationFields[6] = {};
    wxButton *linkButton = nullptr, *unlinkButton = nullptr, *matchButton = nullptr, *detailButton = nullptr;
    wxButton *clearButton = nullptr, *fromFileButton = nullptr, *fromExifButton = nullptr, *modifyButton = nullptr;
    wxButton *closeButton = nullptr;

    int selectedFirst = -1, selectedSecond = -1;
    const int cellSize = kPairCell;
    bool syncingSelection = false;
    wxPoint pressPoint{0, 0}, lastDragPoint{0, 0};
    PairViewState view;  // zoom and pan offset

private:
    bool SelectionValid() const;
    int PhotoIndexOf(int id) const;
    void PaintThumb(wxPanel *panel, int photo);
    void SizeFromDisplay();

    wxDECLARE_EVENT_TABLE();
};

// The POS command: the dialog over the main window, modal.
void RunPosCommand();
