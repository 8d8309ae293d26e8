/*
 * Runs the whole matching job in order: set up the run, walk the candidate pairs in up to three
 * forest passes, try fallback pairs for weak photos, then save. ForestPasses takes pairs by
 * falling ntest and accepts those that join separate parts of the current forest. All stages share
 * one SiftMatchRun, whose accepted edges are held against a common budget. Results are merged one
 * pair at a time on the calling thread, even when a batch computed them in parallel. An exception
 * ends the matching, but what was merged before it is still saved once the stores are open.
 */
#include "pair_scheduler.h"

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <numeric>
#include <utility>

#include "core/records/record_array.h"
#include "core/store/save_generation.h"
#include "core/util/mutex_lock.h"
#include "fallback_match.h"
#include "features/sift/opencv_threads.h"
#include "features/tracks/track_merge.h"

namespace varelto {

namespace {

constexpr int kPasses = 3;
constexpr int32_t kAccepted = 32;  // verified matches that make a pair count
// Pairs per worker in a batch matched on the processor. Pairs differ in cost
// by orders of magnitude (a failed pair also runs the radial-model check), and
// a batch of one pair per worker waits for its slowest pair while the other
// workers idle. A device worker takes one pair of a batch.
constexpr int64_t kProcessorBatchDepth = 4;

// Saturates instead of wrapping, so a 64-bit budget can serve as the 32-bit progress total.
int32_t clamp_int(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX)); }

// The forest passes over the candidate pairs.
class ForestPasses {
public:
    // Order and photo positions are fixed here for the pair list as it stands. Rows must not be
    // inserted or moved while the passes run; the fallback, which inserts rows, starts after them.
    explicit ForestPasses(SiftMatchRun &run) : run_(run), ctx_(run.ctx)
    {
        const size_t n = static_cast<size_t>(std::max(ctx_->npair, 0));
        order_.resize(n);
        std::iota(order_.begin(), order_.end(), 0);
        // Stable, so pairs with equal ntest keep their list order: ntest 5, 9, 5 gives the order
        // 1, 0, 2.
        std::stable_sort(order_.begin(), order_.end(),
                         [this](int32_t a, int32_t b) { return ctx_->pair[a].ntest > ctx_->pair[b].ntest; });
        // Kept across passes: a pair that is settled in one pass is not looked at again in the
        // next.
        tried_.assign(n, 0);
        left_.resize(n);
        right_.resize(n);
        for (size_t k = 0; k < n; ++k) {
            left_[k] = track_photo_position(ctx_, ctx_->pair[k].left);
            right_[k] = track_photo_position(ctx_, ctx_->pair[k].right);
        }
    }

    void run()
    {
        int passes = 0;
        // Each pass builds a new forest from the pairs the earlier ones left untried, so later
        // passes add links between photos that are already joined. The accepted graph keeps
        // growing through all of them.
        while (!run_.cancelled() && !run_.budget_reached() && passes < kPasses) {
            ++passes;
            char msg[64];
            std::snprintf(msg, sizeof msg, "Matching images (pass %d of %d)...", passes, kPasses);
            vexa_update_prog(ctx_, run_.accepted->edges, msg);
            attempts_ = computed_ = consumed_ = 0;
            reason_ = "candidates_exhausted";
            walk(passes - 1);
            if (run_.diagnostics) {
                int weak = 0;
                // For the log, a photo is weak with fewer than two accepted pairs; this is a
                // different measure from photo_is_weak().
                for (int32_t d : run_.degree) weak += d < 2;
                std::fprintf(stderr,
                             "SIFT_STOP iteration=%d phase=forest attempts=%lld components=%d weak_images=%d "
                             "reason=%s\n",
                             passes - 1, static_cast<long long>(attempts_), run_.accepted->components, weak, reason_);
                std::fprintf(stderr, "SIFT_BATCH iteration=%d computed=%lld consumed=%lld speculative=%lld\n",
                             passes - 1, static_cast<long long>(computed_), static_cast<long long>(consumed_),
                             static_cast<long long>(computed_ - consumed_));
            }
            // Drops results the pass computed but did not use. Their pairs are still untried, so a
            // later pass may compute them again.
            batch_.clear();
            if (run_.cancelled()) break;
            view_graph_reset(run_.forest.get());
        }
    }

private:
    bool photos_known(size_t k) const { return left_[k] >= 0 && right_[k] >= 0 && left_[k] != right_[k]; }

