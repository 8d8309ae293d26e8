// The track sweep over a whole project's stored pair matches, on block-medium:
// exact matches between every two photos that see a surface point (every
// tenth point of the truth sample), stored in the project's match store, then
// merged into tie points. The peer is a plain union-find over the same
// matches in memory, with no store reading and no conflict checks: the ratio
// is the cost of reading the store, the per-photo maps and the checks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// One Project, built on first use and kept by project(), serves both benchmarks. build turns the
// truth's observations into numbered features and pair matches, then keeps the matches twice: in
// the match store, which BM_MergeSiftMatch reads, and in pairs, which BM_UnionFindPeer walks.
// true_tracks is taken before the points are cleared, as the figure to hold the merged track count
// against.
struct Project {
    test::ScratchDir dir;
    test::Context ctx;
    std::map<std::pair<int, int>, std::vector<mpt_t>> pairs;
    size_t features = 0;
    int true_tracks = 0;
    bool ok = false;
};

bool build(Project &p)
{
    {
        truth::Block block;
        std::string error;
        if (!truth::load_block(test::shared_data_dir() / "block-medium", block, error)) return false;
        vexa_t *c = p.ctx.get();
        p.true_tracks = truth::fill_oriented_project(c, block, 3, 10);
        if (p.true_tracks <= 0) return false;
        // Last feature number given out per photo. The first is 1, as the sweep's maps require,
        // and each observation gets a fresh one, so no feature belongs to two points.
        std::map<int, int> next;
        for (int i = 0; i < c->nwpt; ++i) {
            const wpt_t &w = c->wpt[i];
            std::vector<std::pair<int, int>> obs;
            for (int j = 0; j < w.nxpt; ++j) obs.emplace_back(w.xpt[j].iphoto, ++next[w.xpt[j].iphoto]);
            // Ordered by photo id, so a pair's matches gather under one key with the smaller id
            // first. A point seen in 4 photos yields 6 matches.
            std::sort(obs.begin(), obs.end());
            for (size_t a = 0; a < obs.size(); ++a)
                for (size_t b = a + 1; b < obs.size(); ++b) {
                    mpt_t m{};
                    m.left = obs[a].second;
                    m.right = obs[b].second;
                    p.pairs[{obs[a].first, obs[b].first}].push_back(m);
                }
        }
        vexa_clear_wpt(c);
        for (int i = 0; i < c->npht; ++i) {
            // The highest number used in the photo. It sizes the sweep's map and the peer's node
            // range.
            c->pht[i].nf = next[c->pht[i].id];
            p.features += static_cast<size_t>(c->pht[i].nf);
        }
        // Each pair here has at least one match, so the sweep leaves none out and both benchmarks
        // join the same matches.
        c->featcfg.nmatch = 1;
        std::vector<pair_t> list;
        for (const auto &[key, ms] : p.pairs) {
            pair_t q{};
            q.left = key.first;
            q.right = key.second;
            q.nfeat = static_cast<int>(ms.size());
            list.push_back(q);
        }
        // The context keeps this array after list is gone, so it needs an allocation of its own.
        c->pair = static_cast<pair_t *>(safe_calloc(list.size(), sizeof(pair_t)));
        std::copy(list.begin(), list.end(), c->pair);
        c->npair = c->cap_pair = static_cast<int>(list.size());
        if (vexa_export(c, p.dir.file("medium.qva").c_str()) != 1 || vexa_begin_export_match(c) != 1) return false;
        for (const auto &[key, ms] : p.pairs)
            if (vexa_export_match(c, key.first, key.second, static_cast<int>(ms.size()), ms.data()) != 1) return false;
        vexa_end_export_match(c);
    }
    return true;
}

Project &project()
{
    // p is constructed before built runs build on it; later calls reuse the result, even a failed
    // one.
    static Project p;
    static const bool built = (p.ok = build(p));
    (void)built;
    return p;
}

void BM_MergeSiftMatch(benchmark::State &state)
{
    Project &p = project();
    if (!p.ok) {
        state.SkipWithError("block-medium absent or the project could not be written");
        return;
    }
    vexa_t *c = p.ctx.get();
    size_t matches = 0;
    for (const auto &kv : p.pairs) matches += kv.second.size();
    for (auto _ : state) {
        // Each iteration must start without points, and clearing them is not part of the measured
        // time. Saving the tie points is, because the sweep does it before returning.
        state.PauseTiming();
        vexa_clear_wpt(c);
        state.ResumeTiming();
        benchmark::DoNotOptimize(vexa_merge_sift_match(c, c->npair, nullptr));
    }
    state.counters["pairs"] = static_cast<double>(p.pairs.size());
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["tracks"] = static_cast<double>(c->nwpt);
    state.counters["true_tracks"] = static_cast<double>(p.true_tracks);
}

// Union-find over (photo, feature) nodes joined by every match.
void BM_UnionFindPeer(benchmark::State &state)
{
    Project &p = project();
    if (!p.ok) {
        state.SkipWithError("block-medium absent or the project could not be written");
        return;
    }
    vexa_t *c = p.ctx.get();
    // Start of each photo's node range. Photos with 3 and 4 features start at 0 and 4, for 9 nodes
    // in all; the extra node per photo is there because feature numbers begin at 1.
    std::map<int, size_t> base;
    size_t total = 0;
    for (int i = 0; i < c->npht; ++i) {
        base[c->pht[i].id] = total;
        total += static_cast<size_t>(c->pht[i].nf) + 1;
    }
    std::vector<size_t> parent(total);
    // Each step points a node at its grandparent, which shortens the path for later lookups: in
    // the chain 1, 2, 3, 4, finding 1 leaves 1 pointing at 3.
    auto find = [&](size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (auto _ : state) {
        std::iota(parent.begin(), parent.end(), size_t{0});
        for (const auto &[key, ms] : p.pairs)
            for (const mpt_t &m : ms) {
                const size_t a = find(base[key.first] + static_cast<size_t>(m.left));
                const size_t b = find(base[key.second] + static_cast<size_t>(m.right));
                // a and b are roots, so one link joins their whole sets.
                if (a != b) parent[a] = b;
            }
        size_t roots = 0;
        // The spare node of each photo counts as a root too, so this is more than the number of
        // tracks. It gives the joins a result that is used.
        for (size_t i = 0; i < total; ++i) roots += find(i) == i;
        benchmark::DoNotOptimize(roots);
    }
}

BENCHMARK(BM_MergeSiftMatch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnionFindPeer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace varelto
