// A generated project taken into local mode the way the program does after
// its new-project wizard, and the engine's jobs run to their end, for the
// end-to-end tests and benchmarks of the aerial triangulation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::orientation::test {

// Local mode on a context filled by vexa_generate_project: one data file per
// kind (edition 1); the projection `args`; the adjustment terms the program frees after the wizard
// (cx, cy, fx, fy, k1, k2; k3, k4, p1, p2 fixed below 500 photos), with k3,
// p1 and p2 freed too when `free_k3_p1_p2`; EXIF altitudes taken as EGM96
// heights; the project written to `path` as a single-file project with its
// tie points, measurement objects and the positions in project coordinates.
// Empty on success, else the step that failed.
inline std::string enter_local_mode(vexa_t *ctx, const std::string &path, const char *args, bool free_k3_p1_p2)
{
    ctx->edition = 1;
    vexa_sbacfg_t &s = ctx->sbacfg;
    s.cx = s.cy = s.fx = s.fy = 1;
    s.k1 = s.k2 = 1;
    s.k3 = s.k4 = s.p1 = s.p2 = 0;
    if (free_k3_p1_p2 || ctx->npht > 500)
        s.k3 = s.p1 = s.p2 = 1;
    ctx->projcfg.useegm = 1;
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", args);
    if (vexa_export(ctx, path.c_str()) != 1) return "project not written";
    if (vexa_export_wpt(ctx) != 1) return "tie points not written";
    if (vexa_export_geo(ctx) != 1) return "measurement objects not written";
    if (ctx->poscfg.usepos && (vexa_cal_pos(ctx) != 1 || vexa_export_pos(ctx) != 1)) return "positions not set";
    return {};
}

// Runs job `code` (the batch with `params`) and waits for its end;
// `notice(type)` is called at the end of every batch stage and of the job, on
// the job's thread. The progress record's cancel flag after the job: false
// when the job stopped on a failure or was refused.
inline bool run_job(vexa_t *ctx, int code, const vexa_batch_param_t *params = nullptr,
                    std::function<void(int)> notice = {})
{
    // The batch clears its busy marker before its final notice: wait for both.
    struct Handler {
        std::function<void(int)> notice;
        bool batch;
        std::atomic<bool> ended{false};
    } handler{std::move(notice), code == VEXA_JOB_BATCH};
    vexa_set_thread_handler(ctx, &handler);
    vexa_set_thread_cb(ctx, [](vexa_prog_t *prog, void *h) -> int32_t {
        auto *self = static_cast<Handler *>(h);
        if (self->notice) self->notice(prog->type);
        if (!self->batch || prog->type == VEXA_JOB_BATCH) self->ended = true;
        return 0;
    });
    const bool started = vexa_start_thread(ctx, code, params, nullptr) == 1;
    while (started && (vexa_thread_finish(ctx) || !handler.ended))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vexa_set_thread_cb(ctx, nullptr);
    vexa_set_thread_handler(ctx, nullptr);
    return started && ctx->prog.cancel == 0;
}

}  // namespace varelto::orientation::test