    // Eight attempts for each edge the forest could still gain, so the cap falls as the forest
    // grows while attempts_ rises. With 100 photos it starts at 800, and at 90 edges it is 80. The
    // minimum of 1 keeps it positive.
    int64_t attempt_cap() const
    {
        return 8 * std::max<int64_t>(static_cast<int64_t>(run_.photos) - run_.forest->edges, 1);
    }

    void walk(int iteration)
    {
        for (size_t rank = 0; rank < order_.size(); ++rank) {
            if (run_.cancelled()) {
                reason_ = "cancelled";
                return;
            }
            if (run_.budget_reached()) {
                reason_ = "pair_budget";
                return;
            }
            if (attempts_ >= attempt_cap()) {
                reason_ = "attempt_cap";
                return;
            }
            const int32_t index = order_[rank];
            const size_t k = static_cast<size_t>(index);
            if (tried_[k]) continue;
            if (!photos_known(k)) {
                tried_[k] = 1;
                continue;
            }
            const int32_t i = left_[k], j = right_[k];
            // The pair would close a loop in this forest. It is not marked as tried, which leaves
            // it for the next pass.
            if (view_graph_conntected(run_.forest.get(), i, j)) continue;
            // Here the pair is settled for good: its photos are joined and share more than 64
            // observations.
            if (!run_.pair_needs_matching(i, j)) {
                tried_[k] = 1;
                continue;
            }
            pair_t &pair = ctx_->pair[index];
            if (run_.diagnostics)
                std::fprintf(stderr, "SIFT_ATTEMPT iteration=%d rank=%d left=%d right=%d score=%d components=%d\n",
                             iteration, static_cast<int>(rank), pair.left, pair.right, pair.ntest,
                             run_.forest->components);

            // The count before matching decides the route. 32 or more means stored matches to
            // load; 1 to 31, or a single worker, means matching here and now; 0 with several
            // workers goes through a batch. Batches skip rows with a positive count, so such pairs
            // must not be sent there.
            const int32_t q = pair.nfeat;
            int32_t count = 0;
            if (q >= kAccepted) {
                count = sift_load_stored_matches(ctx_, index, run_.matches);
            } else if (q > 0 || run_.workers_now <= 1) {
                count = run_.backend.match_pair(ctx_, &pair, index, run_.matcher, run_.device, run_.matches);
            } else if (!from_batch(rank, index, count)) {
                reason_ = "cancelled";
                return;
            }

            // Failed pairs are recorded too, which keeps the fallback from trying them again.
            run_.attempted.insert({std::min(i, j), std::max(i, j)});
            if (count < kAccepted || run_.matches.empty()) {
                // Must be zeroed before the graph is rebuilt below, since the rebuild reads nfeat
                // and would otherwise count this pair again.
                pair.nfeat = 0;
                if (q < kAccepted)
                    ++attempts_;
                else
                    run_.reseed_accepted_graph();  // a stored pair that no longer holds
            } else {
                run_.merge(pair, count, run_.matches.data());
                view_graph_add_edge(run_.forest.get(), i, j, count);
                view_graph_add_edge(run_.accepted.get(), i, j, count);
                // Stored pairs were counted in the degrees when the graph was seeded, and loading
                // them costs no attempt; just new matches raise both numbers.
                if (q < kAccepted) {
                    ++run_.degree[static_cast<size_t>(i)];
                    ++run_.degree[static_cast<size_t>(j)];
                }
                vexa_update_prog(ctx_, run_.accepted->edges, nullptr);
                if (q < kAccepted) ++attempts_;
            }
            tried_[k] = 1;
            // All photos are in one tree, so no further pair could add an edge to this forest.
            if (run_.forest->components == 1) {
                reason_ = "forest_complete";
                return;
            }
        }
    }

