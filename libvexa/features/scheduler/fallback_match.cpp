/*
 * Gives photos that still count as weak another chance by matching them against a few neighbours,
 * chosen by position or by image order. sift_fallback_match walks the photos and hands open pairs
 * one at a time to Fallback::attempt, which matches directly or takes the result from a batch
 * computed just before. An accepted pair changes the tie points, graph and degrees of the shared
 * run at once, so weakness and connectivity are asked again before the next pair is tried.
 */
#include "fallback_match.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include "vexa/orientation.h"

namespace varelto {

namespace {

using FallbackBatch = SiftOrderedBatch<std::pair<int32_t, int32_t>>;

struct Fallback {
    SiftMatchRun &run;
    SiftFallbackPath path;
    FallbackBatch batch;

    bool must_stop() const { return run.cancelled() || run.budget_reached(); }

    // Takes photo indices but stores photo ids, smaller id on the left. Index order need not be id
    // order: indices 0 and 1 with ids 9 and 4 give left 4, right 9.
    pair_t zeroed_pair(int32_t i, int32_t j) const
    {
        pair_t p{};
        const int a = run.ctx->pht[i].id, b = run.ctx->pht[j].id;
        p.left = std::min(a, b);
        p.right = std::max(a, b);
        return p;
    }

    // Computes the listed pairs ahead in one batch.
    void compute_batch(const std::vector<std::pair<int32_t, int32_t>> &pairs)
    {
        batch.clear();
        if (run.cache) run.cache->trim();
        for (const auto &ij : pairs) {
            if (must_stop()) return;
            SiftPairJob job;
            job.pair = zeroed_pair(ij.first, ij.second);
            sift_load_pair_features(job.features, run.ctx, job.pair, run.cache.get());
            // Entries are keyed by the index pair, smaller first, which is the key attempt()
            // searches with.
            batch.entries.emplace_back(ij, std::move(job));
        }
        // A stop here leaves loaded but unmatched entries behind; the caller tests must_stop()
        // right after this returns and so does not consume them.
        if (must_stop()) return;
        const std::vector<SiftMatchWorker *> &workers = run.gpu_workers;
        batch.run(
            [&](SiftPairJob &job, int slot) {
                SiftMatchWorker *w = static_cast<size_t>(slot) < workers.size() ? workers[slot] : nullptr;
                run.backend.run_job(run.ctx, run.device, job, w);
            },
            run.backend.pool());
        run.fallback_computed += static_cast<int64_t>(batch.entries.size());
    }

