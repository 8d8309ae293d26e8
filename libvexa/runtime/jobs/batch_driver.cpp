// The bodies of the processing jobs and the batch that chains their stages.
// Every stage runs only while cancel is clear; a failing stage sets cancel so
// that the rest of the job is skipped, and the program reads the record.

#include "busy_marker.h"
#include "job_control.h"
#include "job_stages.h"

#include <cstdio>
#include <cstring>
#include "vexa/store.h"
#include "vexa/runtime.h"
#include "core/store/save_generation.h"
#include "core/util/mutex_lock.h"

namespace varelto::jobs {

namespace {

constexpr const char *kAdjustmentFailed = "Adjustment failed. Reconstruction processing has stopped.";

// The notice after a batch stage: the record's type tells which stage ended;
// the context stays busy.
void stage_notice(vexa_t *ctx, int32_t stage)
{
    set_type(ctx, stage);
    notice(ctx);
}

void fail(vexa_t *ctx, const char *line)
{
    std::fputs(line, stderr);
    set_cancel(ctx);
}

} // namespace

void adjustment_failed(vexa_t *ctx)
{
    {
        MutexLock lock(ctx->prog.lock);
        if (ctx->prog.cancel != 0) return;
        ctx->prog.cancel = 1;
        std::snprintf(ctx->prog.msg, sizeof ctx->prog.msg, "%s", kAdjustmentFailed);
    }
    std::fputs("SFM_BA_FAILURE reason=final_adjustment_failed action=stop_processing\n", stderr);
}

void dpt_flow_done(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    s.begin_update_pair(ctx);
    s.update_dpt_flow(ctx, 0, 0, 0, 1);
    s.end_update_pair(ctx);
}

void tin_flow_done(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    s.begin_update_pair(ctx);
    s.update_tin_flow(ctx, ctx->ntile, 1);
    s.end_update_pair(ctx);
}

void tex_flow_done(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    s.begin_update_pair(ctx);
    s.update_tex_flow(ctx, ctx->ntile, 1);
    s.end_update_pair(ctx);
}

void run_calibration(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    s.calib(ctx);
    s.export_wpt(ctx);
    s.export_photo(ctx);
    s.export_ctrl(ctx);
}

void run_orientation(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    if (ctx->type == 1) {
        s.target_orientation(ctx);
        return;
    }
    if (s.orientation(ctx) > 0 && !cancelled(ctx)) {
        if (s.netadjust(ctx) == 0) adjustment_failed(ctx);
    }
}

void run_features(vexa_t *ctx) { job_stages().feat_all(ctx); }

void run_matching(vexa_t *ctx) { job_stages().sift_match_ortho_mst(ctx); }

void run_adjustment(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    switch (ctx->type) {
    case 0:
        s.calib_netadjust(ctx);
        s.export_wpt(ctx);
        s.export_photo(ctx);
        s.export_ctrl(ctx);
        break;
    case 1: s.target_netadjust(ctx); break;
    case 2:
        if (s.netadjust(ctx) == 0) adjustment_failed(ctx);
        break;
    default: break;
    }
}

void run_dense(vexa_t *ctx, const char *failure_line)
{
    const JobStages &s = job_stages();
    if (!cancelled(ctx)) s.gen_tile(ctx);
    if (!cancelled(ctx) && s.gen_dense(ctx) == 0) fail(ctx, failure_line);
    if (!cancelled(ctx)) s.gen_dense_lod(ctx);
    if (!cancelled(ctx)) dpt_flow_done(ctx);
}

void run_reload(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    s.import_wpt(ctx);
    if (ctx->type < 2) {
        for (int32_t i = 0; i < ctx->npht; ++i) s.import_tpt(ctx, ctx->pht[i].id);
    }
    s.import_geo(ctx);
    s.import_tile(ctx);
}

namespace {

// The stages of a batch are one save, ended before the marker is given back.
void run_batch_stages(vexa_t *ctx, const vexa_batch_param_t &stages)
{
    const JobStages &s = job_stages();
    SaveScope save_scope(ctx);
    if (stages.features && !cancelled(ctx)) {
        s.clear_fpt(ctx);
        s.clear_data(ctx, VEXA_DAT_FEAT);
        s.feat_all(ctx);
        stage_notice(ctx, 2);
    }
    if (stages.matching && !cancelled(ctx)) {
        s.clear_data(ctx, VEXA_DAT_MAT);
        s.clear_sift_match(ctx, 1);
        s.gen_pair(ctx);
        s.sift_match_ortho_mst(ctx);
        stage_notice(ctx, 3);
    }
    if (stages.orientation && !cancelled(ctx)) {
        s.clear_sift_match(ctx, 0);
        s.merge_sift_match(ctx, ctx->npair, nullptr);
        // Orientation progress is reported under the stage's own code.
        set_type(ctx, 4);
        if (!cancelled(ctx) && s.orientation(ctx) <= 0)
            fail(ctx, "Orientation failed; stopping batch reconstruction.\n");
        if (!cancelled(ctx) && s.netadjust(ctx) == 0) adjustment_failed(ctx);
        stage_notice(ctx, 4);
    }
    if (stages.dense && !cancelled(ctx)) {
        s.clear_data(ctx, VEXA_DAT_DENSE);
        run_dense(ctx, "Dense fusion failed; stopping batch reconstruction before LOD generation.\n");
        stage_notice(ctx, 6);
    }
    if (stages.tin && !cancelled(ctx)) {
        s.clear_data(ctx, VEXA_DAT_TIN);
        run_tin(ctx);
        stage_notice(ctx, 7);
    }
    if (stages.tex && !cancelled(ctx)) {
        s.clear_data(ctx, VEXA_DAT_TEX);
        run_texture(ctx);
        stage_notice(ctx, 8);
    }
}

} // namespace

void run_batch(vexa_t *ctx, const vexa_batch_param_t &stages)
{
    run_batch_stages(ctx, stages);
    // The last write to the context comes before the marker is given back, so
    // that a job started from the final notice finds the record settled.
    set_type(ctx, 9);
    BusyMarker(ctx).release();
}

} // namespace varelto::jobs
