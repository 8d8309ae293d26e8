// The main window's processing commands and what follows a finished job.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <wx/msgdlg.h>
#include <wx/timer.h>

#include <dem.h>
#include <vexa.h>

#include "commands/job_followup.h"
#include "frame/frame_services.h"
#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"

namespace {

bool JobRunning() { return !g_context || vexa_thread_finish(g_context); }

bool Confirm(wxWindow *parent, const wxString &message, const wxString &caption)
{
    wxMessageDialog ask(parent, message, caption, wxYES_NO | wxNO_DEFAULT | wxCENTRE);
    return ask.ShowModal() == wxID_YES;
}

void Start(int code, const vexa_batch_param_t *params = nullptr) { g_mainFrame->StartJob(code, params); }

}  // namespace

bool VexFrame::StartJob(int code, const vexa_batch_param_t *params)
{
    if (readOnly_ && code != VEXA_JOB_RELOAD) {
        // Jobs write the project as they go.
        wxMessageBox(_("The project is open read-only: another program has it open. It cannot be processed here."),
                     JobName(code), wxOK | wxICON_WARNING, this);
        return false;
    }
    if (!vexa_start_thread(g_context, code, params, wxGetApp().GetHostName().utf8_str())) return false;
    runningJob_ = code;
    runningBatch_ = BatchRecord{};
    if (params) runningBatch_.requested = *params;
    cancelRequested_ = false;
    statusView->SetNotice(wxEmptyString);
    return true;
}

void VexFrame::ResetOrientationScene()
{
    ResetPreview();
    previewOrientedCount_ = 0;
}

void VexFrame::ShowOrientationPreview(const std::shared_ptr<const OrientationPreviewSnapshot> &snapshot)
{
    if (snapshot) {
        previewOrientedCount_ = snapshot->orientedCount;
        DrawOrientationPreview(*snapshot);
    }
    PreviewDrawn();
}

namespace {

// Why a command of calibration and coded-target projects cannot run now;
// empty when it can.
wxString CalibrationCommandRefusal()
{
    if (!g_context || !g_context->path[0]) return _("Open or create a project first.");
    if (vexa_thread_finish(g_context)) return _("A job is running; wait until it ends.");
    if (g_context->type != 0 && g_context->type != 1)
        return _("This command is for camera calibration and coded-target projects; the open project is a 3D "
                 "reconstruction project.");
    if (g_context->npht < 1) return _("The project holds no photos.");
    return wxString();
}

bool RefuseCalibrationCommand(wxWindow *parent, const wxString &caption)
{
    const wxString why = CalibrationCommandRefusal();
    if (why.empty()) return false;
    wxMessageBox(why, caption, wxOK | wxICON_INFORMATION, parent);
    return true;
}

}  // namespace

void VexFrame::OnCalib(wxCommandEvent &)
{
    if (RefuseCalibrationCommand(this, _("Calib"))) return;
    if (g_context->type == 0) {
        Start(VEXA_JOB_CALIBRATION);
    } else {
        ResetOrientationScene();
        Start(VEXA_JOB_ORIENTATION);
    }
}

void VexFrame::OnCode(wxCommandEvent &)
{
    if (RefuseCalibrationCommand(this, _("Code"))) return;
    if (Confirm(this, _("Extract code target will take some time,will you continue?"), _("Extract")))
        vexa_extract_tpt(g_context);
}

void VexFrame::OnAT(wxCommandEvent &)
{
    if (JobRunning() || g_context->type < 2) return;
    if (!Confirm(this, _("AT will clear old data and take some time,will you continue?"), _("AT"))) return;
    batchParams = vexa_batch_param_t{};
    if (g_context->type == 2) {
        bool rematch = true;
        if (g_context->npair >= 1) {
            wxMessageDialog ask(this, _("There was old match result,would you please rematch agin?"), _("AT"),
                                wxYES_NO | wxNO_DEFAULT | wxCENTRE);
            rematch = ask.ShowModal() != wxID_NO;
        }
        if (rematch) batchParams.features = batchParams.matching = 1;
    }
    batchParams.orientation = 1;
    productJob.do_dsm = productJob.do_dem = productJob.do_dom = productJob.do_contour = 0;
    ResetOrientationScene();
    Start(VEXA_JOB_BATCH, &batchParams);
}