    // The pair's result from a speculative batch, computing a new batch when
    // the current one lacks it. False when the run was cancelled.
    bool from_batch(size_t rank, int32_t index, int32_t &count)
    {
        // Searches anew on each call, because refilling the batch invalidates earlier iterators.
        auto find = [&] {
            return std::find_if(batch_.entries.begin(), batch_.entries.end(),
                                [index](const auto &e) { return e.first == index; });
        };
        if (find() == batch_.entries.end()) {
            batch_.clear();
            if (run_.cache) run_.cache->trim();
            const int64_t depth = run_.device < 0 ? kProcessorBatchDepth : 1;
            // No more pairs than the budget, the attempt cap and the workers allow. With 50 edges
            // and 10 attempts left, 4 processor workers ask for 16 pairs and get 10; 4 device
            // workers get 4.
            const int64_t limit = std::min<int64_t>({run_.budget - run_.accepted->edges, attempt_cap() - attempts_,
                                                     depth * run_.workers_now});
            // Starts at the current rank. walk() has just put this pair through the same tests, so
            // it is the first one taken.
            for (size_t r = rank; r < order_.size() && static_cast<int64_t>(batch_.entries.size()) < limit; ++r) {
                if (run_.cancelled()) break;
                const int32_t candidate = order_[r];
                const size_t k = static_cast<size_t>(candidate);
                const pair_t &p = ctx_->pair[candidate];
                if (tried_[k] || p.nfeat > 0 || !photos_known(k)) continue;
                // Tested against the forest as it is now. Accepting an early pair of the batch can
                // connect the photos of a later one, whose result then goes unused.
                if (view_graph_conntected(run_.forest.get(), left_[k], right_[k])) continue;
                if (!run_.pair_needs_matching(left_[k], right_[k])) continue;
                SiftPairJob job;
                job.pair = p;
                sift_load_pair_features(job.features, ctx_, job.pair, run_.cache.get());
                batch_.entries.emplace_back(candidate, std::move(job));
            }
            // A cancel while gathering leaves entries that were not matched; the check below
            // returns before they can be read.
            if (!run_.cancelled()) {
                const std::vector<SiftMatchWorker *> &workers = run_.gpu_workers;
                batch_.run(
                    [&](SiftPairJob &job, int slot) {
                        SiftMatchWorker *w = static_cast<size_t>(slot) < workers.size() ? workers[slot] : nullptr;
                        run_.backend.run_job(ctx_, run_.device, job, w);
                    },
                    run_.backend.pool());
                computed_ += static_cast<int64_t>(batch_.entries.size());
            }
        }
        if (run_.cancelled()) return false;
        run_.matches.clear();
        count = 0;
        auto found = find();
        // Without an entry the count stays 0 and walk() treats the pair as failed.
        if (found == batch_.entries.end()) return true;
        pair_t &pair = ctx_->pair[index];
        // The job worked on its own copy of the row, so the result, nfeat included, replaces the
        // row here, on the calling thread.
        pair = found->second.pair;
        run_.matches = std::move(found->second.matches);
        found->second.matches.clear();
        ++consumed_;
        // Just pairs with 32 matches or more reach the stores.
        if (run_.matches.size() > 31) {
            vexa_export_match(ctx_, pair.left, pair.right, static_cast<int>(run_.matches.size()),
                              run_.matches.data());
            vexa_update_pair(ctx_, index);
        }
        count = pair.nfeat;
        return true;
    }

