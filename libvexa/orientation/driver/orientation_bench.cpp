// The whole orientation run on real features of the shared blocks, run by
// hand next to COLMAP's mapper (scripts/bench_orientation_peer.sh). The
// features, matches and tracks are made once, outside the timing, and the
// project is read back before every run. Reported: wall time of
// vexa_orientation, photos oriented and the RMSE of the projection centres
// after a similarity to the truth.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "features/matching/pair_matching.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto::orientation {
namespace {

struct Prepared {
    truth::Block block;
    std::unique_ptr<test::ScratchDir> dir;
    std::string project;
    bool ok = false;
};

// Features of every photo (engine defaults), the photo pairs matched, tracks.
Prepared *prepare(const std::string &name, double max_distance)
{
    auto *p = new Prepared;
    std::string error;
    if (!truth::load_block(test::shared_data_dir() / name, p->block, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return p;
    }
    p->dir = std::make_unique<test::ScratchDir>();
    p->project = p->dir->file("bench.qva");
    test::Context context;
    vexa_t *ctx = context.get();
    for (const truth::Image &image : p->block.images)
        if (context.add_photo((p->block.dir / "images" / image.name).string().c_str()) <= 0)
            return p;
    cam_t cam = truth::camera_record(p->block);
    cam.nominal.cx -= 0.5, cam.nominal.cy += 0.5;  // OpenCV's pixel origin
    cam.calib = cam.nominal;
    const int cam_id = vexa_insert_cam_direct(ctx, &cam);
    for (int i = 0; i < ctx->npht; ++i)
        ctx->pht[i].icam = cam_id;
    if (vexa_export(ctx, p->project.c_str()) != 1 || vexa_feat_all(ctx) != 1)
        return p;
    // Every pair of photos whose true centres lie within a footprint or so
    // (all pairs of block-small).
    for (int a = 0; a < ctx->npht; ++a)
        for (int b = a + 1; b < ctx->npht; ++b) {
            const auto &ca = p->block.images[size_t(a)].centre, &cb = p->block.images[size_t(b)].centre;
            if (std::hypot(ca[0] - cb[0], ca[1] - cb[1]) <= max_distance)
                context.add_pair(ctx->pht[a].id, ctx->pht[b].id);
        }
    vexa_begin_import_fpt(ctx);
    vexa_begin_export_match(ctx);
    for (int i = 0; i < ctx->npair; ++i) {
        std::vector<mpt_t> out;
        const int n = sift_match_pair(ctx, &ctx->pair[i], -1, nullptr, -1, out, nullptr, nullptr);
        if (n > 0)
            vexa_export_match(ctx, ctx->pair[i].left, ctx->pair[i].right, n, out.data());
    }
    vexa_end_export_match(ctx);
    vexa_end_import_fpt(ctx);
    p->ok = vexa_merge_sift_match(ctx, ctx->npair, nullptr) == 1 && vexa_export_pair(ctx) == 1;
    return p;
}

Prepared &prepared(const std::string &name, double max_distance)
{
    static std::map<std::string, Prepared *> blocks;
    auto it = blocks.find(name);
    if (it == blocks.end())
        it = blocks.emplace(name, prepare(name, max_distance)).first;
    return *it->second;
}

void BM_Orientation(benchmark::State &state, const char *name, double max_distance)
{
    Prepared &p = prepared(name, max_distance);
    if (!p.ok) {
        state.SkipWithError("block not prepared");
        return;
    }
    int oriented = 0;
    double rmse = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        test::Context context;
        vexa_t *ctx = context.get();
        if (vexa_import(ctx, p.project.c_str(), 0) <= 0 || vexa_import_wpt(ctx) <= 0) {
            state.SkipWithError("project not read");
            return;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(vexa_orientation(ctx));
        state.PauseTiming();
        rmse = truth::aligned_centre_rmse(ctx, p.block, &oriented);
        state.ResumeTiming();
    }
    state.counters["photos"] = double(p.block.images.size());
    state.counters["oriented"] = oriented;
    state.counters["centre_rmse_m"] = rmse;
}

BENCHMARK_CAPTURE(BM_Orientation, block_small, "block-small", 1e9)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Orientation, block_medium, "block-medium", 150.0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace varelto::orientation
