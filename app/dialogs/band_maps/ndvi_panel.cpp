/*
 * Builds three grids with button columns and turns button presses into calls on the main window's
 * band workspace. Handlers that use the workspace fetch it afresh, do nothing when there is none,
 * and refill the affected grids after a change, so a row number is also an index into the
 * workspace's array. The work has an order: sources supply bands, a layer holds a formula over
 * them, generating computes the layer, and classifying the current layer yields the map and
 * classes that the last two exports need. The current layer is tracked apart from the row selected
 * in the layer grid.
 */
#include "dialogs/band_maps/ndvi_panel.h"

#include <cstdlib>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include <dem.h>
#include <vexa.h>

#include "dialogs/band_maps/band_map_rules.h"
#include "dialogs/band_maps/ndvi_classify_dialog.h"
#include "dialogs/band_maps/ndvi_layer_dialog.h"
#include "dialogs/band_maps/ndvi_layer_res_dialog.h"
#include "dialogs/band_maps/ndvi_source_dialog.h"
#include "dialogs/dialog_fields.h"
#include "frame/frame_services.h"
#include "shell/grid/dark_grid.h"
#include "shell/theme/vexa_dialogs.h"
#include "shell/vex_app.h"

// Left empty because the constructor attaches the handlers with Bind.
wxBEGIN_EVENT_TABLE(NdviPanel, wxScrolledWindow)
wxEND_EVENT_TABLE()

