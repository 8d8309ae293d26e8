/*
 * Forwards the default backend to the SIFT functions and keeps the bookkeeping that decides which
 * photos and pairs still need work. merge() updates the per-photo point maps, which
 * photo_is_weak() and pair_needs_matching() then read. Each merge also advances the track epoch,
 * so a cached weak flag lasts until the next merge at most. The accepted graph and the degrees can
 * be rebuilt from the pair list at any time.
 */
#include "match_run.h"

#include <algorithm>
#include <new>

#include "features/diagnostics.h"
#include "features/sift/cuda_engine.h"
#include "features/sift/feature_extraction.h"
#include "features/tracks/track_merge.h"
#include "runtime/tasks/task_pool.h"

namespace varelto {

int SiftMatchBackend::device_count() { return sift_cuda_device_count(); }

int SiftMatchBackend::select_device(const vexa_t *ctx) { return sift_select_cuda_device(ctx, device_count()); }

void SiftMatchBackend::bind_device(int device) { InitSiftDevice(device); }

int32_t SiftMatchBackend::worker_count(const vexa_t *ctx, int device, int32_t requested)
{
    return sift_match_worker_count(ctx, device, requested);
}

std::vector<SiftMatchWorker *> SiftMatchBackend::create_workers(int device, int32_t count)
{
    std::vector<SiftMatchWorker *> workers;
    // On the processor each slot gets a null worker, so the vector still has one entry per slot. A
    // negative count gives an empty vector.
    if (device < 0) return std::vector<SiftMatchWorker *>(static_cast<size_t>(std::max(count, 0)), nullptr);
    try {
        for (int32_t k = 0; k < count; ++k) workers.push_back(sift_match_worker_new(device));
    } catch (...) {
        // Nothing half-made outlives a failed start: free what was made.
        release_workers(workers);
        throw;
    }
    return workers;
}

void SiftMatchBackend::release_workers(std::vector<SiftMatchWorker *> &workers)
{
    for (SiftMatchWorker *w : workers)
        if (w) sift_match_worker_free(w);
    workers.clear();
}

int32_t SiftMatchBackend::match_pair(vexa_t *ctx, pair_t *pair, int32_t index, cv::DescriptorMatcher *matcher,
                                     int device, std::vector<mpt_t> &out)
{
    return sift_match_pair(ctx, pair, index, matcher, device, out, nullptr, nullptr);
}

void SiftMatchBackend::run_job(vexa_t *ctx, int device, SiftPairJob &job, SiftMatchWorker *worker)
{
    sift_run_pair_job(ctx, device, job, worker);
}

TaskPool &SiftMatchBackend::pool() { return TaskPool::shared(); }

SiftMatchRun::SiftMatchRun(vexa_t *c, SiftMatchBackend &b)
    : ctx(c), backend(b), diagnostics(sift_diagnostics_enabled()), photos(c->npht),
      start(std::chrono::steady_clock::now())
{
    const size_t n = static_cast<size_t>(photos);
    map_storage.resize(n);
    point_maps.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Room for the configured or the actual feature count, whichever is larger: nfeat 4000 and
        // nf 5200 give 5200. The minimum of 1 gives a photo without features a real array to point
        // to.
        const int32_t length = std::max({ctx->featcfg.nfeat, ctx->pht[i].nf, 1});
        map_storage[i].assign(static_cast<size_t>(length), 0);
        // Points into map_storage, so the inner vectors must not be resized during the run.
        point_maps[i] = map_storage[i].data();
    }
    merged.assign(n, 0);
    coverage.assign(n, Coverage{});
    degree.assign(n, 0);
    forest.reset(view_graph_create(photos));
    accepted.reset(view_graph_create(photos));
    if (!forest || !accepted) throw std::bad_alloc();
    // Three accepted edges per photo: 100 photos stop at 300.
    budget = 3 * static_cast<int64_t>(photos);
}

SiftMatchRun::~SiftMatchRun() { sift_release_workers(*this); }

double SiftMatchRun::seconds_since(std::chrono::steady_clock::time_point from)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from);
    return static_cast<double>(ns.count()) / 1e9;
}

void SiftMatchRun::advance_track_epoch()
{
    // Epoch 0 marks a flag that was not yet computed. If the counter wraps to 0, the stored epochs
    // are reset and counting restarts at 1, so that no old flag can match a new epoch.
    if (++track_epoch != 0) return;
    for (Coverage &c : coverage) c.epoch = 0;
    track_epoch = 1;
}

void SiftMatchRun::reseed_accepted_graph()
{
    // Graph and degrees are cleared together and refilled from the same rows; otherwise earlier
    // edges would be counted twice.
    view_graph_reset(accepted.get());
    std::fill(degree.begin(), degree.end(), 0);
    for (int32_t k = 0; k < ctx->npair; ++k) {
        const pair_t &p = ctx->pair[k];
        if (p.nfeat <= 31) continue;
        const int32_t i = track_photo_position(ctx, p.left), j = track_photo_position(ctx, p.right);
        if (i < 0 || j < 0 || i == j) continue;
        view_graph_add_edge(accepted.get(), i, j, p.nfeat);
        ++degree[static_cast<size_t>(i)];
        ++degree[static_cast<size_t>(j)];
    }
}

bool SiftMatchRun::pair_needs_matching(int32_t i, int32_t j)
{
    // Connected means by any chain of accepted pairs, not just a direct one. Such a pair is still
    // matched when it shares 64 observations or fewer; at 65 it is skipped.
    if (!view_graph_conntected(accepted.get(), i, j)) return true;
    pair_t p{};
    p.left = ctx->pht[i].id;
    p.right = ctx->pht[j].id;
    return get_pair_numx(ctx, point_maps.data(), merged.data(), &p) <= 64;
}

bool SiftMatchRun::photo_is_weak(int32_t i)
{
    Coverage &c = coverage[static_cast<size_t>(i)];
    if (c.epoch == track_epoch) return c.weak;
    ++coverage_scans;
    const int32_t nf = ctx->pht[i].nf;
    bool weak = true;
    if (nf >= 1) {
        const int32_t *map = point_maps[static_cast<size_t>(i)];
        const int32_t length = static_cast<int32_t>(map_storage[static_cast<size_t>(i)].size());
        int64_t tracked = 0, strong = 0;
        // Both bounds are needed: the map was sized at construction, while nf is read now.
        for (int32_t f = 0; f < nf && f < length; ++f) {
            if (map[f] == 0) continue;
            ++tracked;
            const wpt_t *w = vexa_get_wpt(ctx, map[f]);
            if (w && w->nxpt >= 3) ++strong;
        }
        // Strong features have a point seen in at least three photos. Of 10 tracked features, 4
        // strong ones make the photo weak (8 < 10) and 5 do not. A photo with nothing tracked is
        // weak.
        weak = tracked == 0 || 2 * strong < tracked;
    }
    c.epoch = track_epoch;
    c.weak = weak;
    return weak;
}

void SiftMatchRun::merge(const pair_t &pair, int32_t count, const mpt_t *list)
{
    merge_pair(ctx, point_maps.data(), merged.data(), &pair, count, list);
    // Merging can change tracks in photos outside this pair too, so every flag is made stale
    // rather than just two.
    advance_track_epoch();
}

void sift_release_workers(SiftMatchRun &run)
{
    if (!run.gpu_workers.empty()) run.backend.release_workers(run.gpu_workers);
    // Cleared here as well, so the run holds no freed workers even if an overriding backend leaves
    // the vector filled.
    run.gpu_workers.clear();
}

}  // namespace varelto
