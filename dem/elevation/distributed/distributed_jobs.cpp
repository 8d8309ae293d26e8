// Product jobs of folder-layout projects on processing nodes: a master of
// the engine's cluster (its allow-list, node cap and cipher) listens on the
// given address; the runner lays the products out here, queues one task per
// unit that is not stored yet, waits for the nodes, then reads back and
// checks what they stored. Nothing a node wrote is trusted: a DSM tile must
// decode to its nx * ny finite heights (or no-data), a single ortho, a label
// map or a mosaic tile to its size (label maps to photo ids of the
// orthophoto or 0). A unit that fails counts as not stored, so the next run
// queues it again, and the job ends cancelled with its flow unmarked.
//
// Task codes: 12 one DSM tile (tile index, 1), 14 one single ortho (photo
// id, dom_source; with gains, every one when any is missing), 15 the gain
// pass (0, 0; only after single orthos were made), 16 one mask tile (tile
// index, 0), 17 one mosaic tile (tile index, 0).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/util/mutex_lock.h"
#include "elevation/jobs/job_control.h"
#include "ortho/dom_store/stored_blobs.h"
#include "vexa/runtime.h"

namespace varelto::dem::distributed {
namespace {

using jobs::cancelled;
using jobs::set_cancel;

void push(svr_t *svr, int code, int first, int count)
{
    svr_task_t t{};
    t.type = code;
    t.timeout = 0;
    t.first = first;
    t.count = count;
    taskqueue_push(&svr->queue, &t);
}

// A failed stage: its reason (in the progress record and on stderr) and the
// cancel flag.
void failed_stage(vexa_t *ctx, const char *msg)
{
    std::fprintf(stderr, "%s\n", msg);
    MutexLock lock(ctx->prog.lock);
    std::snprintf(ctx->prog.msg, sizeof ctx->prog.msg, "%s", msg);
    ctx->prog.cancel = 1;
}

// The end of a check that found `bad` units of `what` wrong.
void failed_validation(vexa_t *ctx, int bad, const char *what)
{
    char msg[160];
    std::snprintf(msg, sizeof msg, "%d %s from processing nodes failed validation", bad, what);
    failed_stage(ctx, msg);
}

// A stored DSM tile: present, and every height finite (no-data included).
bool dsm_tile_stored(vexa_t *ctx, dsm_t *dsm, int t, std::vector<float> &buf)
{
    if (vexa_dsm_generated(ctx, t) <= 0 || !dsm->tiles) return false;
    const dsm_tile_t &tile = dsm->tiles[t];
    if (tile.nx <= 0 || tile.ny <= 0 || tile.nx > DEM_TILE_SIZE || tile.ny > DEM_TILE_SIZE) return false;
    buf.assign(static_cast<size_t>(tile.nx) * tile.ny, std::numeric_limits<float>::quiet_NaN());
    dsm_import_index_data(ctx, dsm, t, buf.data());
    for (float h : buf)
        if (!std::isfinite(h)) return false;
    return true;
}

void dsm_stage(vexa_t *ctx, svr_t *svr, prd_job_t *job)
{
    dsm_t *dsm = job->dsm;
    if (dsm->nx * dsm->ny == 0 || !dsm->tiles) {
        // A new layout: the product is no longer finished.
        jobs::unmark_dsm_flow(ctx);
        dsm->type = 9;
        if (!vexa_gen_dsm_info(ctx, dsm, job)) {
            set_cancel(ctx);
            return;
        }
    }
    const int n = dsm->nx * dsm->ny;
    std::vector<float> buf;
    for (int t = 0; t < n; ++t)
        if (!dsm_tile_stored(ctx, dsm, t, buf)) push(svr, 12, t, 1);
    svr_wait(svr, "Generating dsm...");
    if (cancelled(ctx)) return;
    vexa_free_dsm(dsm);
    dsm->type = 9;
    if (vexa_import_dsm(ctx, dsm) != n) {
        failed_validation(ctx, n, "DSM tile(s)");
        return;
    }
    int bad = 0;
    for (int t = 0; t < n; ++t)
        if (!dsm_tile_stored(ctx, dsm, t, buf)) ++bad;
    if (bad) {
        failed_validation(ctx, bad, "DSM tile(s)");
        return;
    }
    if (!jobs::mark_dsm_flow(ctx, n)) set_cancel(ctx);
}

// The filter runs on this machine; the flow only when it produced the DEM.
void dem_stage(vexa_t *ctx, svr_t *, prd_job_t *job)
{
    vexa_set_filter_param(job->filter_cell, job->filter_slope, job->filter_max_distance, job->filter_max_window);
    const int done = vexa_filter_dem(ctx, job);
    if (!done && !cancelled(ctx)) set_cancel(ctx);
    if (done && !cancelled(ctx) && !jobs::mark_dem_flow(ctx, job->dem->nx * job->dem->ny)) set_cancel(ctx);
}

void dom_stage(vexa_t *ctx, svr_t *svr, prd_job_t *job)
{
    dsm_t *elev = job->dom_source ? job->dem : job->dsm;
    dom_t *dom = job->dom;
    dom->cell = job->dom_cell;
    if (dom->nsdom == 0 || !dom->sdom) {
        jobs::unmark_dom_flow(ctx);
        if (!vexa_gen_dom_info(ctx, elev, dom)) set_cancel(ctx);
        if (!cancelled(ctx)) {
            const double proj[9] = {dom->proj1, dom->proj2, dom->proj3, dom->proj4, dom->proj5,
                                    dom->proj6, dom->proj7, dom->proj8, dom->proj9};
            double ro[12];
            proj_param_to_matrix(proj, ro);
            vexa_select_dommap(ctx, dom, ro);
        }
        if (!cancelled(ctx) && !vexa_export_dom(ctx, dom)) set_cancel(ctx);
    }
    // Gains only over single orthos made in this run: stored ones carry the
    // gains of the run that made them, and a second pass would apply them
    // again. So with gains, a run that has to make any single ortho makes
    // them all, and the pass sees what a first run's pass saw.
    const bool gains = job->dom_gain && !vexa_dom_has_color_harmonization(ctx, dom);
    std::vector<char> stored(static_cast<size_t>(std::max(dom->nsdom, 0)), 0);
    bool missing = false;
    for (int j = 0; j < dom->nsdom; ++j) {
        stored[j] = stored_single_ortho(ctx, dom, j) == Stored::valid;
        missing = missing || !stored[j];
    }
    int orthos = 0;
    for (int j = 0; j < dom->nsdom; ++j)
        if (!stored[j] || (gains && missing)) {
            push(svr, 14, dom->sdom[j].id, job->dom_source);
            ++orthos;
        }
    svr_wait(svr, "Generating ortho image...");
    if (orthos > 0) {
        vexa_free_dom(dom);
        vexa_import_dom(ctx, dom);
    }
    if (cancelled(ctx)) return;
    // An orthophoto of no photo is no product: when no node could project
    // any photo the job fails and its flow stays unmarked.
    int made = 0;
    for (int j = 0; j < dom->nsdom; ++j) made += stored_single_ortho(ctx, dom, j) == Stored::valid;
    if (made == 0) {
        failed_stage(ctx, dom->nsdom == 0 ? "orthophoto not made: no oriented photo looks down on the elevation model"
                                          : "orthophoto not made: no photo could be projected onto the elevation "
                                            "model (every photo was skipped)");
        return;
    }
    if (gains && orthos > 0) push(svr, 15, 0, 0);
    svr_wait(svr, "Exposure gain compensation....");
    const int tiles = dom->nx * dom->ny;
    for (int i = 0; i < tiles; ++i)
        if (stored_tile_labels(ctx, dom, i) != Stored::valid) push(svr, 16, i, 0);
    svr_wait(svr, "Generating mask...");
    for (int i = 0; i < tiles; ++i)
        if (job->kind == 2 || stored_tile_pixels(ctx, dom, i) != Stored::valid) push(svr, 17, i, 0);
    svr_wait(svr, "Generating mosaic...");
    if (cancelled(ctx)) return;

    int bad_orthos = 0, bad_labels = 0, bad_tiles = 0;
    for (int j = 0; j < dom->nsdom; ++j)
        if (stored_single_ortho(ctx, dom, j) == Stored::invalid) ++bad_orthos;
    for (int i = 0; i < tiles; ++i) {
        if (stored_tile_labels(ctx, dom, i) != Stored::valid) ++bad_labels;
        if (stored_tile_pixels(ctx, dom, i) != Stored::valid) ++bad_tiles;
    }
    if (bad_orthos) failed_validation(ctx, bad_orthos, "single ortho(s)");
    if (bad_labels) failed_validation(ctx, bad_labels, "mask tile(s)");
    if (bad_tiles) failed_validation(ctx, bad_tiles, "mosaic tile(s)");
    if (bad_orthos || bad_labels || bad_tiles) return;
    if (!jobs::mark_dom_flow(ctx, dom->nsdom, tiles)) set_cancel(ctx);
}

// The end of every distributed runner: callback (context still busy), the
// master released (which gives the context back), the copy freed.
void end_job(vexa_t *ctx, prd_job_t *job)
{
    jobs::product_notice(ctx);
    svr_t *svr = ctx->svr;
    ctx->svr = nullptr;
    svr_free(svr);
    safe_free(job);
}

template <void (*Stage)(vexa_t *, svr_t *, prd_job_t *)>
void *single_runner(void *arg)
{
    auto *job = static_cast<prd_job_t *>(arg);
    Stage(job->ctx, job->ctx->svr, job);
    end_job(job->ctx, job);
    return nullptr;
}

// DSM, DEM and orthophoto in that order, each when selected and not
// cancelled; one callback at the end (code 4). No contours here.
void *all_runner(void *arg)
{
    auto *job = static_cast<prd_job_t *>(arg);
    vexa_t *ctx = job->ctx;
    svr_t *svr = ctx->svr;
    if (job->do_dsm && !cancelled(ctx)) dsm_stage(ctx, svr, job);
    if (job->do_dem && !cancelled(ctx)) dem_stage(ctx, svr, job);
    if (job->do_dom && !cancelled(ctx)) dom_stage(ctx, svr, job);
    end_job(ctx, job);
    return nullptr;
}

using Runner = void *(*)(void *);

Runner runner_of(int kind)
{
    switch (kind) {
    case 0: return single_runner<dsm_stage>;
    case 1: return single_runner<dem_stage>;
    case 2: return single_runner<dom_stage>;
    default: return all_runner;
    }
}

}  // namespace
}  // namespace varelto::dem::distributed

