// Config, Dense and Batch: the commands that set processing parameters
// through a dialog and start the engine's jobs.
#include <cstdlib>

#include <wx/checkbox.h>

#include <vexa.h>

#include "commands/dialog_commands.h"
#include "dialogs/cuda_devices.h"
#include "dialogs/dense_config_dialog.h"
#include "dialogs/para_set_dialog.h"
#include "dialogs/patch_process_dialog.h"
#include "frame/frame_services.h"
#include "shell/vex_app.h"

namespace {

// Also true without a context, so callers that test this first can read g_context in the rest of
// their condition. A nonzero vexa_thread_finish means that a job is running.
bool Busy() { return !g_context || vexa_thread_finish(g_context); }

}  // namespace

void RunConfigCommand()
{
    // A running job does not stop the dialog from opening, so parameters can still be looked at;
    // the check after the dialog keeps them from being stored.
    if (!g_context || RefuseReadOnlyProject()) return;
    ParaSetDlg dialog(MainWindow());
    dialog.Centre();
    GpuDeviceInfo *devices = nullptr;
    const int count = QueryCudaDevices(&devices);
    // The same ordinals fill the dialog and translate its fields back after OK, so both directions
    // agree on which device a choice means. The device array is needed only until the choice items
    // are built.
    const std::vector<int> ordinals = GpuOrdinals(devices, count);
    dialog.SetFields(ParaFieldsFromContext(*g_context, ordinals), GpuChoiceItems(devices, count));
    std::free(devices);
    if (dialog.ShowModal() != wxID_OK) return;
    // A job may have started while the dialog was open (its OK is disabled
    // only when one ran at the start).
    if (vexa_thread_finish(g_context)) return;
    ParaFieldsToContext(dialog.Fields(), ordinals, *g_context);
    vexa_export_para(g_context);
}

void RunDenseCommand()
{
    if (Busy() || g_context->type < 1 || RefuseReadOnlyProject()) return;
    DenseConfigDialog dialog(MainWindow(), g_context->featcfg.level, g_context->featcfg.minimg, g_context->npht);
    if (dialog.ShowModal() != wxID_OK) return;
    // The values go into the context first, because the export and then the job work from it.
    g_context->featcfg.level = dialog.GetDownsampling();
    g_context->featcfg.minimg = dialog.GetMinSupportingImages();
    vexa_export_para(g_context);
    EndProductDisplay(0);
    StartEngineJob(VEXA_JOB_DENSE);
}

void RunBatchCommand()
{
    if (Busy() || g_context->type != 2 || RefuseReadOnlyProject()) return;
    // Both pointers are checked before the dialog opens, so the user is not asked for choices that
    // could not be used.
    prd_job_t *request = MainProductRequest();
    vexa_batch_param_t *stages = MainBatchStages();
    if (!request || !stages) return;
    BatchChoice choice;
    int level = 0, minSupport = 0;
    {
        // The choices are copied out because the dialog is destroyed at the end of this block,
        // before the main window is raised.
        PatchProcessDialog dialog(MainWindow());
        if (dialog.ShowModal() != wxID_OK) return;
        choice = dialog.Choice();
        level = dialog.denseLevel;
        minSupport = dialog.denseMinSupport;
    }
    RaiseMainWindow();
    // The plan is local to this call. Its stages are copied into the main window's record, and
    // that record is what the engine job is given.
    const BatchPlan plan = PlanBatch(choice, *request);
    *stages = plan.stages;
    if (choice.dense) {
        g_context->featcfg.level = level;
        g_context->featcfg.minimg = minSupport;
        vexa_export_para(g_context);
    }
    for (int kind : plan.endDisplays) EndProductDisplay(kind);
    // An engine job takes precedence. Products are started directly only when the plan has no
    // engine job and its product kind is 4.
    if (plan.engineJob) {
        if (plan.resetOrientation) ResetMainOrientationScene();
        StartEngineJob(plan.engineJob, stages);
    } else if (plan.productKind == 4) {
        const MainProducts records = MainProductRecords();
        request->kind = 4;
        request->ctx = g_context;
        request->dsm = records.dsm;
        request->dem = records.dtm;
        request->dom = records.dom;
        StartProductJob(*request);
    }
}
