/*
 * Takes a project from its sparse scene to fused dense points, logging the stages and their times
 * to the standard error stream. The scene comes first, then the options, whose neighbour counts
 * size the reference views; from these the depth maps are loaded or estimated. Tiles must exist
 * before fusion, which joins scene, depth maps and tiles under settings drawn from the options and
 * the project. A stage that leaves nothing to work on ends the run with 0, and cancellation is
 * checked after the depth maps and again after fusion.
 */
#include "dense/driver/dense_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "dense/depthmap/depth_workspace.h"
#include "dense/estimation/depth_estimation.h"
#include "dense/fusion/depth_fusion.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"
#include "dense/views/reference_views.h"
#include "vexa/densestore.h"

namespace varelto::mvs {
namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start)
{
    // Integer division drops the part below a millisecond: 1,999,999 ns count as 1.
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000000);
}

template <typename... Args>
void say(const char *format, Args... args)
{
    // The arguments go to fprintf unchanged, so their types must match the format exactly; a
    // size_t needs %zu, for example.
    std::fprintf(stderr, format, args...);
    std::fflush(stderr);
}

}  // namespace

void step_progress(vexa_t *ctx)
{
    if (ctx) vexa_step_prog(ctx, nullptr);
}

FusionOptions dense_fusion_options(const vexa_t *ctx, const DepthOptions &options)
{
    FusionOptions fusion;
    // Support from a single image is not accepted: a minimum of 1 becomes 2, while 5 stays 5. A
    // null context also gives 2.
    fusion.min_support = ctx && ctx->featcfg.minimg > 2 ? ctx->featcfg.minimg : 2;
    fusion.max_support = options.max_fusion_neighbors >= 1 ? options.max_fusion_neighbors : 32;
    // Follows the support after its default is applied: 0 neighbours become 32 and give 34, while
    // 1 neighbour would give 3 and is raised to 4.
    fusion.cache_capacity = std::max(fusion.max_support + 2, 4);
    fusion.max_depth_cache = 256;
    fusion.max_ref_seeds_per_view = 0;
    fusion.depth_tol = 0.01;
    fusion.max_cost = options.ncc_threshold_keep;
    fusion.max_normal_angle_deg = 25.0f;
    fusion.reproj_err_px = 1.2f;
    fusion.min_samples = 5;
    fusion.max_points_fuse = 1000;
    fusion.max_fuse_depth = 100;
    fusion.color_cache = true;
    fusion.detailed_timing = false;
    fusion.retained_budget_mib = -1;
    fusion.max_views = 0;
    return fusion;
}