void VexFrame::OnAdjust(wxCommandEvent &)
{
    if (JobRunning() || g_context->npht < 1) return;
    if (Confirm(this, _("Adjustment will take some time,will you continue?"), _("Adjust"))) Start(VEXA_JOB_ADJUSTMENT);
}

void VexFrame::OnTin(wxCommandEvent &)
{
    if (JobRunning() || g_context->type < 1) return;
    if (!Confirm(this, _("Generating tin will take much time,please press Yes to continue."), _("TIN"))) return;
    vexa_clear_data(g_context, 6);
    Start(VEXA_JOB_TIN);
}

void VexFrame::OnTex(wxCommandEvent &)
{
    if (JobRunning() || g_context->type < 1) return;
    if (!Confirm(this, _("Generating tex will take much time,please press Yes to continue."), _("Tex"))) return;
    vexa_clear_data(g_context, 7);
    Start(VEXA_JOB_TEXTURE);
}

void VexFrame::OnMatchFinished(wxCommandEvent &)
{
    if (JobRunning() || g_context->type != 1) return;
    vexa_uncode_match(g_context);
    vexa_clear_ghost_wpt(g_context);
    vexa_export_wpt(g_context);
    wxMessageBox(_("Match finished!"), _("Info"), wxOK | wxCENTRE, nullptr);
}

void VexFrame::OnJobFinished(const vexa_prog_t &prog)
{
    // A batch reports the end of each of its stages while it goes on; the
    // end notice waits for its final report.
    const bool batchStage = runningJob_ == VEXA_JOB_BATCH && prog.type != VEXA_JOB_BATCH;
    const int selected = productJob.do_dsm + productJob.do_dem + productJob.do_dom + productJob.do_contour;
    const auto adjustmentFailed = [this] {
        wxMessageBox(_("Adjustment failed. Reconstruction processing has stopped."), _("Reconstruction stopped"),
                     wxOK | wxICON_WARNING, this);
    };
    if (batchStage) {
        // While a batch goes on, its job thread changes the records that the
        // views read: the views follow its stages once the batch has ended.
        runningBatch_.ended.push_back(prog.type);
        bool flags[kViewFlags];
        std::copy(viewFlags, viewFlags + kViewFlags, flags);
        bool spectral = spectralMode;
        if (FollowUpOfJob(prog, selected, flags, spectral).adjustmentFailed) adjustmentFailed();
        return;
    }
    // A batch's views: each ended stage's follow-up in turn, then its own.
    std::vector<int> kinds;
    if (prog.type == VEXA_JOB_BATCH) kinds = runningBatch_.ended;
    kinds.push_back(prog.type);
    JobFollowUp up;
    for (int kind : kinds) {
        vexa_prog_t ended = prog;
        ended.type = kind;
        const JobFollowUp one = FollowUpOfJob(ended, selected, viewFlags, spectralMode);
        if (kind == prog.type) up.adjustmentFailed = one.adjustmentFailed;
        if (one.meshDisplayMode >= 0) up.meshDisplayMode = one.meshDisplayMode;
        up.clearLayers.insert(up.clearLayers.end(), one.clearLayers.begin(), one.clearLayers.end());
        up.refreshProjectViews = up.refreshProjectViews || one.refreshProjectViews;
        up.reloadScene = up.reloadScene || one.reloadScene;
        up.startProducts = one.startProducts;
    }
    if (up.adjustmentFailed) adjustmentFailed();
    if (up.meshDisplayMode >= 0) meshDisplayMode = up.meshDisplayMode;
    for (int layer : up.clearLayers) ClearSceneLayer(layer);
    if (up.refreshProjectViews)
        RefreshProjectViews(true);
    else if (up.reloadScene)
        ReloadScene(true);
    if (up.startProducts) StartProductJob();
    if (prog.type == VEXA_JOB_RELOAD) ShowOpenFindings();
    if (prog.type == VEXA_JOB_RELOAD && !prog.cancel) return;

    const JobEndNotice notice =
        ComposeJobEndNotice(prog, cancelRequested_, runningBatch_, SummariseOrientation(g_context));
    runningJob_ = 0;
    cancelRequested_ = false;
    ShowProgress(0, wxEmptyString);  // a phase the job left open ends with it
    statusView->SetNotice(notice.text);
    std::fprintf(stderr, "JOB_END type=%d outcome=%d notice=%s\n", prog.type, static_cast<int>(notice.outcome),
                 static_cast<const char *>(notice.text.utf8_str()));
    // The adjustment's own message has said why already.
    if (notice.outcome == JobEndNotice::kFailed && !up.adjustmentFailed)
        wxMessageBox(notice.text, JobName(prog.type), wxOK | wxICON_ERROR, this);
}

