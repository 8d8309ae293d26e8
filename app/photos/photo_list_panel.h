// The object notebook's "Photo" page: one row per photo of the engine
// context, in its order (row i is photo i): id, file name, the orientation in
// use and its rms. A click makes the photo the selected object, a double
// click shows it in the image view; the context menu deletes the selected
// photos and opens a photo's properties.
#pragma once

#include <wx/panel.h>

class DarkGrid;
class wxGridEvent;

class PhotoListPanel : public wxPanel {
public:
    PhotoListPanel(wxWindow *parent, wxWindowID id);
    ~PhotoListPanel() override;

    // Brings the rows in line with the context's photos.
    void RefreshList();
    DarkGrid *Grid() const { return grid_; }

    void OnDeletePhotos(wxCommandEvent &event);
    void OnShowProperties(wxCommandEvent &event);

    static const long ID_GRID1, ID_DEL, ID_PROPERTIES;

private:
    void OnSelectCell(wxGridEvent &event);
    void OnCellDoubleClick(wxGridEvent &event);
    void OnCellRightClick(wxGridEvent &event);
    void OnSize(wxSizeEvent &event);

    DarkGrid *grid_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};
