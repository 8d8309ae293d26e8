// Selection of a 2,000-photo synthetic block with about 1,000,000
// observations within a third of them, next to one plain pass over the same
// observations (count per photo and a union-find over the photos of every
// point: the least any selection must do). Run by hand in the release build.
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "orientation/selection/observation_selection.h"
#include "orientation/testing/large_block.h"

namespace varelto::orientation {
namespace {

uint64_t observations(vexa_t *ctx)
{
    uint64_t n = 0;
    for (int i = 0; i < ctx->nwpt; ++i)
        n += uint64_t(ctx->wpt[i].nxpt);
    return n;
}

void BM_SelectThird(benchmark::State &state)
{
    vexa_t *ctx = test::large_block_context();
    const uint64_t available = observations(ctx);
    std::FILE *quiet = std::freopen("/dev/null", "w", stderr);
    ba_selection_t sel;
    for (auto _ : state) {
        const int ok = ba_select_observations(ctx, nullptr, &sel, available / 3, nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("selection failed");
    }
    (void)quiet;
    state.counters["observations"] = double(available);
    state.counters["selected"] = double(sel.selected);
    state.counters["photos"] = ctx->npht;
}
BENCHMARK(BM_SelectThird)->Unit(benchmark::kMillisecond);

// Peer: one pass over every observation.
void BM_PlainPassPeer(benchmark::State &state)
{
    vexa_t *ctx = test::large_block_context();
    const size_t n = size_t(ctx->last_pht);
    std::vector<uint32_t> count(n);
    std::vector<int> parent(n);
    for (auto _ : state) {
        std::fill(count.begin(), count.end(), 0);
        std::iota(parent.begin(), parent.end(), 0);
        auto find = [&](int a) {
            while (parent[size_t(a)] != a)
                a = parent[size_t(a)] = parent[size_t(parent[size_t(a)])];
            return a;
        };
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            for (int k = 0; k < w.nxpt; ++k) {
                ++count[size_t(w.xpt[k].iphoto - 1)];
                parent[size_t(find(w.xpt[k].iphoto - 1))] = find(w.xpt[0].iphoto - 1);
            }
        }
        benchmark::DoNotOptimize(count.data());
    }
    state.counters["observations"] = double(observations(ctx));
}
BENCHMARK(BM_PlainPassPeer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varelto::orientation