void VexFrame::OnProductFinished(const vexa_prog_t &prog)
{
    // A product job that ends with the cancel flag set either was cancelled
    // by the user or failed; a failure is told with the job's last message.
    if (prog.cancel && !productCancelRequested) productFailure_ = wxString::FromUTF8(prog.msg);
    // What a cancelled or failed stage left behind is no product.
    if (prog.cancel && prog.type >= 0 && prog.type <= 3) productsFailed_ |= 1 << prog.type;
    // The product's layer shows the new records: its display ends now and
    // loads again once they have been read.
    if (!prog.cancel && FollowUpOfProduct(prog.type, viewFlags, spectralMode) >= 0) {
        UnloadProductLayer(prog.type + 3);
        reloadAfterRead_ = true;
    }
    productsPending_ = true;
    ReadProductsWhenIdle();
}

void VexFrame::ReadProductsWhenIdle()
{
    // The readers' progress runs the event loop: a notice or timer arriving
    // meanwhile waits for this reading to end.
    if (!productsPending_ || readingProducts_) return;
    if (g_context && vexa_thread_finish(g_context)) {
        if (!productTimer_) {
            productTimer_ = new wxTimer(this);
            Bind(wxEVT_TIMER, [this](wxTimerEvent &) { ReadProductsWhenIdle(); }, productTimer_->GetId());
        }
        productTimer_->StartOnce(50);
        return;
    }
    readingProducts_ = true;
    ReadProducts();
    if (productsFailed_ & 1) vexa_free_dsm(&dsm);
    if (productsFailed_ & 2) vexa_free_dsm(&dtm);
    if (productsFailed_ & 4) vexa_free_dom(&dom);
    if (productsFailed_ & 8) vexa_free_contour(&contour);
    productsFailed_ = 0;
    PopulateProjectTree();
    readingProducts_ = false;
    productsPending_ = false;
    // Reading ended every product display; a new product is shown fitted,
    // else the shown products come back in the view as it was.
    const bool fit = reloadAfterRead_;
    reloadAfterRead_ = false;
    ReloadScene(fit);
    if (!productFailure_.empty()) {
        const wxString message = wxString::Format(_("Product generation failed: %s"), productFailure_);
        productFailure_.clear();
        wxMessageBox(message, _("Warning"), wxOK | wxICON_WARNING | wxCENTRE, this);
    }
}

void VexFrame::FreeProducts()
{
    for (int kind : {3, 4, 5}) UnloadProductLayer(kind);
    vexa_free_dsm(&dsm);
    vexa_free_dsm(&dtm);
    vexa_free_dom(&dom);
    vexa_free_contour(&contour);
}

void VexFrame::ReadProducts()
{
    FreeProducts();
    if (!g_context || !g_context->path[0]) return;
    vexa_import_dom(g_context, &dom);
    vexa_import_dsm(g_context, &dsm);
    vexa_import_dem(g_context, &dtm);
    vexa_import_contour(g_context, &contour);
    // The terrain model lies in its surface model's plane, which only the
    // surface model's table records.
    if (dtm.nx * dtm.ny > 0) {
        dtm.proj1 = dsm.proj1, dtm.proj2 = dsm.proj2, dtm.proj3 = dsm.proj3;
        dtm.proj4 = dsm.proj4, dtm.proj5 = dsm.proj5, dtm.proj6 = dsm.proj6;
        dtm.proj7 = dsm.proj7, dtm.proj8 = dsm.proj8, dtm.proj9 = dsm.proj9;
    }
}

void VexFrame::StartProductJob()
{
    productJob.kind = 4;
    productJob.ctx = g_context;
    productJob.dsm = &dsm;
    productJob.dem = &dtm;
    productJob.dom = &dom;
    productJob.contour = nullptr;
    ::StartProductJob(productJob);
}