using namespace varelto::dem;

extern "C" int vexa_start_prd_svrthread(vexa_t *ctx, const prd_job_t *job, const char *host)
{
    if (!ctx || !job || static_cast<unsigned>(job->kind) > 4 || !vexa_check_cluster_host(host)) return 0;
    if (!vexa_busy_claim(ctx)) return 0;
    prd_job_t *copy = jobs::copy_job(ctx, job);
    if (!copy) {
        vexa_busy_release(ctx);
        return 0;
    }
    // Contours have no distributed form: the stage runs here, on a job
    // thread, and ends as every runner does.
    if (job->kind == 3) {
        jobs::begin_job(ctx, 3);
        if (jobs::start_runner(ctx, jobs::contour_runner, copy)) return 1;
        safe_free(copy);
        vexa_busy_release(ctx);
        return 0;
    }
    auto *svr = static_cast<svr_t *>(std::calloc(1, sizeof(svr_t)));
    if (!svr) {
        safe_free(copy);
        vexa_busy_release(ctx);
        return 0;
    }
    mutex_init(&svr->lock, nullptr);
    ctx->svr = svr;
    svr->ctx = ctx;
    std::snprintf(svr->url, sizeof svr->url, "tcp://%s", host);  // fits: the host check saw to it
    svr_init(svr);
    if (!svr->running) {
        mutex_destroy(&svr->lock);
        std::free(svr);
        ctx->svr = nullptr;
        safe_free(copy);
        vexa_busy_release(ctx);
        return 0;
    }
    jobs::begin_job(ctx, job->kind);
    if (!jobs::start_runner(ctx, distributed::runner_of(job->kind), copy)) {
        safe_free(copy);
        ctx->svr = nullptr;
        svr_free(svr);  // gives the context back
        return 0;
    }
    return 1;
}
