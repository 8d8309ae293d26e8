// The multispectral pane: band sources, formula layers and the classes of the
// last classification, with the buttons that add, remove, generate,
// classify and export them, and the way out of multispectral mode. It keeps
// no band-map data of its own: it works on the main window's workspace.
#pragma once

#include <wx/scrolwin.h>

class DarkGrid;
class wxButton;
class wxGridEvent;

class NdviPanel : public wxScrolledWindow {
public:
    NdviPanel(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
              const wxSize &size = wxDefaultSize);
    ~NdviPanel() override;

    // Refills the source, layer and class grids from the workspace.
    void RefreshAll();
    void RefreshSourceGrid();
    // Also forgets the current layer and selects the last row.
    void RefreshLayerGrid();
    void RefreshClassGrid();

    // The layer Classify works on (-1 none): set by Generate and by a double
    // click on a layer row.
    int CurrentLayer() const { return currentLayer_; }

    DarkGrid *sourceGrid = nullptr, *layerGrid = nullptr, *classGrid = nullptr;
    wxButton *addSourceButton = nullptr, *deleteSourceButton = nullptr;
    wxButton *addLayerButton = nullptr, *deleteLayerButton = nullptr, *generateButton = nullptr,
             *exportLayerButton = nullptr;
    wxButton *classifyButton = nullptr, *exportClassButton = nullptr, *polygonButton = nullptr;
    wxButton *exitButton = nullptr;

protected:
    // A pressed button's focus scrolls nothing: the box holding it is scrolled
    // into view otherwise, and the button moves away from under the pointer
    // before the release, which then presses nothing.
    bool ShouldScrollToChildOnFocus(wxWindow *child) override;

private:
    void OnAddSource(wxCommandEvent &event);
    void OnDeleteSource(wxCommandEvent &event);
    void OnAddLayer(wxCommandEvent &event);
    void OnDeleteLayer(wxCommandEvent &event);
    void OnGenerateLayer(wxCommandEvent &event);
    void OnExportLayer(wxCommandEvent &event);
    void OnLayerDoubleClick(wxGridEvent &event);
    void OnClassify(wxCommandEvent &event);
    void OnExportClassification(wxCommandEvent &event);
    void OnExportPolygons(wxCommandEvent &event);
    void OnExitMultispectral(wxCommandEvent &event);

    int currentLayer_ = -1;

    wxDECLARE_EVENT_TABLE();
};
