// The state of one pair-matching run, shared by the forest passes and the
// fallback: photo graphs, point maps, the weak-photo cache, counters, and the
// backend through which pairs are matched (replaceable in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "features/cache/feature_cache.h"
#include "features/matching/pair_batch.h"
#include "mathlib/vexamath.h"
#include "vexa/features.h"

namespace cv {
class DescriptorMatcher;
}

namespace varelto {

class TaskPool;

// Devices, workers and the matching of single pairs and batches. The
// defaults match on the processor through sift_match_pair.
class SiftMatchBackend {
public:
    virtual ~SiftMatchBackend() = default;
    // Number of CUDA devices (a failing query counts as none).
    virtual int device_count();
    // The device to match on (-1: the processor), chosen among device_count().
    virtual int select_device(const vexa_t *ctx);
    // Binds the device and readies it for matching.
    virtual void bind_device(int device);
    // Parallel match workers for the device and that many pairs.
    virtual int32_t worker_count(const vexa_t *ctx, int device, int32_t requested);
    // The GPU match workers of the device (null entries: processor matching).
    virtual std::vector<SiftMatchWorker *> create_workers(int device, int32_t count);
    virtual void release_workers(std::vector<SiftMatchWorker *> &workers);
    // sift_match_pair without preloaded features and without a worker.
    virtual int32_t match_pair(vexa_t *ctx, pair_t *pair, int32_t index, cv::DescriptorMatcher *matcher, int device,
                               std::vector<mpt_t> &out);
    // One job of a speculative batch (called on a task of the pool).
    virtual void run_job(vexa_t *ctx, int device, SiftPairJob &job, SiftMatchWorker *worker);
    virtual TaskPool &pool();
};

struct ViewGraphFree {
    void operator()(view_graph_t *g) const { view_graph_free(g); }
};
using ViewGraph = std::unique_ptr<view_graph_t, ViewGraphFree>;

// Photo pairs by photo index, smaller first.
using PhotoPairSet = std::set<std::pair<int32_t, int32_t>>;

struct SiftMatchRun {
    SiftMatchRun(vexa_t *ctx, SiftMatchBackend &backend);
    ~SiftMatchRun();
    SiftMatchRun(const SiftMatchRun &) = delete;
    SiftMatchRun &operator=(const SiftMatchRun &) = delete;

    vexa_t *ctx;
    SiftMatchBackend &backend;
    bool diagnostics;
    int32_t photos;
    std::chrono::steady_clock::time_point start;

    cv::DescriptorMatcher *matcher = nullptr;  // owned by the scheduler
    int device = -1;
    int32_t workers = 1;                          // of the forest passes
    int32_t workers_now = 1;                      // of the phase running now
    std::vector<SiftMatchWorker *> gpu_workers;   // those in use now
    std::unique_ptr<SiftFeatureCache> cache;
    std::vector<mpt_t> matches;                   // synchronous matching

    std::vector<std::vector<int32_t>> map_storage;
    std::vector<int32_t *> point_maps;            // per photo: feature position -> tie point id
    std::vector<int32_t> merged;

    struct Coverage {
        uint64_t epoch = 0;
        bool weak = true;
    };
    std::vector<Coverage> coverage;
    uint64_t track_epoch = 1;

    ViewGraph forest;    // accepted pairs of the current pass
    ViewGraph accepted;  // every accepted pair of the run
    std::vector<int32_t> degree;
    int64_t budget = 0;
    PhotoPairSet attempted;

    int64_t coverage_scans = 0;
    int64_t fallback_computed = 0;
    int32_t fallback_accepted = 0;
    bool pairs_added = false;

    bool cancelled() const { return vexa_prog_cancelled(ctx) != 0; }
    bool budget_reached() const { return accepted->edges >= budget; }
    // Seconds since `from` on the steady clock.
    static double seconds_since(std::chrono::steady_clock::time_point from);

    // Every cached weak flag becomes stale.
    void advance_track_epoch();
    // Rebuilds the accepted graph and the degrees from the pairs holding at
    // least 32 matches.
    void reseed_accepted_graph();
    // Whether photos i and j still need matching: not joined by accepted
    // pairs, or sharing at most 64 tie-point observations.
    bool pair_needs_matching(int32_t i, int32_t j);
    // Whether photo i's features lack strong tracks (cached per track epoch).
    bool photo_is_weak(int32_t i);
    // Merges accepted matches of a listed pair into the tie points.
    void merge(const pair_t &pair, int32_t count, const mpt_t *matches);
};

// Releases the workers of the run (the backend's release) and clears them.
void sift_release_workers(SiftMatchRun &run);

}  // namespace varelto