    SiftMatchRun &run_;
    vexa_t *ctx_;
    std::vector<int32_t> order_;
    std::vector<uint8_t> tried_;
    std::vector<int32_t> left_, right_;  // photo indices of each pair (-1 unknown)
    SiftOrderedBatch<int32_t> batch_;
    int64_t attempts_ = 0, computed_ = 0, consumed_ = 0;
    const char *reason_ = "candidates_exhausted";
};

void start_workers(SiftMatchRun &run, int32_t requested)
{
    // Set first, so that a failure while creating workers leaves the run in single-worker mode.
    // With one worker no worker objects are made and pairs are matched directly.
    run.workers_now = 1;
    const int32_t n = run.backend.worker_count(run.ctx, run.device, requested);
    if (n > 1) {
        run.gpu_workers = run.backend.create_workers(run.device, n);
        run.workers_now = n;
    }
}

void fallback(SiftMatchRun &run)
{
    vexa_t *ctx = run.ctx;
    std::vector<SiftPosition> positions(static_cast<size_t>(run.photos));
    int valid = 0;
    for (int32_t i = 0; i < run.photos; ++i) {
        positions[static_cast<size_t>(i)] = {ctx->pht[i].pos.xs, ctx->pht[i].pos.ys};
        valid += sift_position_is_valid(ctx->pht[i].pos.xs, ctx->pht[i].pos.ys);
    }
    // Pairs that hold at least 32 matches count as attempted even if the passes did not reach
    // them, so the fallback spends its tries on new pairs.
    for (int32_t k = 0; k < ctx->npair; ++k) {
        const pair_t &p = ctx->pair[k];
        if (p.nfeat <= 31) continue;
        const int32_t i = track_photo_position(ctx, p.left), j = track_photo_position(ctx, p.right);
        if (i >= 0 && j >= 0) run.attempted.insert({std::min(i, j), std::max(i, j)});
    }
    // Checked before any workers are started or a new progress phase begins.
    if (run.cancelled() || run.budget_reached()) return;

    // One valid position has no neighbour to measure against, so matching by location needs two.
    const SiftFallbackPath path = valid >= 2 ? SiftFallbackPath::pose : SiftFallbackPath::sequential;
    const char *name = sift_fallback_path_name(path);
    // 8 and 4 are the most neighbours a photo can have on each path, so more workers would idle.
    // Three photos get at most 2.
    start_workers(run, std::min(path == SiftFallbackPath::pose ? 8 : 4, run.photos - 1));
    if (run.diagnostics) std::fprintf(stderr, "SIFT_FALLBACK_WORKERS path=%s count=%d\n", name, run.workers_now);
    vexa_begin_prog(ctx, std::max(2 * run.photos, 1),
                    path == SiftFallbackPath::pose ? "Matching by location..." : "Matching by image order...");
    const auto begun = std::chrono::steady_clock::now();
    const int32_t attempts = sift_fallback_match(run, positions, path);
    if (run.diagnostics) {
        std::fprintf(stderr, "SIFT_FALLBACK_STOP path=%s attempts=%d accepted=%d components=%d\n", name, attempts,
                     run.fallback_accepted, run.accepted->components);
        std::fprintf(stderr, "SIFT_FALLBACK_BATCH path=%s computed=%lld consumed=%d speculative=%lld\n", name,
                     static_cast<long long>(run.fallback_computed), attempts,
                     static_cast<long long>(run.fallback_computed - attempts));
        std::fprintf(stderr, "SIFT_FALLBACK_TIME path=%s seconds=%.6f\n", name, SiftMatchRun::seconds_since(begun));
    }
    sift_release_workers(run);
}

