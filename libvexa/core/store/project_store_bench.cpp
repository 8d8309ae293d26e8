// Saving and opening a large project: 2,000 photos on 3 cameras, 20,000 pairs,
// and a sparse model of 250,000 tie points with 1,000,000 observations.
// The project database (vexa_export + vexa_export_pos, vexa_import) and the
// track file (vexa_export_wpt, vexa_import_wpt) are timed separately.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "test_support.h"
#include "vexa/store.h"

namespace {

constexpr int kPhotos = 2000;
constexpr int kPairs = 20000;
constexpr int kPoints = 250000;
constexpr int kObsPerPoint = 4;

vexa_t *new_context()
{
    auto *ctx = static_cast<vexa_t *>(std::malloc(sizeof(vexa_t)));
    // malloc leaves the struct uninitialised, so vexa_init comes before any other use.
    vexa_init(ctx);
    return ctx;
}

void delete_context(vexa_t *ctx)
{
    vexa_final(ctx);
    std::free(ctx);
}

// The large project, held in memory once for every benchmark.
struct BigProject {
    varelto::test::ScratchDir dir;
    vexa_t *ctx = new_context();

    BigProject()
    {
        ctx->ncam = 3;
        ctx->cam = static_cast<cam_t *>(safe_calloc(3, sizeof(cam_t)));
        for (int i = 0; i < 3; ++i) {
            cam_t &c = ctx->cam[i];
            c.id = i + 1;
            std::snprintf(c.name, sizeof c.name, "cam_%d", i + 1);
            c.nominal = {8192, 5460, 8000.5, 8000.25, 0.0033, 4096.1, 2730.2, 1e-5, -2e-6, -0.05, 0.01, 1e-4, 0, 0};
            c.calib = c.nominal;
        }
        for (int i = 0; i < kPhotos; ++i) {
            pht_t p{};
            // 200 photos share a directory, giving flight_00 to flight_09.
            std::snprintf(p.path, sizeof p.path, "/survey/block/flight_%02d/IMG_%05d.JPG", i / 200, i);
            p.width = 8192;
            p.height = 5460;
            // Cycles through 1, 2, 3, the camera ids set above.
            p.icam = 1 + i % 3;
            p.ori = {500000.0 + i * 12.5, 2500000.0 + (i % 40) * 30.0, 420.0, 0.01, -0.02, 1.57, 0.4};
            p.raw = p.ori;
            p.pos = p.ori;
            p.nf = 32768;
            p.channels = 3;
            p.type = 1;
            std::strcpy(p.b1, "Red");
            std::strcpy(p.b2, "Green");
            std::strcpy(p.b3, "Blue");
            p.a1 = p.a2 = p.a3 = 1.0f;
            vexa_insert_pht(ctx, &p);
        }
        ctx->pair = static_cast<pair_t *>(safe_calloc(kPairs, sizeof(pair_t)));
        ctx->npair = ctx->cap_pair = kPairs;
        for (int i = 0; i < kPairs; ++i) {
            pair_t &p = ctx->pair[i];
            // Ten consecutive pairs share a left photo, so 20,000 pairs cover ids 1 to 2000.
            p.left = 1 + i / 10;
            // The right photo lies 1 to 10 places after the left one and wraps at the end, so no
            // photo is paired with itself: pair 0 is 1 and 2, pair 19999 is 2000 and 10.
            p.right = 1 + (i / 10 + 1 + i % 10) % kPhotos;
            p.ntest = 3000;
            p.ncoin = 800 + i % 100;
            double *m = &p.f1;
            // The term in i makes the values differ between pairs: the first value is 0.001 for
            // pair 0 and 0.001001 for pair 1000.
            for (int k = 0; k < 34; ++k) m[k] = 1e-3 * (k + 1) + i * 1e-9;
        }
        vexa_reserve_wpt(ctx, kPoints);
        for (int i = 0; i < kPoints; ++i) {
            wpt_t w{};
            w.type = 5;
            w.code = -1;
            w.x = 500000.0 + i * 0.1;
            w.y = 2500000.0 + i * 0.05;
            w.z = 30.0 + (i % 100);
            w.coord = 1;
            w.red = static_cast<uint8_t>(i);
            const int id = vexa_insert_wpt(ctx, &w);
            // Taken after the insert, when the new point is the last record.
            wpt_t *pw = &ctx->wpt[ctx->nwpt - 1];
            xpt_t xs[kObsPerPoint];
            for (int k = 0; k < kObsPerPoint; ++k) {
                xs[k] = xpt_t{};
                // Point i owns ids 4i to 4i + 3; the factor equals kObsPerPoint, which keeps the
                // ids distinct.
                xs[k].id = i * 4 + k;
                // Steps of 7 put the observations of a point on four different photos: point 0 is
                // seen in 1, 8, 15 and 22, point 1990 in 1991, 1998, 5 and 12.
                xs[k].iphoto = 1 + (i + k * 7) % kPhotos;
                xs[k].iw = id;
                xs[k].u = 1000.25 + k;
                xs[k].v = 2000.75 - k;
                xs[k].sfm_state = 1;
            }
            vexa_add_xpts2wpt(pw, kObsPerPoint, xs);
        }
        // The database is written first, since only vexa_export is given the path. The first
        // failure skips the remaining writes and is only printed; the benchmarks still run.
        if (!vexa_export(ctx, dir.file("big.qva").c_str()) || !vexa_export_pos(ctx) || !vexa_export_wpt(ctx))
            std::fprintf(stderr, "project_store_bench: the project could not be written\n");
    }
    ~BigProject() { delete_context(ctx); }
};

BigProject &project()
{
    // Built on the first call and shared by every later benchmark, so the order in which they run
    // does not matter.
    static BigProject p;
    return p;
}

void BM_ExportProjectDatabase(benchmark::State &state)
{
    // Fetched before the loop, so that building the project is not timed.
    BigProject &p = project();
    for (auto _ : state) {
        // Saves to the context's own path, the same file in each iteration.
        if (!vexa_export(p.ctx, p.ctx->path) || !vexa_export_pos(p.ctx)) state.SkipWithError("export failed");
    }
    state.counters["photos"] = kPhotos;
    state.counters["pairs"] = kPairs;
}

void BM_ImportProjectDatabase(benchmark::State &state)
{
    BigProject &p = project();
    for (auto _ : state) {
        vexa_t *ctx = new_context();
        // vexa_import returns the stored format version, or 0 on failure, so this check has to
        // follow a change of the format that vexa_export writes.
        if (vexa_import(ctx, p.ctx->path, 0) != 78 || ctx->npht != kPhotos) state.SkipWithError("import failed");
        // Releasing the context is left out of the time; creating it is included.
        state.PauseTiming();
        delete_context(ctx);
        state.ResumeTiming();
    }
}

void BM_ExportTrack(benchmark::State &state)
{
    BigProject &p = project();
    for (auto _ : state)
        if (!vexa_export_wpt(p.ctx)) state.SkipWithError("export failed");
    state.counters["observations"] = static_cast<double>(kPoints) * kObsPerPoint;
}

void BM_ImportTrack(benchmark::State &state)
{
    BigProject &p = project();
    vexa_t *ctx = new_context();
    // vexa_import_wpt takes only the context, so the path and data key come from the project that
    // wrote the track.
    std::strcpy(ctx->path, p.ctx->path);
    std::memcpy(ctx->data_key, p.ctx->data_key, sizeof ctx->data_key);
    // Empty photo records are enough here; their number matches the photo range 1 to 2000 that the
    // observations refer to.
    for (int i = 0; i < kPhotos; ++i) {
        pht_t ph{};
        vexa_insert_pht(ctx, &ph);
    }
    // One context serves all iterations, so the count check also requires each import to replace
    // the points: adding them would give 500,000 on the second pass.
    for (auto _ : state)
        if (!vexa_import_wpt(ctx) || ctx->nwpt != kPoints) state.SkipWithError("import failed");
    delete_context(ctx);
    state.counters["observations"] = static_cast<double>(kPoints) * kObsPerPoint;
}

// Fixed iteration counts keep the library from choosing its own number of these long runs.
BENCHMARK(BM_ExportProjectDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImportProjectDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExportTrack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportTrack)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
