// DSM, DTM, DOM and contours: each opens its product's dialog, ends the old product's
// display, frees its record and starts the product job that fills it again.
#include <cmath>

#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <dem.h>
#include <vexa.h>

#include "commands/dialog_commands.h"
#include "dialogs/contour_config_dialog.h"
#include "dialogs/dom_config_dialog.h"
#include "dialogs/dsm_config_dialog.h"
#include "dialogs/filter_param_dialog.h"
#include "frame/frame_services.h"
#include "shell/vex_app.h"

namespace {

// Despite its name, vexa_thread_finish is non-zero while a job still runs, so true means that no
// new command may start. A null context counts as busy too, which lets the commands use g_context
// freely after this check.
bool Busy() { return !g_context || vexa_thread_finish(g_context); }

// The size of the tile grid decides: a null record and one of 0 tiles both count as having no
// data.
bool HasData(const dsm_t *record) { return record && record->nx * record->ny > 0; }

// The DSM the command needs; tells the user when there is none.
bool NeedDsm(const MainProducts &records)
{
    if (HasData(records.dsm)) return true;
    wxMessageBox(MissingDsmMessage(), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
    return false;
}

}  // namespace

wxString MissingDsmMessage() { return _("There is no DSM data,please generate DSM firstly."); }

wxString MissingDemMessage() { return _("There is no DEM data,please generate DEM firstly."); }

void RunDsmCommand()
{
    const MainProducts records = MainProductRecords();
    if (Busy() || !records.dsm) return;
    DSMConfigDialog dialog(MainWindow());
    // The pre-fills are multiples of the project's ground resolution, so they follow the project
    // and not the last dialog.
    dialog.Prefill(DsmPrefill(vexa_get_ground_resolution(g_context), g_context->featcfg.level, 1024.0));
    // Until the dpt_flow step is finished the dialog starts on source 0; the user may still change
    // it.
    if (!g_context->dpt_flow.isfinish) dialog.sourceChoice->SetSelection(0);
    if (dialog.ShowModal() != wxID_OK) return;
    // The display has to let go of the old tiles before the next line frees them. The display
    // number is the job's kind plus 3 in all four commands.
    EndProductDisplay(3);
    vexa_free_dsm(records.dsm);
    // Braces zero the whole request, so fields this command doesn't set reach the job as 0 or
    // null.
    prd_job_t request{};
    request.kind = 0;
    request.ctx = g_context;
    ApplyDsmFields(dialog.Fields(), request);
    request.dsm = records.dsm;
    StartProductJob(request);
}

void RunDtmCommand()
{
    const MainProducts records = MainProductRecords();
    if (Busy() || !records.dsm || !NeedDsm(records)) return;
    FilterParamDialog dialog(MainWindow());
    dialog.SetTitle(_("Generate DTM"));
    double cell = 0, slope = 0, distance = 0;
    int window = 0;
    vexa_get_filter_param(&cell, &slope, &distance, &window);
    dialog.Prefill(FilterPrefill(cell, slope, distance, window));
    if (dialog.ShowModal() != wxID_OK) return;
    EndProductDisplay(4);
    const FilterValues v = ReadFilterTexts(dialog.Texts());
    // Stored in the library as well as in the request, so that the next filter dialog, which is
    // pre-filled from vexa_get_filter_param, shows these values.
    vexa_set_filter_param(v.cell, v.slope, v.distance, v.window);
    vexa_free_dsm(records.dtm);
    prd_job_t request{};
    request.kind = 1;
    request.ctx = g_context;
    request.filter_cell = v.cell;
    request.filter_slope = v.slope;
    request.filter_max_distance = v.distance;
    request.filter_max_window = v.window;
    request.dsm = records.dsm;
    request.dem = records.dtm;
    StartProductJob(request);
}

void RunDomCommand()
{
    const MainProducts records = MainProductRecords();
    if (Busy() || !records.dsm || !NeedDsm(records)) return;
    DOMConfigDialog dialog(MainWindow());
    dialog.groundField->ChangeValue(DomPrefill(vexa_get_ground_resolution(g_context)));
    if (dialog.ShowModal() != wxID_OK) return;
    prd_job_t request{};
    // Read before the old display ends, so that the refusal below leaves the present orthophoto
    // shown and intact.
    ApplyDomFields(dialog.Fields(), request);
    // An orthophoto on a terrain model that was never made would fail
    // without a word on the job thread.
    if (request.dom_source == 1 && !HasData(records.dtm)) {
        wxMessageBox(MissingDemMessage(), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
        return;
    }
    EndProductDisplay(5);
    const dom_t *dom = records.dom;
    // Unlike the other products, the old orthophoto is freed only when its cell size changes:
    // going from 1.0 to 0.5 frees it, while 1.0 again keeps the record for the job.
    if (dom->nx * dom->ny > 0 && std::fabs(dom->cell - request.dom_cell) > 1e-6) vexa_free_dom(records.dom);
    request.kind = 2;
    request.ctx = g_context;
    request.dsm = records.dsm;
    request.dem = records.dtm;
    request.dom = records.dom;
    StartProductJob(request);
}

void RunContourCommand()
{
    const MainProducts records = MainProductRecords();
    if (Busy() || !records.dsm || !records.contour || !NeedDsm(records)) return;
    ContourConfigDialog dialog(MainWindow());
    if (dialog.ShowModal() != wxID_OK) return;
    prd_job_t request{};
    ApplyContourFields(dialog.Fields(), request);
    // Source 1 draws the contours from the terrain model, which NeedDsm doesn't check; with
    // another source an empty DTM is no obstacle.
    if (request.contour_source == 1 && !HasData(records.dtm)) {
        wxMessageBox(MissingDemMessage(), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
        return;
    }
    EndProductDisplay(6);
    vexa_free_contour(records.contour);
    request.kind = 3;
    request.ctx = g_context;
    request.dsm = records.dsm;
    request.dem = records.dtm;
    request.contour = records.contour;
    StartProductJob(request);
}