int gen_dense(vexa_t *ctx)
{
    const Clock::time_point begin = Clock::now();
    say("Tessio-like dense: begin\n");
    say("Tessio-like dense: building scene...\n");
    Scene scene;
    Clock::time_point stage = Clock::now();
    build_scene_with_points(scene, ctx);
    say("Tessio-like dense: scene built in %lldms (cameras=%zu images=%zu sparse_points=%zu tiles=%d)\n",
        ms_since(stage), scene.cameras.size(), scene.images.size(), scene.points.size(), scene.tiles);
    if (!scene.is_valid()) {
        say("Tessio-like dense: invalid scene, aborting\n");
        return 0;
    }

    DepthOptions options;
    say("Tessio-like dense: configuring depth options...\n");
    stage = Clock::now();
    configure_depth_options(ctx, &options);
    say("Tessio-like dense: depth options configured in %lldms\n", ms_since(stage));

    say("Tessio-like dense: building reference views...\n");
    stage = Clock::now();
    // Estimation and fusion draw on the same neighbour lists, so these are built for the larger of
    // the two counts.
    build_reference_views(&scene, std::max(options.max_neighbors, options.max_fusion_neighbors));
    cap_reference_views(&scene, options.max_reference_views);
    say("Tessio-like dense: reference views built in %lldms (reference_views=%zu max_neighbors=%d "
        "fusion_neighbors=%d max_reference_views=%d)\n",
        ms_since(stage), scene.reference_views.size(), options.max_neighbors, options.max_fusion_neighbors,
        options.max_reference_views);
    if (scene.reference_views.empty()) {
        say("Tessio-like dense: no reference views, aborting\n");
        return 0;
    }

    DepthWorkspace workspace;
    say("Tessio-like dense: trying to load cached depth workspace...\n");
    stage = Clock::now();
    const bool hit = load_cached_depth_workspace(ctx, scene, options, &workspace);
    say("Tessio-like dense: cache load %s in %lldms (workspace_views=%zu)\n", hit ? "hit" : "miss",
        ms_since(stage), workspace.views.size());
    if (hit) {
        // With cached maps there is no estimation to report, so a single step is opened, advanced
        // and closed to show the stage as done.
        vexa_begin_prog(ctx, 1, "Loaded cached depth maps...");
        vexa_step_prog(ctx, nullptr);
        vexa_end_prog(ctx);
    } else {
        say("Tessio-like dense: preparing depth workspace for %d reference view(s)...\n",
            static_cast<int>(scene.reference_views.size()));
        stage = Clock::now();
        // `step_progress` is handed over together with `ctx`, the argument it expects, so that
        // estimation can advance the engine's progress.
        DepthWorkspace estimated = estimate_depth_workspace(scene, options, step_progress, ctx);
        workspace.options = estimated.options;
        workspace.views = std::move(estimated.views);
        say("Tessio-like dense: depth workspace prepared in %lldms (workspace_views=%zu)\n", ms_since(stage),
            workspace.views.size());
    }
    // Checked for loaded and estimated maps alike, before any work on tiles, so a cancelled run
    // does not fuse the views it already has.
    const bool cancelled = vexa_prog_cancelled(ctx) != 0;
    if (cancelled || workspace.views.empty()) {
        say("Tessio-like dense: cancelled or empty workspace (cancelled=%d views=%zu)\n", cancelled ? 1 : 0,
            workspace.views.size());
        return 0;
    }

    if (ctx->ntile < 1 || !ctx->tile) {
        say("Tessio-like dense: importing tiles...\n");
        stage = Clock::now();
        vexa_import_tile(ctx);
        say("Tessio-like dense: tile import finished in %lldms (ntile=%d)\n", ms_since(stage), ctx->ntile);
        // New tiles are generated just when the import brought none, so an existing grid is kept.
        // From here on `ctx` must not be null.
        if (ctx->ntile < 1 || !ctx->tile) {
            say("Tessio-like dense: generating tiles...\n");
            stage = Clock::now();
            const int made = vexa_gen_tile(ctx);
            std::fprintf(stderr, "Tessio-like dense: prepared %d tile(s) for fusion in %lldms (ntile=%d)\n", made,
                         ms_since(stage), ctx->ntile);
        }
    }
    // Generating can also end without tiles, hence the third look at the same condition.
    if (ctx->ntile < 1 || !ctx->tile) {
        std::fprintf(stderr, "Tessio-like dense fusion skipped: no tiles available\n");
        return 0;
    }

    const FusionOptions fusion = dense_fusion_options(ctx, options);

    // One step per tile and one per view: 6 tiles and 10 views make 16.
    const int steps = ctx->ntile + static_cast<int>(workspace.views.size());
    say("Tessio-like dense: starting fusion (workspace_views=%zu ntile=%d steps=%d)\n", workspace.views.size(),
        ctx->ntile, steps);
    stage = Clock::now();
    vexa_begin_prog(ctx, steps, "Fusing point cloud...");
    int fused = 0;
    try {
        fused = fuse_depth_workspace_to_vexa(ctx, scene, workspace, fusion, 1);
    } catch (...) {
        // The progress begun above is ended before the exception travels on, so that exhausted
        // memory does not leave it open for the caller.
        vexa_end_prog(ctx);
        throw;
    }
    vexa_end_prog(ctx);
    say("Tessio-like dense: fusion finished in %lldms (fused_count=%d total=%lldms)\n", ms_since(stage), fused,
        ms_since(begin));
    // Points fused before a cancellation do not count as success, and neither does a complete run
    // that fused none.
    return vexa_prog_cancelled(ctx) == 0 && fused > 0 ? 1 : 0;
}

}  // namespace varelto::mvs
