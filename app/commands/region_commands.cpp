/*
 * Runs elevation point extraction and orthophoto region editing on the main window's products. The
 * elevation request lives outside the dialog, so it survives closing the dialog to draw a
 * boundary: RunSetElevationRegion puts the polygon into it and posts the command that shows the
 * dialog again. Cancel or a finished extraction clears it. The orthophoto edit runs in one modal
 * pass and keeps no such state.
 */
#include "commands/region_commands.h"

#include <algorithm>
#include <cstring>

#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <dem.h>
#include <vexa.h>

#include "commands/dialog_commands.h"
#include "dialogs/dom_edit_dialog.h"
#include "dialogs/elevation_point_dialog.h"
#include "dialogs/elevation_request.h"
#include "frame/frame_services.h"
#include "frame/ribbon/ribbon_table.h"
#include "shell/vex_app.h"
#include "view/tools/tool_modes.h"

void RunElevationCommand()
{
    if (!g_context || vexa_thread_finish(g_context)) return;
    const MainProducts records = MainProductRecords();
    if (!records.dsm || records.dsm->nx * records.dsm->ny <= 0) {
        wxMessageBox(MissingDsmMessage(), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
        return;
    }
    // A request left from a drawing round is reused with its region and settings; a new one is
    // made only when none is set.
    elevation_point_t *request = MainElevationRequest();
    if (!request) {
        request = NewElevationRequest(g_context, records.dsm, records.dtm);
        if (!request) return;
        SetMainElevationRequest(request);
    }
    int result = wxID_CANCEL;
    {
        // The inner scope destroys the dialog, which was given the request pointer, before the
        // request can be cleared below.
        ElevationPointDialog dialog(MainWindow(), request);
        result = dialog.ShowModal();
    }
    if (result == kElevationDrawBoundary) {
        // The request stays registered here, ready for the polygon.
        BeginMainDrawing(kToolElevation);
    } else if (result == wxID_CANCEL) {
        SetMainElevationRequest(nullptr);
    } else if (result == wxID_OK) {
        {
            wxBusyCursor busy;
            vexa_extract_elevation_point(g_context, request);
        }
        // Changed settings are copied to the project and exported while the request is still set,
        // as it is cleared right after.
        if (ElevationSettingsChanged(*request, g_context->elecfg)) {
            g_context->elecfg.data_source = request->data_source;
            g_context->elecfg.common_dist = request->common_dist;
            g_context->elecfg.feature_dist = request->feature_dist;
            vexa_export_elecfg(g_context);
        }
        SetMainElevationRequest(nullptr);
    }
}

void RunSetElevationRegion(const std::vector<GroundPoint> &polygon)
{
    if (polygon.size() < 3 || !g_context) return;
    elevation_point_t *request = MainElevationRequest();
    if (!request) {
        const MainProducts records = MainProductRecords();
        request = NewElevationRequest(g_context, records.dsm, records.dtm);
        if (!request) return;
        SetMainElevationRequest(request);
    }
    SetElevationRegion(request, polygon);
    PostMainRibbonCommand(kCmdElevation);
}

void RunDomEdit(const std::vector<GroundPoint> &polygon)
{
    if (!g_context || vexa_thread_finish(g_context) || polygon.size() < 3) return;
    dom_t *dom = MainProductRecords().dom;
    if (!dom || dom->nx * dom->ny < 1 || dom->cell <= 0) return;
    std::vector<int32_t> pixels = DomPixelPolygon(*dom, polygon);
    // The size is tested on the polygon in orthophoto pixels, before the read-only check and the
    // dialog.
    if (DomRegionTooLarge(pixels)) {
        wxMessageBox(_("Selected region is too large!"), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
        return;
    }
    // Apply writes the orthophoto's tiles.
    if (RefuseReadOnlyProject()) return;
    DomEditDialog dialog(MainWindow());
    dialog.LoadCandidates(dom, std::move(pixels));
    if (dialog.ShowModal() != wxID_OK) return;
    int tiles[4];
    // The copy takes all four slots whatever was updated; `n`, capped at four, says how many of
    // them count.
    const int n = std::min(dialog.Record().nupdated, 4);
    std::memcpy(tiles, dialog.Record().updated, sizeof tiles);
    ReimportMainDomTiles(n, tiles);
}
