/*
 * Estimates a depth map for each reference view and refines it against the neighbours' maps, with
 * both phases reading and writing through one DepthStore. Phase 1 writes the working file and
 * collects an entry for each stored map in the workspace; the geometric passes then go through
 * those entries, reading one file and writing the other. run_views spreads the views over OpenMP
 * workers, holds back the first exception and skips the remaining views after a failure or a
 * cancel. The files and the progress display are closed before such an exception travels on. The
 * cache manifest is removed before maps are rewritten and comes back after a complete, uncancelled
 * run.
 */
#include "dense/estimation/depth_estimation.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

#include "dense/depthmap/depth_cache.h"
#include "dense/depthmap/geometric_cache.h"
#include "dense/gpu/device_pool.h"
#include "dense/gpu/patch_match_host.h"
#include "dense/depthmap/map_pixels.h"
#include "dense/patchmatch/patch_score.h"
#include "dense/patchmatch/view_patch_match.h"

namespace varelto::mvs {
namespace {

using Clock = std::chrono::steady_clock;

// Counts in whole nanoseconds and divides as a double, so fractions survive: 1,234,567 ns gives
// 1.234567 ms.
double elapsed_ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1e6;
}

// The device query comes last, so it is skipped when the options already rule CUDA out.
bool gpu_in_use(const DepthOptions &options)
{
    return options.use_cuda && !options.cuda_disabled && cuda::cuda_depth_available();
}

// A null context counts as not cancelled.
bool cancelled(vexa_t *ctx) { return ctx && vexa_prog_cancelled(ctx) != 0; }

// The first exception of any worker; once one is held no new view starts.
class WorkerFailure {
public:
    // Has to be called from inside a catch block, because std::current_exception is null
    // elsewhere. A later exception from another worker is dropped, since error_ is set once.
    void capture()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_ = true;
    }
    // Atomic, so workers can poll it before each item without taking the mutex.
    bool failed() const { return failed_; }
    // Reads error_ without the mutex, so it may run only after the parallel loop has joined its
    // workers. Without a held exception it does nothing.
    void rethrow()
    {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

// Phase 1: one view estimated from the sparse points into depth.qvb.
struct InitialPhase {
    // One instance is shared by all workers of the phase, so what they change here is either
    // guarded by save_lock or has to cope with parallel calls itself.
    DepthStore &store;
    const Scene &scene;
    const DepthOptions &options;
    DepthStepFn step;
    ImagePyramidCache &cache;
    DepthWorkspace &workspace;
    int reference_count = 0;
    // Guards the counters below and workspace.views, and keeps the saved count in the log lines
    // rising in order.
    std::mutex save_lock{};
    int saved = 0;
    long long valid_pixels = 0, total_pixels = 0;

    // Runs on the worker threads and outside save_lock, so the callback can be entered by several
    // threads at once. A null step means no progress reports.
    void call_step()
    {
        if (step) step(store.context());
    }

    // Gathers the image pyramids, sizes an empty map, estimates it without a geometric context,
    // stores it and then records a workspace entry. A view whose map is empty or could not be
    // written gets no entry, so the geometric passes do not see it.
    void estimate_initial_view(int i)
    {
        if (cancelled(store.context())) return;
        const ReferenceView &view = scene.reference_views[i];
        const ViewPyramids pyramids = gather_view_pyramids(scene, view, options, &cache);
        // A view without a usable reference or neighbour image cannot be matched. It still counts
        // as a step, so the progress keeps pace with the number of views.
        if (!pyramids.reference || pyramids.reference->levels.empty() || pyramids.neighbors.empty()) {
            call_step();
            return;
        }
        DepthMap map;
        // The index is checked before it is used on scene.images. The map dimensions follow from
        // the image size and the sample step.
        if (view.image_index >= 0 && view.image_index < int(scene.images.size())) {
            const SceneImage &im = scene.images[view.image_index];
            map.id = view.image_index;
            map.min_depth = view.min_depth;
            map.max_depth = view.max_depth;
            map.sparse_count = view.sparse_depth_count;
            map.resize(map_extent(im.width, options.sample_step), map_extent(im.height, options.sample_step));
        }
        estimate_view_depth(scene, view, pyramids, &map, options, nullptr);
        if (!map.pixels.empty()) {
            const int count = int(std::count_if(map.pixels.begin(), map.pixels.end(),
                                                [](const DepthPixel &p) { return p.valid && p.depth > 0; }));
            // The count and the write are done before the lock is taken, so workers queue only for
            // the short bookkeeping.
            if (write_depth_map(store, map, kWorkingDepth)) {
                std::lock_guard<std::mutex> lock(save_lock);
                total_pixels += (long long)map.width * map.height;
                valid_pixels += count;
                WorkspaceView entry;
                // Both ids are the image index. The geometric pass relies on this when it looks up
                // the reference view and the view's own map by depth_id.
                entry.image_index = entry.depth_id = map.id;
                entry.width = map.width;
                entry.height = map.height;
                entry.min_depth = map.min_depth;
                entry.max_depth = map.max_depth;
                entry.sparse_count = map.sparse_count;
                workspace.views.push_back(entry);
                ++saved;
                std::fprintf(stderr, "Tessio-like dense: phase 1 saved %d/%d view(s) image=%d valid=%d/%d\n", saved,
                             reference_count, map.id, count, map.width * map.height);
                std::fflush(stderr);
            } else {
                std::fprintf(stderr, "Tessio-like dense: failed to export depth for view=%d\n", map.id);
            }
        }
        call_step();
    }
};

// One geometric pass: every view re-estimated against its neighbours' maps
// of the pass before.
struct GeometricPass {
    // Holds one pass over the workspace, which the workers only read. The maps come from source
    // and go to destination; the two must differ, or a view could meet a neighbour's map already
    // rewritten in this pass.
    DepthStore &store;
    const Scene &scene;
    const DepthOptions &options;
    DepthStepFn step;
    vexa_t *step_context;
    ImagePyramidCache &cache;
    const DepthWorkspace &workspace;
    int pass = 0, passes = 0;
    int source = kWorkingDepth, destination = kFinalDepth;
    DepthReadConnections *connections = nullptr;
    GeometricDepthMapCache *maps = nullptr;
    std::mutex save_lock{};
    int saved = 0;
    // Sums over all workers, so with several threads the total can exceed the pass's wall time.
    double stage_ms[5] = {0, 0, 0, 0, 0};

    void call_step()
    {
        if (step) step(step_context);
    }

    // Rebuilds the reference view from its workspace entry, loads the maps of the source file,
    // re-estimates from the view's own map, filters the result and writes it to the destination
    // file. Where something needed is not there, it reports the step and writes nothing.
    void refine_geometric_view(int j)
    {
        if (cancelled(store.context())) return;
        const WorkspaceView &entry = workspace.views[j];
        if (entry.depth_id < 0) {
            call_step();
            return;
        }
        // The entry's depth range and sparse count are only a fallback. The first reference view
        // with the same image index replaces them and also supplies the neighbours, which the
        // entry does not hold.
        ReferenceView view;
        view.image_index = entry.depth_id;
        view.min_depth = entry.min_depth;
        view.max_depth = entry.max_depth;
        view.sparse_depth_count = entry.sparse_count;
        for (const ReferenceView &r : scene.reference_views)
            if (r.image_index == view.image_index) {
                view.min_depth = r.min_depth;
                view.max_depth = r.max_depth;
                view.sparse_depth_count = r.sparse_depth_count;
                view.neighbors = r.neighbors;
                break;
            }
        const Clock::time_point t0 = Clock::now();
        const ViewPyramids pyramids = gather_view_pyramids(scene, view, options, &cache);
        const Clock::time_point t1 = Clock::now();
        if (!pyramids.reference || pyramids.reference->levels.empty() || pyramids.neighbors.empty()) {
            call_step();
            return;
        }
        // Picks by OpenMP thread number, which matches the pool because it was opened for as many
        // workers as the team has. The pointer stays null when no connection is open.
        sqlite3 *db = connections && connections->size() ? connections->pick(omp_get_thread_num()) : nullptr;
        GeometricContext context;
        if (!load_geometric_neighborhood(store, view, &context.full_maps, &context.geometric_maps, source, db,
                                         options.max_neighbors, maps)) {
            call_step();
            return;
        }
        const Clock::time_point t2 = Clock::now();
        context.pass = pass;
        context.geometric_weight = options.geometric_weight;
        context.geometric_depth_tolerance = options.geometric_depth_tolerance;
        // The view's own map from the source file is the starting point of the estimate, so
        // without it the view is left out of this pass.
        auto own = context.full_maps.find(view.image_index);
        if (own == context.full_maps.end()) {
            call_step();
            return;
        }
        // The estimate changes a copy, so the context handed to it still holds the map as it was
        // read.
        DepthMap map = own->second;
        estimate_view_depth(scene, view, pyramids, &map, options, &context);
        const Clock::time_point t3 = Clock::now();
        // Drops pixels whose cost reaches the limit: with a limit of 0.5, a cost of 0.5 goes and
        // 0.49 stays. This runs before the speckle and gap steps, so both work on a map without
        // those pixels.
        for (DepthPixel &p : map.pixels)
            if (p.valid && p.depth > 0 && p.cost >= options.ncc_threshold_keep) {
                p.valid = false;
                p.depth = 0;
                p.cost = kNoScore;
            }
        // A minimum region of 0 or less switches the speckle removal off.
        if (!map.pixels.empty() && options.speckle_min_region > 0)
            remove_speckles(&map, options.depth_diff_threshold, options.speckle_min_region);
        fill_depth_gaps(&map, options.depth_diff_threshold, options.max_gap_fill);
        const Clock::time_point t4 = Clock::now();
        const bool ok = write_depth_map(store, map, destination);
        const Clock::time_point t5 = Clock::now();
        if (ok) {
            std::lock_guard<std::mutex> lock(save_lock);
            ++saved;
            // The six time points bound five consecutive stages, in the order in which stage_ms
            // and the log lines name them. Views that were skipped or failed to export add
            // nothing.
            const double d[5] = {elapsed_ms(t0, t1), elapsed_ms(t1, t2), elapsed_ms(t2, t3), elapsed_ms(t3, t4),
                                 elapsed_ms(t4, t5)};
            for (int k = 0; k < 5; ++k) stage_ms[k] += d[k];
            std::fprintf(stderr,
                         "Tessio-like refinement timing pass=%d/%d view=%d size=%dx%d loaded_maps=%zu "
                         "worker_ms=(images=%.3f read=%.3f estimate=%.3f filter=%.3f export=%.3f total=%.3f)\n",
                         pass + 1, passes, map.id, map.width, map.height,
                         context.full_maps.size() + context.geometric_maps.size(), d[0], d[1], d[2], d[3], d[4],
                         elapsed_ms(t0, t5));
            std::fprintf(stderr, "Tessio-like dense: geometric pass %d/%d saved %d/%d view(s) image=%d\n", pass + 1,
                         passes, saved, int(workspace.views.size()), map.id);
            std::fflush(stderr);
        } else {
            std::fprintf(stderr, "Tessio-like dense: failed to export geometric depth for view=%d\n", map.id);
        }
        call_step();
    }
};

// Runs body(i) for i in 0 .. n-1 on the workers, one item per chunk; after
// a failure or a cancel no further item starts. Rethrows the first failure.
template <class Body>
void run_views(int n, int threads, vexa_t *ctx, Body body)
{
    WorkerFailure failure;
    // A thread count of 0 or less means OpenMP's default team size.
    const int team = threads > 0 ? threads : omp_get_max_threads();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int i = 0; i < n; ++i) {
        // An OpenMP loop cannot be left with break, so the remaining items are passed over one by
        // one. Items already running finish on their own terms.
        if (failure.failed() || cancelled(ctx)) continue;
        // An exception must not leave an OpenMP parallel region, as that would end the program. It
        // is caught on its worker and carried out through failure.
        try {
            body(i);
        } catch (...) {
            failure.capture();
        }
    }
    // The loop's closing barrier has passed here, so no worker can still be writing the held
    // exception.
    failure.rethrow();
}

// Copies every entry's map from one file to the other; the number copied.
int copy_maps(DepthStore &store, const DepthWorkspace &workspace, int from, int to, bool step_progress)
{
    // The caller must have opened one file for reading and the other for writing. A map counts
    // only when both its read and its write succeed, while the progress step is taken either way.
    int copied = 0;
    for (const WorkspaceView &entry : workspace.views) {
        DepthMap map;
        if (read_depth_map(store, entry.depth_id, &map, from) && write_depth_map(store, map, to)) ++copied;
        if (step_progress) vexa_step_prog(store.context(), "Finalizing refined depth maps...");
    }
    return copied;
}

}  // namespace