// Closes the stores and writes the tie points, cancelled, failed or not.
void save(SiftMatchRun &run, bool failed)
{
    vexa_t *ctx = run.ctx;
    // Read once, so that the progress phase is begun and stepped under the same answer even if a
    // cancel arrives during the save.
    const bool cancelled = run.cancelled();
    if (run.diagnostics) {
        const char *reason = run.budget_reached() ? "pair_budget"
                             : cancelled          ? "cancelled"
                             : failed             ? "failed"
                                                  : "search_complete";
        std::fprintf(stderr, "SIFT_BUDGET_DONE accepted=%d limit=%lld reason=%s\n", run.accepted->edges,
                     static_cast<long long>(run.budget), reason);
    }
    const auto begun = std::chrono::steady_clock::now();
    if (!cancelled) vexa_begin_prog(ctx, 1, "Saving matches...");
    // The stores are closed before the tie points are written, and this also happens after a
    // cancel or a failure.
    vexa_end_export_match(ctx);
    vexa_end_import_fpt(ctx);
    vexa_end_update_pair(ctx);
    // The passes update existing rows; the full list is written again just when the fallback has
    // inserted new ones.
    if (run.pairs_added) vexa_export_pair(ctx);
    vexa_clear_ghost_wpt(ctx);
    {
        MutexLock lock(ctx->wpt_lock);
        // Gives back spare capacity under the lock, as resizing can move the array. cap_wpt
        // changes only if the resize succeeded, so it keeps matching the allocation.
        if (ctx->cap_wpt > ctx->nwpt && resize_records(ctx->wpt, ctx->nwpt)) ctx->cap_wpt = ctx->nwpt;
    }
    vexa_update_vis(ctx);
    vexa_export_wpt(ctx);
    if (!cancelled) vexa_step_prog(ctx, nullptr);
    vexa_end_prog(ctx);
    if (run.diagnostics) std::fprintf(stderr, "SIFT_PHASE_TIME stage=saving seconds=%.6f\n", SiftMatchRun::seconds_since(begun));
}

void report_end(SiftMatchRun &run)
{
    if (run.diagnostics) {
        std::fprintf(stderr, "SIFT_COVERAGE scans=%lld\n", static_cast<long long>(run.coverage_scans));
        // Requires a cache; the caller creates an empty one when the run failed before making its
        // own.
        const SiftFeatureCache &c = *run.cache;
        std::fprintf(stderr, "SIFT_FEATURE_CACHE hits=%llu misses=%llu resident_bytes=%llu budget_bytes=%llu\n",
                     static_cast<unsigned long long>(c.hits()), static_cast<unsigned long long>(c.misses()),
                     static_cast<unsigned long long>(c.resident()), static_cast<unsigned long long>(c.budget()));
    }
    // Comes after the statistics, which print the budget that was in force.
    run.cache->set_budget(0);
    if (run.diagnostics)
        std::fprintf(stderr, "SIFT_MATCH_TIME seconds=%.6f workers=%d\n", SiftMatchRun::seconds_since(run.start),
                     run.workers);
}

void report_failure(const char *what)
{
    std::fprintf(stderr, "SIFT matching failed: %s; the matches so far are kept\n", what);
}

}  // namespace