    // Attempts photos i < j; on acceptance the pair joins the project.
    void attempt(int32_t i, int32_t j)
    {
        pair_t local = zeroed_pair(i, j);
        if (run.diagnostics)
            std::fprintf(stderr, "SIFT_FALLBACK_ATTEMPT path=%s left=%d right=%d\n", sift_fallback_path_name(path),
                         local.left, local.right);
        std::vector<mpt_t> &matches = run.matches;
        matches.clear();
        // One worker means no batch was computed, so the pair is matched here. Index -1 is passed
        // because the pair has no row in the project's list yet.
        if (run.workers_now < 2) {
            run.backend.match_pair(run.ctx, &local, -1, run.matcher, run.device, matches);
            ++run.fallback_computed;
        } else {
            auto found = std::find_if(batch.entries.begin(), batch.entries.end(),
                                      [&](const auto &e) { return e.first == std::make_pair(i, j); });
            if (found == batch.entries.end()) return;
            local = found->second.pair;
            matches = std::move(found->second.matches);
            // A moved-from vector has unspecified contents, so it is emptied explicitly.
            found->second.matches.clear();
        }
        if (local.nfeat < 32 || matches.empty()) return;

        const int index = vexa_insert_pair(run.ctx, local.left, local.right, 0);
        if (index < 0) throw std::bad_alloc();
        pair_t &entry = run.ctx->pair[index];
        // local began as a zeroed pair, so copying it over the new row would lose the row's own
        // ntest; it is saved first and put back.
        const int ntest = entry.ntest;
        entry = local;
        entry.ntest = ntest;
        vexa_export_match(run.ctx, entry.left, entry.right, entry.nfeat, matches.data());
        run.merge(entry, entry.nfeat, matches.data());
        view_graph_add_edge(run.accepted.get(), i, j, entry.nfeat);
        ++run.degree[static_cast<size_t>(i)];
        ++run.degree[static_cast<size_t>(j)];
        ++run.fallback_accepted;
        // Tells save() that the pair list has grown and must be written again.
        run.pairs_added = true;
    }
};

}  // namespace

const char *sift_fallback_path_name(SiftFallbackPath path)
{
    return path == SiftFallbackPath::pose ? "pose" : "sequential";
}

// A point at the origin counts as a missing position: (0, 0) fails while (0, 5) passes.
bool sift_position_is_valid(double x, double y)
{
    return std::isfinite(x) && std::isfinite(y) && std::fabs(x) + std::fabs(y) > 1e-6;
}

std::vector<int32_t> sift_fallback_neighbours(const std::vector<SiftPosition> &positions, int32_t i,
                                              SiftFallbackPath path)
{
    const int32_t n = static_cast<int32_t>(positions.size());
    std::vector<std::pair<double, int32_t>> keyed;
    if (i < 0 || i >= n) return {};
    if (path == SiftFallbackPath::sequential) {
        // The window is cut at both ends of the list. With five photos, photo 0 gets 1 and 2, and
        // photo 2 gets 1, 3, 0, 4 after sorting.
        for (int32_t j = std::max(i - 2, 0); j <= std::min(i + 2, n - 1); ++j)
            if (j != i) keyed.emplace_back(std::abs(j - i), j);
    } else {
        const SiftPosition &p = positions[static_cast<size_t>(i)];
        if (!sift_position_is_valid(p.x, p.y)) return {};
        for (int32_t j = 0; j < n; ++j) {
            const SiftPosition &q = positions[static_cast<size_t>(j)];
            if (j == i || !sift_position_is_valid(q.x, q.y)) continue;
            // Squared distance orders the photos as distance would. A square that overflows to
            // infinity is dropped below.
            const double key = (q.x - p.x) * (q.x - p.x) + (q.y - p.y) * (q.y - p.y);
            if (std::isfinite(key)) keyed.emplace_back(key, j);
        }
    }
    // Sorting comes before the cut to 8, so the cut removes the farthest photos.
    std::sort(keyed.begin(), keyed.end());
    if (path == SiftFallbackPath::pose && keyed.size() > 8) keyed.resize(8);
    std::vector<int32_t> out;
    out.reserve(keyed.size());
    for (const auto &k : keyed) out.push_back(k.second);
    return out;
}

int32_t sift_fallback_match(SiftMatchRun &run, const std::vector<SiftPosition> &positions, SiftFallbackPath path)
{
    Fallback fb{run, path, {}};
    const int32_t n = run.photos;
    const int32_t cap = n > 0 ? n - 1 : 0;
    std::vector<int32_t> tries(static_cast<size_t>(std::max(n, 0)), 0);
    std::vector<int32_t> batch_list;
    int32_t attempts = 0;

    // The first sweep spends attempts on joining separate groups of photos; the second also takes
    // neighbours that are already connected. tries and run.attempted carry over, so a pair tried
    // in the first sweep is not repeated.
    for (int sweep = 0; sweep < 2; ++sweep) {
        for (int32_t i = 0; i < n; ++i) {
            if (fb.must_stop()) return attempts;
            const std::vector<int32_t> neighbours = sift_fallback_neighbours(positions, i, path);
            int32_t &count = tries[static_cast<size_t>(i)];
            // A neighbour is open while the pair is unattempted, counting attempts of the forest
            // passes, and, in the first sweep, while no accepted path links the two photos.
            auto open = [&](int32_t o) {
                const auto key = std::minmax(i, o);
                if (run.attempted.count({key.first, key.second})) return false;
                return sweep != 0 || !view_graph_conntected(run.accepted.get(), i, o);
            };
            for (size_t k = 0; k < neighbours.size(); ++k) {
                const int32_t h = neighbours[k];
                if (fb.must_stop()) return attempts;
                if (count >= cap) break;
                if (!open(h) || !run.photo_is_weak(i)) continue;
                // batch_list names the neighbours of photo i whose results are already in the
                // batch. A new batch is computed when h is not among them, starting at h itself.
                if (run.workers_now > 1 && std::find(batch_list.begin(), batch_list.end(), h) == batch_list.end()) {
                    batch_list.clear();
                    std::vector<std::pair<int32_t, int32_t>> pairs;
                    // Limits the batch to the attempts photo i has left: with six photos cap is 5,
                    // so after 3 tries and with 8 workers at most 2 pairs are computed.
                    const size_t want = static_cast<size_t>(std::min(cap - count, run.workers_now));
                    for (size_t m = k; m < neighbours.size() && pairs.size() < want; ++m) {
                        if (fb.must_stop()) return attempts;
                        if (!run.photo_is_weak(i)) break;
                        const int32_t o = neighbours[m];
                        if (!open(o)) continue;
                        batch_list.push_back(o);
                        const auto key = std::minmax(i, o);
                        pairs.emplace_back(key.first, key.second);
                    }
                    fb.compute_batch(pairs);
                    if (fb.must_stop()) return attempts;
                }
                const auto key = std::minmax(i, h);
                // Recorded before the attempt, so a pair that fails is closed as well.
                run.attempted.insert({key.first, key.second});
                count = std::min(count + 1, cap);
                ++attempts;
                fb.attempt(key.first, key.second);
            }
            // One step per photo and sweep adds up to the 2 * photos steps that the caller
            // announced.
            if (!fb.must_stop()) vexa_step_prog(run.ctx, nullptr);
            // The listed neighbours belong to photo i; kept for the next photo, they would pass
            // for results that the batch does not hold.
            batch_list.clear();
        }
    }
    return attempts;
}

}  // namespace varelto