// Runs the passes one after another, each needing the complete output of the one before, and
// copies the maps over when the last pass ended in the working file. The caller owns the progress
// display, whose total has to allow for that copy.
bool refine_depth_workspace_geometric(DepthStore &store, const Scene &scene, const DepthWorkspace &workspace,
                                      const DepthOptions &options, ImagePyramidCache &cache, DepthStepFn step,
                                      vexa_t *step_context)
{
    vexa_t *ctx = store.context();
    const int G = options.geometric_iterations;
    if (!ctx || workspace.views.empty() || G <= 0) return false;
    const int N = int(workspace.views.size());
    std::fprintf(stderr, "Tessio-like dense: phase 2 geometric consistency (%d pass(es), %d view(s))\n", G, N);
    const bool gpu = gpu_in_use(options);
    for (int k = 0; k < G; ++k) {
        if (cancelled(ctx)) return false;
        GeometricPass pass{store, scene, options, step, step_context, cache, workspace};
        pass.pass = k;
        pass.passes = G;
        // Even passes read Working and write Final, odd ones the reverse. Three passes go Working
        // to Final, Final to Working, Working to Final and end in the right file; two passes end
        // in Working.
        pass.source = k % 2 ? kFinalDepth : kWorkingDepth;
        pass.destination = k % 2 ? kWorkingDepth : kFinalDepth;
        if (!store.begin_import(pass.source)) {
            std::fprintf(stderr, "Tessio-like dense: failed to open depth import database\n");
            return false;
        }
        if (!store.begin_export(pass.destination)) {
            std::fprintf(stderr, "Tessio-like dense: failed to open depth export database\n");
            // The source is already open at this point, so it has to be closed again before giving
            // up.
            store.end_import(pass.source);
            return false;
        }
        // The same number sizes the connection pool and, on the GPU, the team. On the CPU
        // run_views gets 0 and arrives at the same OpenMP default.
        const int workers = gpu ? std::max(cuda::cuda_depth_worker_count(), 1) : omp_get_max_threads();
        DepthReadConnections connections;
        connections.open(ctx, pass.source, workers);
        // Built anew for each pass, because the source file changes and maps kept from the pass
        // before would be out of date.
        GeometricDepthMapCache maps(store, pass.source, geometric_cache_budget(options.geometric_cache_mb));
        pass.connections = &connections;
        pass.maps = &maps;
        if (gpu) {
            std::fprintf(stderr,
                         "Tessio-like dense: geometric pass %d/%d parallelism clamped to %d CUDA depth worker(s)\n",
                         k + 1, G, workers);
            std::fflush(stderr);
        }
        const Clock::time_point start = Clock::now();
        // Holds the exception until the connections and both files are closed; rethrowing at once
        // would leave them open.
        std::exception_ptr failure;
        try {
            run_views(N, gpu ? workers : 0, ctx, [&](int j) { pass.refine_geometric_view(j); });
        } catch (...) {
            failure = std::current_exception();
        }
        maps.log_stats("refinement-pass");
        connections.close_all();
        store.end_import(pass.source);
        store.end_export(pass.destination);
        if (failure) std::rethrow_exception(failure);
        std::fprintf(stderr,
                     "Tessio-like refinement pass timing pass=%d/%d views=%d wall_ms=%.3f "
                     "worker_ms=(images=%.3f read=%.3f estimate=%.3f filter=%.3f export=%.3f)\n",
                     k + 1, G, pass.saved, elapsed_ms(start, Clock::now()), pass.stage_ms[0], pass.stage_ms[1],
                     pass.stage_ms[2], pass.stage_ms[3], pass.stage_ms[4]);
        std::fprintf(stderr, "Tessio-like dense: geometric pass %d/%d complete (%d/%d views)\n", k + 1, G,
                     pass.saved, N);
    }
    // The check at the top of the loop does not cover a cancel during the last pass, which leaves
    // views unrefined. Returning false here keeps the caller from writing the manifest.
    if (cancelled(ctx)) return false;
    // After an odd number of passes the newest maps are already in the final file.
    if (G % 2) return true;

    std::fprintf(stderr, "Tessio-like dense: finalizing %d refined depth map(s) Working -> Final\n", N);
    std::fflush(stderr);
    const Clock::time_point start = Clock::now();
    if (!store.begin_import(kWorkingDepth)) {
        std::fprintf(stderr, "Tessio-like dense: failed to open final-copy depth import database\n");
        return false;
    }
    if (!store.begin_export(kFinalDepth)) {
        std::fprintf(stderr, "Tessio-like dense: failed to open final-copy depth export database\n");
        store.end_import(kWorkingDepth);
        return false;
    }
    const int copied = copy_maps(store, workspace, kWorkingDepth, kFinalDepth, true);
    store.end_import(kWorkingDepth);
    store.end_export(kFinalDepth);
    std::fprintf(stderr, "Tessio-like dense: geometric final copy complete (%d/%d views Working -> Final, %lldms)\n",
                 copied, N, (long long)elapsed_ms(start, Clock::now()));
    return true;
}