int32_t sift_match_ortho_mst_run(vexa_t *ctx, SiftMatchBackend &backend)
{
    // A pair needs two photos; anything less returns 0 with nothing opened or saved.
    if (!ctx || ctx->npht < 2 || !ctx->pht) return 0;
    // The matches, the pair rows that count them and the tie points are one
    // save.
    SaveScope save_scope(ctx);
    // Declared outside the try block so that the merged results outlive an exception and can still
    // be saved.
    std::unique_ptr<SiftMatchRun> owned;
    bool stores_open = false, failed = false;
    try {
        owned = std::make_unique<SiftMatchRun>(ctx, backend);
        SiftMatchRun &run = *owned;
        int cached = 0;
        for (int32_t k = 0; k < ctx->npair; ++k) cached += ctx->pair[k].nfeat > 32;
        if (run.diagnostics)
            std::fprintf(stderr, "SIFT_SCHEDULE photos=%d candidates=%d cached=%d inlier_ratio=%.2f\n", run.photos,
                         ctx->npair, cached, 0.35);

        // run.matcher only borrows this object, which dies with the try block; the saving and
        // reporting below must not use it.
        cv::Ptr<cv::DescriptorMatcher> matcher = cv::BFMatcher::create(cv::NORM_L2, false);
        run.matcher = matcher.get();
        run.device = backend.select_device(ctx);
        if (run.device >= 0) backend.bind_device(run.device);
        // Needs the device chosen above. The workers started here serve the forest passes; the
        // fallback starts its own.
        start_workers(run, ctx->npair);
        run.workers = run.workers_now;
        if (run.diagnostics)
            std::fprintf(stderr, "SIFT_MATCH_WORKERS count=%d device=%d\n", run.workers, run.device);

        // Must come before the passes: the budget check, the progress and pair_needs_matching()
        // all read the accepted graph, which has to contain the stored pairs.
        run.reseed_accepted_graph();
        if (run.diagnostics)
            std::fprintf(stderr, "SIFT_BUDGET limit=%lld initial=%d\n", static_cast<long long>(run.budget),
                         run.accepted->edges);
        ForestPasses passes(run);
        run.cache = std::make_unique<SiftFeatureCache>(sift_available_memory() / 4);

        vexa_begin_prog(ctx, run.budget >= 2 ? clamp_int(run.budget) : 1, "Matching images (pass 1 of 3)...");
        vexa_update_prog(ctx, run.accepted->edges, nullptr);
        // Set before the stores are opened, so that a failure in any of the three calls still
        // leads to save(), which closes them.
        stores_open = true;
        vexa_begin_update_pair(ctx);
        vexa_begin_import_fpt(ctx);
        vexa_begin_export_match(ctx);

        // Pairs matched in parallel on the processor leave OpenCV's threads
        // idle; the results are taken in pair order all the same.
        std::unique_ptr<OpenCvThreads> opencv;
        // Lives to the end of the try block, so it covers the fallback as well as the passes.
        if (run.device < 0 && run.workers > 1) opencv = std::make_unique<OpenCvThreads>(1);
        passes.run();
        // Frees the forest's workers first, because the fallback replaces the worker list with one
        // of its own size.
        sift_release_workers(run);
        if (run.diagnostics)
            std::fprintf(stderr, "SIFT_PHASE_TIME stage=forest seconds=%.6f\n", SiftMatchRun::seconds_since(run.start));
        fallback(run);
    } catch (const std::exception &e) {
        failed = true;
        report_failure(e.what());
    } catch (...) {
        failed = true;
        report_failure("unknown error");
    }
    // The run state itself could not be built, so there is nothing to release or save.
    if (!owned) return 0;
    SiftMatchRun &run = *owned;
    // After an exception the workers may still be held; after a normal run the list is already
    // empty and this does nothing.
    sift_release_workers(run);
    if (stores_open) save(run, failed);
    if (!run.cache) run.cache = std::make_unique<SiftFeatureCache>(0);
    report_end(run);
    const bool cancelled = run.cancelled();
    // 1 means the search ran to its end. A cancelled or failed run returns 0 even though its
    // partial results were written.
    return failed || cancelled ? 0 : 1;
}

}  // namespace varelto

extern "C" {

int32_t vexa_opencv_sift_match_ortho_mst(vexa_t *ctx)
{
    // Exceptions must not cross the C boundary. This also catches what is thrown outside the inner
    // try block, for example while saving.
    try {
        varelto::SiftMatchBackend backend;
        return varelto::sift_match_ortho_mst_run(ctx, backend);
    } catch (...) {
        varelto::report_failure("unknown error");
        return 0;
    }
}

int32_t vexa_sift_match_ortho_mst(vexa_t *ctx) { return vexa_opencv_sift_match_ortho_mst(ctx); }

}  // extern "C"