namespace {

const wxColour kForeground(224, 230, 239), kBackground(30, 35, 43);

void ShowError(const wxString &message)
{
    wxMessageBox(message, _("Error"), wxOK | wxICON_ERROR | wxCENTRE, MainWindow());
}

void ShowDone(const wxString &message) { wxMessageBox(message, wxMessageBoxCaptionStr, wxOK | wxCENTRE); }

// The band of every source of the workspace, in order.
std::vector<int> SourceBands(const ndvi_t &ws)
{
    std::vector<int> bands;
    // Duplicates are kept: two sources for the same band give that band twice.
    for (int i = 0; i < ws.nsource; ++i) bands.push_back(ws.sources[i]->band);
    return bands;
}

// A save chooser with one filter: the chosen path, with the filter's
// extension appended when the name has none (GTK does not append it);
// empty when cancelled.
wxString ChooseSavePath(wxWindow *parent, const wxString &wildcard, const wxString &extension)
{
    wxFileDialog save(parent, wxEmptyString, wxEmptyString, wxEmptyString, wildcard,
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (save.ShowModal() != wxID_OK) return wxString();
    wxFileName path(save.GetPath());
    // With extension "tif", "field" becomes "field.tif", while "field.tiff" already has an
    // extension and stays as typed.
    if (!path.HasExt()) path.SetExt(extension);
    return path.GetFullPath();
}

}  // namespace

// The position and size arguments are ignored: the pane starts at 493 by 495 and its sizers
// arrange the contents.
NdviPanel::NdviPanel(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxScrolledWindow(parent, id, wxDefaultPosition, wxSize(493, 495), wxTAB_TRAVERSAL | wxVSCROLL, "id")
{
    SetForegroundColour(kForeground);
    SetBackgroundColour(kBackground);
    auto *top = new wxBoxSizer(wxVERTICAL);

    // Builds one titled box with a grid on the left and a column of buttons on the right. The grid
    // and button members are passed by reference or by address, so the call itself fills them in;
    // they are null until their section has run.
    const auto section = [&](const wxString &title, DarkGrid *&grid, const char *gridName,
                             std::initializer_list<std::pair<wxButton **, std::pair<wxString, const char *>>> buttons,
                             int proportion) {
        auto *box = new wxStaticBoxSizer(wxHORIZONTAL, this, title);
        // The static box, not the panel, is the parent, as wxWidgets advises for controls placed
        // inside a wxStaticBoxSizer.
        grid = new DarkGrid(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS, gridName);
        box->Add(grid, 5, wxALL | wxEXPAND, 5);
        auto *column = new wxBoxSizer(wxVERTICAL);
        for (const auto &[button, label] : buttons) {
            *button = new wxButton(box->GetStaticBox(), wxID_ANY, label.first, wxDefaultPosition, wxDefaultSize, 0,
                                   wxDefaultValidator, label.second);
            (*button)->SetMinSize(wxSize(40, -1));
            column->Add(*button, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
        }
        box->Add(column, 1, wxALL | wxEXPAND, 5);
        top->Add(box, proportion, wxALL | wxEXPAND, 5);
    };
    // The last argument is the section's share of the height: 2, 3 and 4 for the three sections,
    // so the class grid gets the largest part. The exit button below has proportion 0 and keeps
    // its own height.
    section(_("Data source"), sourceGrid, "ID_GRID1",
            {{&addSourceButton, {_("Add"), "ID_BUTTON2"}}, {&deleteSourceButton, {_("Delete"), "ID_BUTTON3"}}}, 2);
    section(_("Index calculate"), layerGrid, "ID_GRID2",
            {{&addLayerButton, {_("Add"), "ID_BUTTON4"}},
             {&deleteLayerButton, {_("Delete"), "ID_BUTTON5"}},
             {&generateButton, {_("Generate"), "ID_BUTTON7"}},
             {&exportLayerButton, {_("Export"), "ID_BUTTON6"}}},
            3);
    section(_("Index analyse"), classGrid, "ID_GRID3",
            {{&classifyButton, {_("Classify"), "ID_BUTTON8"}},
             {&exportClassButton, {_("Export"), "ID_BUTTON9"}},
             {&polygonButton, {_("Polygon"), "ID_BUTTON10"}}},
            4);
    exitButton = new wxButton(this, wxID_ANY, _("Exit multispectral"), wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "ID_BUTTON1");
    const wxSize best = exitButton->GetBestSize();
    // Guarantees room for the whole label in any translation: the width is at least the text plus
    // 32 DIP and the height at least 36 DIP, even where the native best size is smaller.
    exitButton->SetMinSize(wxSize(std::max(best.x, exitButton->GetTextExtent(exitButton->GetLabel()).x + FromDIP(32)),
                                  std::max(best.y, FromDIP(36))));
    top->Add(exitButton, 0, wxALL | wxEXPAND, FromDIP(10));

    // Has to follow the three section calls, which create these grids.
    for (DarkGrid *grid : {sourceGrid, layerGrid, classGrid}) {
        grid->SetBackgroundColour(kBackground);
        grid->SetLightTextColours(kForeground);
    }
    // Numbers the columns from 0 in list order. The refresh methods write cells by these numbers,
    // so reordering a list here means changing them too; the source path, for example, is column
    // 3.
    const auto columns = [](DarkGrid *grid, std::initializer_list<std::pair<wxString, int>> list) {
        int col = 0;
        for (const auto &[label, width] : list) grid->AddColumn(col++, label, 0, width);
    };
    columns(sourceGrid, {{_("Type"), 50}, {_("Cell"), 50}, {_("Channel"), 50}, {_("Path"), 100}});
    columns(layerGrid, {{_("Name"), 50}, {_("Equation"), 200}});
    columns(classGrid, {{_("Color"), 50}, {_("Min"), 50}, {_("Max"), 50}, {_("Area"), 100}});

    addSourceButton->Bind(wxEVT_BUTTON, &NdviPanel::OnAddSource, this);
    deleteSourceButton->Bind(wxEVT_BUTTON, &NdviPanel::OnDeleteSource, this);
    addLayerButton->Bind(wxEVT_BUTTON, &NdviPanel::OnAddLayer, this);
    deleteLayerButton->Bind(wxEVT_BUTTON, &NdviPanel::OnDeleteLayer, this);
    generateButton->Bind(wxEVT_BUTTON, &NdviPanel::OnGenerateLayer, this);
    exportLayerButton->Bind(wxEVT_BUTTON, &NdviPanel::OnExportLayer, this);
    // A double click is the only grid event handled; merely selecting a layer row leaves the
    // current layer as it is.
    layerGrid->Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &NdviPanel::OnLayerDoubleClick, this);
    classifyButton->Bind(wxEVT_BUTTON, &NdviPanel::OnClassify, this);
    exportClassButton->Bind(wxEVT_BUTTON, &NdviPanel::OnExportClassification, this);
    polygonButton->Bind(wxEVT_BUTTON, &NdviPanel::OnExportPolygons, this);
    exitButton->Bind(wxEVT_BUTTON, &NdviPanel::OnExitMultispectral, this);

    SetSizer(top);
    // A horizontal rate of 0 turns sideways scrolling off, so the pane scrolls only vertically, in
    // steps of 12 DIP.
    SetScrollRate(0, FromDIP(12));
    VexaDialogs::ApplyWindowTheme(this);
    Layout();
}

NdviPanel::~NdviPanel() = default;

bool NdviPanel::ShouldScrollToChildOnFocus(wxWindow *) { return false; }

void NdviPanel::RefreshAll()
{
    // The order is free, since each call reads the workspace for itself. The layer refresh also
    // drops the current layer, so after this Classify does nothing until a layer is generated or
    // double-clicked.
    RefreshSourceGrid();
    RefreshLayerGrid();
    RefreshClassGrid();
}

void NdviPanel::RefreshSourceGrid()
{
    // Clearing comes before the workspace check, so that without a workspace the grid ends up
    // empty instead of showing old rows.
    sourceGrid->ClearRows();
    const ndvi_t *ws = MainBandWorkspace();
    if (!ws) return;
    for (int i = 0; i < ws->nsource; ++i) {
        const ndvi_source_t &s = *ws->sources[i];
        const char *band = ndvi_band_name(s.band);
        // The name may come back null, which is shown as an empty cell. The row is inserted even
        // so, because skipping it would shift later rows away from their source indices.
        sourceGrid->InsertRow(i, wxString::FromUTF8(band ? band : ""));
        sourceGrid->SetCellText(i, 1, wxString::Format("%.4f", s.dom.cell));
        sourceGrid->SetCellText(i, 2, wxString::Format("%d", s.channel));
        sourceGrid->SetCellText(i, 3, wxString::FromUTF8(s.path));
    }
}

void NdviPanel::RefreshLayerGrid()
{
    // Layer indices may have moved since the last refresh, so a remembered one could now point at
    // a different layer.
    currentLayer_ = -1;
    layerGrid->ClearRows();
    const ndvi_t *ws = MainBandWorkspace();
    if (!ws) return;
    for (int i = 0; i < ws->nlayer; ++i) {
        layerGrid->InsertRow(i, wxString::FromUTF8(ws->layers[i]->name));
        layerGrid->SetCellText(i, 1, wxString::FromUTF8(ws->layers[i]->formula));
    }
    // This selection is what Generate, Export and Delete pick up through GetFirstSelectedRow. It
    // does not make the layer current for Classify.
    if (ws->nlayer > 0) layerGrid->SelectRow(ws->nlayer - 1);
}

void NdviPanel::RefreshClassGrid()
{
    classGrid->ClearRows();
    const ndvi_t *ws = MainBandWorkspace();
    if (!ws) return;
    for (int i = 0; i < ws->nclass; ++i) {
        const ndvi_class_t &c = ws->classes[i];
        // The colour appears twice, as text and as the cell's background. Row i is class i, the
        // number OnExportPolygons passes on.
        classGrid->InsertRow(i, wxString::FromUTF8(ClassColourText(c.r, c.g, c.b)));
        classGrid->SetCellBackgroundColour(i, 0, wxColour(c.r, c.g, c.b));
        classGrid->SetCellText(i, 1, wxString::Format("%.2f", c.min));
        classGrid->SetCellText(i, 2, wxString::Format("%.2f", c.max));
        classGrid->SetCellText(i, 3, wxString::Format("%.2f", c.area));
    }
    classGrid->ForceRefresh();
}

void NdviPanel::OnAddSource(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    if (!ws) return;
    NdviSourceDialog dialog(MainWindow());
    if (dialog.ShowModal() != wxID_OK) return;
    // No checks are needed on these values: the dialog accepts OK only with a valid band and a
    // path that fits, and its channel starts at 0. The selection indices are themselves the band
    // and channel numbers.
    const int band = dialog.bandChoice->GetSelection();
    const int channel = dialog.channelChoice->GetSelection();
    const std::string path = dialog.pathField->GetValue().utf8_string();
    ndvi_add_source(ws, band, channel, path.c_str());
    RefreshSourceGrid();
}

void NdviPanel::OnDeleteSource(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    const int row = sourceGrid->GetFirstSelectedRow();
    // The selected row is -1 when nothing is selected. It serves directly as the source index,
    // which holds because the grid is refilled after each addition or removal.
    if (!ws || row < 0) return;
    ndvi_delete_source(ws, row);
    RefreshSourceGrid();
}

void NdviPanel::OnAddLayer(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    if (!ws) return;
    NdviLayerDialog dialog(MainWindow());
    // The sources decide which band and equation buttons are usable, so this has to be done before
    // the dialog is shown.
    dialog.EnableButtons(ButtonsForSources(SourceBands(*ws)));
    dialog.nameField->SetValue(wxString::FromUTF8(DefaultLayerName(ws->nlayer)));
    if (dialog.ShowModal() != wxID_OK) return;
    // An empty name or formula abandons the addition without a message; the dialog has already
    // closed and its input is lost.
    if (dialog.nameField->GetValue().empty() || dialog.formulaField->GetValue().empty()) return;
    const std::string name = dialog.nameField->GetValue().utf8_string();
    const std::string formula = dialog.formulaField->GetValue().utf8_string();
    const float noData = static_cast<float>(LeadingNumber(dialog.noDataField->GetValue()));
    ndvi_add_layer(ws, name.c_str(), formula.c_str(), noData);
    RefreshLayerGrid();
}

void NdviPanel::OnDeleteLayer(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    const int row = layerGrid->GetFirstSelectedRow();
    if (!ws || row < 0) return;
    ndvi_delete_layer(ws, row);
    RefreshLayerGrid();
    // The class grid is refilled as well, so it shows the classes the workspace holds after the
    // removal.
    RefreshClassGrid();
    currentLayer_ = -1;
}

void NdviPanel::OnGenerateLayer(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    if (!ws || ws->nlayer == 0) return;
    NdviLayerResDialog dialog(MainWindow());
    // Entries go in by layer index, so the selection read back below can index ws->layers
    // directly.
    for (int i = 0; i < ws->nlayer; ++i) {
        dialog.layerChoice->Append(wxString::FromUTF8(ws->layers[i]->name));
        dialog.resolutionField->SetValue(wxString::Format("%.6f", ws->layers[i]->cell));
    }
    const int row = layerGrid->GetFirstSelectedRow();
    // With no valid row the choice stays unselected. If the user then presses OK without choosing,
    // GetSelection gives -1 and the range check below ends the handler.
    if (row >= 0 && row < ws->nlayer) dialog.layerChoice->SetSelection(row);
    if (dialog.ShowModal() != wxID_OK) return;
    const int chosen = dialog.layerChoice->GetSelection();
    const double cell = LeadingNumber(dialog.resolutionField->GetValue());
    if (chosen < 0 || chosen >= ws->nlayer) return;
    // The products library needs a source for every band the formula names.
    const std::vector<int> missing = BandsWithoutSource(ws->layers[chosen]->formula, SourceBands(*ws));
    if (!missing.empty()) {
        wxString bands;
        // The separator is added only once the text is non-empty, so one missing band reads "a"
        // and three read "a, b, c".
        for (int b : missing) bands += (bands.empty() ? "" : ", ") + wxString::FromUTF8(BandText(b));
        ShowError(wxString::Format(_("No source for the band(s) %s of the equation!"), bands));
        return;
    }
    ndvi_generate_layer(ws, ws->layers[chosen], cell);
    // Shown only after generation, so that the view gets the new data; the layer then becomes the
    // one Classify works on.
    ShowMainSpectralLayer(chosen);
    currentLayer_ = chosen;
}

void NdviPanel::OnLayerDoubleClick(wxGridEvent &event)
{
    // Shows the layer without computing anything, and makes it current so that a layer generated
    // earlier can be classified without generating it again.
    ShowMainSpectralLayer(event.GetRow());
    currentLayer_ = event.GetRow();
}

void NdviPanel::OnExportLayer(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    const int row = layerGrid->GetFirstSelectedRow();
    if (!ws || row < 0 || row >= ws->nlayer) return;
    const ndvi_layer_t &layer = *ws->layers[row];
    // A layer holds only its name and formula until it is generated; a zero width or height means
    // there is no raster to write.
    if (layer.width * layer.height == 0) return ShowError(_("Please generate layer data first!"));
    const wxString path = ChooseSavePath(this, _("Tiff file(*.tif)|*.tif"), "tif");
    if (path.empty()) return;
    if (ndvi_export_layer(ws, row, path.utf8_string().c_str())) ShowDone(_("Export spectral layer finished."));
}

void NdviPanel::OnClassify(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    // Works on the current layer, not the selected row. The index is -1 after every refresh of the
    // layer grid, so adding or deleting a layer means generating or double-clicking one before
    // classifying.
    if (!ws || ws->nlayer == 0 || currentLayer_ < 0 || currentLayer_ >= ws->nlayer) return;
    NdviClassifyDialog dialog(MainWindow());
    if (dialog.ShowModal() != wxID_OK) return;
    const int count = dialog.countSpin->GetValue();
    const int method = dialog.methodChoice->GetSelection();
    ndvi_generate_map(ws, ws->layers[currentLayer_], count, method);
    // The class grid is read from the workspace, so it can be refilled only after the map has been
    // generated.
    RefreshClassGrid();
    ShowMainSpectralMap();
}

void NdviPanel::OnExportClassification(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    if (!ws) return;
    // The map layer is null until a classification exists, which is a different condition from
    // having generated layers.
    if (!ws->map_layer) return ShowError(_("Please generate classification data first!"));
    const wxString path = ChooseSavePath(this, _("Tiff file(*.tif)|*.tif"), "tif");
    if (path.empty()) return;
    if (ndvi_export_map(ws, path.utf8_string().c_str())) ShowDone(_("Export spectral classification finished."));
}

void NdviPanel::OnExportPolygons(wxCommandEvent &)
{
    ndvi_t *ws = MainBandWorkspace();
    // Exports the one class whose row is selected. Its row number is the class index, passed as
    // uint8_t, so it has to lie within 0 to 255.
    const int row = classGrid->GetFirstSelectedRow();
    if (!ws || row < 0) return;
    if (!ws->map_layer) return ShowError(_("Please generate classification data first!"));
    const wxString path = ChooseSavePath(this, _("Autodesk dxf file(*.dxf)|*.dxf"), "dxf");
    if (path.empty()) return;
    gpc_polygon *polygons = nullptr;
    const int count = ndvi_map_polygonize(g_context, ws, static_cast<uint8_t>(row), &polygons);
    if (vexa_export_gpc_polygon(g_context, count, polygons, path.utf8_string().c_str()))
        ShowDone(_("Export contour polygon finished."));
    // The polygon array belongs to this handler, whether or not the export succeeded.
    // gpc_free_polygon releases only the contours inside each polygon, so it must run for every
    // entry before the array itself is freed.
    for (int i = 0; i < count; ++i) gpc_free_polygon(&polygons[i]);
    std::free(polygons);
}

void NdviPanel::OnExitMultispectral(wxCommandEvent &)
{
    // No is the default button, so pressing Enter by habit keeps the mode.
    if (wxMessageBox(_("Are you sure to quit multi spectral analyse?"), _("Warning"),
                     wxYES_NO | wxNO_DEFAULT | wxCENTRE, MainWindow()) != wxYES)
        return;
    // Leaving comes first, so the grids are refilled from the state that remains afterwards and
    // come out empty if the workspace is gone.
    ExitMainSpectralMode();
    RefreshSourceGrid();
    RefreshLayerGrid();
    RefreshClassGrid();
}