// Phase 1 fills the workspace, which is then sorted and handed to the geometric passes or, without
// passes, copied straight to the final file. The early returns still give back a workspace that
// carries the options.
DepthWorkspace estimate_depth_workspace(DepthStore &store, const Scene &scene, const DepthOptions &options,
                                        DepthStepFn step, ImagePyramidCache &cache)
{
    DepthWorkspace workspace;
    workspace.options = options;
    vexa_t *ctx = store.context();
    if (!ctx) return workspace;
    if (!store.begin_export(kWorkingDepth)) {
        std::fprintf(stderr, "Tessio-like dense: failed to open depth.qvb for export\n");
        return workspace;
    }
    const int R = int(scene.reference_views.size());
    if (R <= 0) {
        store.end_export(kWorkingDepth);
        return workspace;
    }
    // The maps about to be rewritten must never be reused with the old
    // manifest.
    remove_depth_cache_manifest(ctx);
    std::fprintf(stderr, "Tessio-like dense: phase 1 initial depth estimation (%d view(s))\n", R);
    const bool gpu = gpu_in_use(options);
    // The worker plan is made from the scene and options before the worker count is read below.
    if (gpu) cuda::plan_cuda_depth_workers(scene, options);
    vexa_begin_prog(ctx, R, "Generating depth maps...");
    // Each view adds at most one entry, so the vector does not have to grow while a worker holds
    // save_lock.
    workspace.views.reserve(size_t(R));
    int threads = 0;
    if (gpu) {
        threads = std::max(cuda::cuda_depth_worker_count(), 1);
        std::fprintf(stderr, "Tessio-like dense: phase 1 parallelism clamped to %d CUDA depth worker(s)\n", threads);
        std::fflush(stderr);
    }
    InitialPhase phase{store, scene, options, step, cache, workspace};
    phase.reference_count = R;
    // Kept until the export is closed and the progress display has ended, then rethrown before the
    // refinement can start.
    std::exception_ptr failure;
    try {
        run_views(R, threads, ctx, [&](int i) { phase.estimate_initial_view(i); });
    } catch (...) {
        failure = std::current_exception();
    }
    store.end_export(kWorkingDepth);
    cache.log_stats("after-initial");
    // Without a stored map the total is 0, and the test avoids dividing by it. With 750 valid
    // pixels of 1000 the share is 75.0.
    const double share = phase.total_pixels < 1 ? 0.0 : 100.0 * double(phase.valid_pixels) / phase.total_pixels;
    std::fprintf(stderr, "Tessio-like dense: phase 1 complete (%d/%d views, valid=%lld/%lld pixels, %.1f%%)\n",
                 phase.saved, R, phase.valid_pixels, phase.total_pixels, share);
    vexa_end_prog(ctx);
    if (failure) std::rethrow_exception(failure);
    // Reference-view order, whichever worker finished first.
    std::stable_sort(workspace.views.begin(), workspace.views.end(),
                     [](const WorkspaceView &a, const WorkspaceView &b) { return a.image_index < b.image_index; });
    // A cancelled run still returns the entries stored so far, but the manifest stays removed.
    if (workspace.views.empty() || cancelled(ctx)) return workspace;

    bool final_complete = false;
    const int G = options.geometric_iterations;
    if (G > 0) {
        // One step per view and pass, plus one per view for the final copy that an even number of
        // passes needs. Ten views take 20 + 10 = 30 steps with two passes and 30 with three. Views
        // not stored in phase 1 have no entry, so the real number can be lower.
        vexa_begin_prog(ctx, R * G + (G % 2 ? 0 : R), "Refining depth map...");
        try {
            final_complete = refine_depth_workspace_geometric(store, scene, workspace, options, cache, step, ctx);
        } catch (...) {
            // Ends the progress display on the failure path too, then lets the exception go on
            // unchanged.
            vexa_end_prog(ctx);
            throw;
        }
        vexa_end_prog(ctx);
        cache.log_stats("after-geometric");
    } else if (store.begin_export(kFinalDepth)) {
        // With no geometric passes the phase 1 maps are the final ones. They are copied one by
        // one, and a single failed read or write leaves final_complete false.
        DepthImportScope working(store, kWorkingDepth);
        const int copied = copy_maps(store, workspace, kWorkingDepth, kFinalDepth, false);
        store.end_export(kFinalDepth);
        final_complete = copied == int(workspace.views.size());
    }
    // The manifest marks the stored maps as reusable, so it is written only when the final step
    // reported success and no cancel came in since.
    if (final_complete && !cancelled(ctx)) write_depth_cache_manifest(ctx, scene, options);
    return workspace;
}

// Makes a store and an image cache that last for this one run. The null check comes first, because
// the store is built on the context.
DepthWorkspace estimate_depth_workspace(const Scene &scene, const DepthOptions &options, DepthStepFn step,
                                        vexa_t *ctx)
{
    if (!ctx) {
        DepthWorkspace workspace;
        workspace.options = options;
        return workspace;
    }
    DepthStore store(ctx, &scene);
    ImagePyramidCache cache(scene, options);
    return estimate_depth_workspace(store, scene, options, step, cache);
}

}  // namespace varelto::mvs
