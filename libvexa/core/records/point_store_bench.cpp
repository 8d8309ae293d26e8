// Record-store figures: track building (insert and look up alternately, the
// index kept valid), photo lookup by id, and removal of many points in one pass.

#include "vexa/records.h"

#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

struct BenchContext {
    // The context is raw memory from malloc, so vexa_init has to set it up before any other call;
    // the destructor ends it with vexa_final before freeing the memory.
    BenchContext() : ctx(static_cast<vexa_t *>(std::malloc(sizeof(vexa_t)))) { vexa_init(ctx); }
    ~BenchContext()
    {
        vexa_final(ctx);
        std::free(ctx);
    }
    vexa_t *ctx;
};

void BM_TrackBuilding(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        BenchContext c;
        // The fixed seed is set anew in each iteration, so they all build the same tracks.
        std::mt19937 rng(7);
        wpt_t first{};
        vexa_insert_wpt(c.ctx, &first);
        vexa_get_wpt(c.ctx, 1); /* validates the index once */
        for (int i = 1; i < n; ++i) {
            wpt_t w{};
            const int id = vexa_insert_wpt(c.ctx, &w);
            xpt_t x{};
            // Photo ids cycle through 1 to 100. No photos are inserted, as adding an observation
            // doesn't look the photo up.
            x.iphoto = 1 + i % 100;
            // The point is drawn from ids 1 to id, all present by now. A draw that repeats a photo
            // on one point is refused, and the result is ignored.
            vexa_add_xpt2wpt(vexa_get_wpt(c.ctx, 1 + static_cast<int>(rng() % id)), &x);
        }
        benchmark::DoNotOptimize(c.ctx->nwpt);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TrackBuilding)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_PhotoLookup(benchmark::State &state)
{
    BenchContext c;
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; ++i) {
        pht_t p{};
        vexa_insert_pht(c.ctx, &p);
    }
    std::mt19937 rng(3);
    std::vector<int> ids(4096);
    // The ids are drawn before timing starts, so the generator's cost stays out of the figure.
    for (int &id : ids) id = 1 + static_cast<int>(rng() % n);
    size_t k = 0;
    for (auto _ : state) {
        // Masking with 4095 wraps the counter over the 4096 ids, so step 4096 reads entry 0 again.
        // This needs a power-of-two table size.
        benchmark::DoNotOptimize(vexa_get_pht(c.ctx, ids[k++ & 4095]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhotoLookup)->Arg(10000);

void BM_RemoveHalfOfThePoints(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> ids;
    // Odd ids only: for n = 1000000 that is 500000 points, spread evenly so that the survivors
    // have to move.
    for (int id = 1; id <= n; id += 2) ids.push_back(id);
    for (auto _ : state) {
        state.PauseTiming();
        BenchContext c;
        // Reserving up front spares the setup the repeated growth of the array.
        vexa_reserve_wpt(c.ctx, n);
        for (int i = 0; i < n; ++i) {
            wpt_t w{};
            vexa_insert_wpt(c.ctx, &w);
        }
        state.ResumeTiming();
        vexa_remove_wpts(c.ctx, static_cast<int>(ids.size()), ids.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_RemoveHalfOfThePoints)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
