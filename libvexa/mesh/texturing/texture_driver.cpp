/*
 * Textures a tile's mesh, one level of detail after another, and exports the result.
 * gen_texture_tile imports the TIN, runs texture_tile_level over the levels found in ascending
 * order, then sorts and exports the textures. The first level measures visibility in the photos
 * and fills a LodTextureSource; later levels inherit their photo choices from it, so the first
 * must succeed before they run. The levels also share one image cache. Cancellation is polled
 * between stages, and vexa_gen_texture is the C entry point.
 */
#include "mesh/texturing/texture_driver.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "mesh/face_visibility/face_visibility.h"
#include "mesh/texture_evidence/texture_evidence.h"
#include "mesh/texture_images/texture_image_cache.h"
#include "mesh/texture_labels/texture_labels.h"
#include "mesh/texture_lod/lod_texture_source.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {

namespace {

// Apart from the early return for a bad context or tile index, a tile reports exactly this many
// steps however it ends. Success steps four times by one; a failed export has done two and adds
// the other two.
constexpr int kProgressSteps = 4;

// The job's cancel flag, looked at between the stages of a level.
bool stop_requested(vexa_t *ctx) { return vexa_prog_cancelled(ctx) != 0; }

void step_progress(vexa_t *ctx, int steps)
{
    for (int k = 0; k < steps; ++k) vexa_step_prog(ctx, nullptr);
}

AtlasOptions level_atlas_options(const vexa_t *ctx, int level)
{
    AtlasOptions o;
    int32_t downscale = 1;
    // Doubles once per level, so level 3 gives 8. The bound stops it at 32768 from level 15 on,
    // which keeps a huge level number from overflowing the divisor or running a long loop.
    for (int k = 0; k < level && downscale < 32768; ++k) downscale *= 2;
    o.scale_divisor = downscale;
    o.border = 2;
    o.max_size = ctx->tincfg.texsize > 0 ? ctx->tincfg.texsize : 8192;
    o.sharpen = 0.5;
    o.global_seams = true;
    o.local_seams = true;
    o.local_radius = 20;
    return o;
}

// How the chosen photos of the first level stand in the dense evidence.
void print_provenance_labels(const TextureScene &scene, const std::vector<std::vector<VisibilityCandidate>> &lists,
                             const std::vector<TextureViewLabel> &labels, const VisibilitySummary &summary)
{
    // Indexed by how many of a face's vertices carry the chosen photo in the dense evidence, 0 to
    // 3.
    int coverage[4] = {0, 0, 0, 0};
    int unsupported_with_alternative = 0;
    for (size_t f = 0; f < labels.size() && f < lists.size(); ++f) {
        const int v = labels[f].view;
        if (v < 0) continue;
        const VisibilityCandidate *chosen = nullptr;
        bool alternative = false;
        for (const VisibilityCandidate &c : lists[f]) {
            if (c.view == v) chosen = &c;
            if (c.provenance_weight > 0) alternative = true;
        }
        // Faces whose chosen photo has no evidence strength are left out of the statistics, so the
        // four counts need not add up to the number of labelled faces.
        if (!chosen || !(chosen->provenance_strength > 0)) continue;
        const int cls = std::clamp(chosen->support, 0, 3);
        ++coverage[cls];
        // Counts faces where the choice has no supporting vertex although some candidate of the
        // face carries evidence weight.
        if (cls == 0 && alternative) ++unsupported_with_alternative;
    }
    std::fprintf(stderr,
                 "[Tessio texture provenance labels] tile=%d level=%d coverage=(3:%d 2:%d 1:%d 0:%d) "
                 "unsupported_with_alternative=%d candidates_supported=%lld candidates_unsupported=%lld "
                 "rejected=%lld\n",
                 scene.tile + 1, scene.level, coverage[3], coverage[2], coverage[1], coverage[0],
                 unsupported_with_alternative, static_cast<long long>(summary.candidates_supported),
                 static_cast<long long>(summary.candidates_unsupported), static_cast<long long>(summary.rejected));
}

}  // namespace

// Logs the time since the previous mark and since the start. The clock is read before printing, so
// the cost of the output falls to the next stage. A steady clock keeps the spans right when the
// system time is changed.
void mark_texture_stage(TextureStageTimer &timer, const char *stage)
{
    const auto now = std::chrono::steady_clock::now();
    auto seconds = [](auto d) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
    };
    std::fprintf(stderr, "[Tessio texture timing] tile=%d level=%d stage=%s seconds=%.3f total=%.3f\n",
                 timer.tile + 1, timer.level, stage, seconds(now - timer.last), seconds(now - timer.start));
    std::fflush(stderr);
    timer.last = now;
}

// Runs the whole chain for one level, from scene to atlases handed to the context. A null
// inherit_from means visibility is measured from the photos, and a null capture_into means nothing
// is kept for coarser levels. False stands for failure and cancellation alike; the caller tells
// them apart by the cancel flag and frees the tile's data.
bool texture_tile_level(vexa_t *ctx, int tile, int level, const LodTextureSource *inherit_from,
                        LodTextureSource *capture_into, std::shared_ptr<TextureImageCache> cache)
{
    TextureStageTimer timer;
    timer.tile = tile;
    timer.level = level;
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return false;
    const int number = tile + 1;

    TextureScene scene;
    if (!build_texture_scene(ctx, tile, level, scene)) {
        std::fprintf(stderr, "[Tessio texture diagnose] tile=%d level=%d failed=build-scene\n", number, level);
        return false;
    }
    mark_texture_stage(timer, "build-scene");
    if (stop_requested(ctx)) return false;
    // Has to come after build_texture_scene, which resets the scene and would drop the cache.
    scene.image_cache = std::move(cache);

    if (!inherit_from) {
        DenseEvidenceSummary evidence;
        // Missing evidence does not end the level: it goes on with visibility from geometry,
        // without favouring the photos behind the dense points.
        if (!collect_dense_evidence(scene, &evidence))
            std::fprintf(stderr,
                         "[Tessio texture dense evidence] tile=%d unavailable; using geometric visibility only\n",
                         number);
        mark_texture_stage(timer, "dense-evidence");
        if (stop_requested(ctx)) return false;
    }

    std::vector<std::vector<VisibilityCandidate>> lists;
    VisibilitySummary visibility;
    int visible = 0;
    if (inherit_from) {
        if (!inherit_lod_visibility(scene, *inherit_from, &lists)) return false;
        validate_lod_visibility(scene, &lists, &visibility);
        // Counts the faces left with at least one candidate, for the message printed if labelling
        // fails.
        for (const auto &list : lists) visible += !list.empty();
        mark_texture_stage(timer, "inherit-visibility");
        if (stop_requested(ctx)) return false;
    } else {
        if (!compute_face_visibility(scene, VisibilityOptions{}, &lists, &visibility)) {
            // A cancelled stage may also return false, so the flag is checked first and a cancel
            // is not logged as a failure.
            if (stop_requested(ctx)) return false;
            std::fprintf(stderr, "[Tessio texture diagnose] tile=%d level=%d failed=visibility views=%zu faces=%zu\n",
                         number, level, scene.views.size(), scene.faces.size());
            return false;
        }
        visible = visibility.visible_faces;
        mark_texture_stage(timer, "visibility");
        if (stop_requested(ctx)) return false;
    }

    std::vector<TextureViewLabel> labels;
    LabelingCounts label_counts;
    if (!label_texture_views(scene, lists, LabelingOptions{}, &labels, &label_counts)) {
        if (stop_requested(ctx)) return false;
        std::fprintf(stderr, "[Tessio texture diagnose] tile=%d level=%d failed=labeling visible=%d\n", number, level,
                     visible);
        return false;
    }
    mark_texture_stage(timer, "labeling");
    if (stop_requested(ctx)) return false;

    if (!inherit_from && !scene.face_provenance.empty()) print_provenance_labels(scene, lists, labels, visibility);

    if (capture_into) {
        // Placed after labelling because the source stores the labels along with the candidates. A
        // failed capture fails the level, since the later levels have nothing else to inherit
        // from.
        if (!capture_lod_texture_source(scene, lists, labels, capture_into)) return false;
        mark_texture_stage(timer, "capture-lod-source");
        if (stop_requested(ctx)) return false;
    }

    std::vector<TexturePatch> patches;
    PatchCounts patch_counts;
    if (!build_texture_patches(scene, labels, &patches, &patch_counts)) {
        std::fprintf(stderr, "[Tessio texture diagnose] tile=%d level=%d failed=patches labeled=%d\n", number, level,
                     label_counts.textured);
        return false;
    }
    mark_texture_stage(timer, "build-patches");
    if (stop_requested(ctx)) return false;

    std::vector<TextureAtlas> atlases;
    AtlasStats atlas_stats;
    if (!generate_texture_atlases(scene, &patches, level_atlas_options(ctx, level), &atlases, &atlas_stats)) {
        std::fprintf(stderr, "[Tessio texture diagnose] tile=%d level=%d failed=atlas patches=%d\n", number, level,
                     patch_counts.patches);
        return false;
    }
    mark_texture_stage(timer, "generate-atlases");
    if (stop_requested(ctx)) return false;

    // Checked before persisting, so atlases that fail validation are not handed to the context.
    if (!validate_texture_atlases(scene, atlases)) {
        std::fprintf(stderr, "[Tessio texture] tile=%d atlas validation failed\n", number);
        return false;
    }
    mark_texture_stage(timer, "validate-atlases");
    if (stop_requested(ctx)) return false;

    if (!persist_texture_atlases(ctx, tile, level, scene, atlases)) return false;
    mark_texture_stage(timer, "persist-atlases");

    // A level run without a cache has no counters to print. The factor 1048576 turns bytes into
    // MiB.
    if (scene.image_cache) {
        const TextureImageCache::Counters c = scene.image_cache->counters();
        std::fprintf(stderr,
                     "[Tessio texture image cache] tile=%d level=%d hits=%llu loads=%llu retained_MiB=%.2f "
                     "budget_MiB=%.2f\n",
                     number, level, static_cast<unsigned long long>(c.hits), static_cast<unsigned long long>(c.loads),
                     static_cast<double>(c.retained) / 1048576.0, static_cast<double>(c.budget) / 1048576.0);
    }
    mark_texture_stage(timer, "cleanup");
    return true;
}

// Returns 1 when the tile was textured or has no triangles, and 0 on failure or cancel. Each exit
// after a successful import frees the TIN again.
int gen_texture_tile(vexa_t *ctx, int tile)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    const int number = tile + 1;
    if (vexa_import_tin(ctx, tile) != 1) {
        std::fprintf(stderr, "[Tessio texture] tile=%d failed stage=import-tin\n", number);
        step_progress(ctx, kProgressSteps);
        return 0;
    }
    tile_t &t = ctx->tile[tile];
    // A tile without triangles counts as done; nothing is exported for it.
    if (!t.tri || t.ntri <= 0) {
        vexa_free_tin(ctx, tile);
        step_progress(ctx, kProgressSteps);
        return 1;
    }
    // Drops textures already held in memory, so what is exported later comes from this run.
    vexa_free_tex(ctx, tile);
    step_progress(ctx, 1);

    // Only the levels that triangles carry: a corrupt level number must not
    // make the loop walk through empty levels.
    std::set<int> levels;
    // The set removes repeats and sorts: triangles at levels 2, 0, 0 and 1 give 0, 1, 2. The
    // lowest level present becomes the source, even if it is not 0.
    for (int32_t k = 0; k < t.ntri; ++k)
        if (t.tri[k].level >= 0) levels.insert(t.tri[k].level);

    // Shared exit once the TIN is loaded. It discards the atlases of levels that had already
    // succeeded, so a tile is exported with all its levels or not at all. The argument is the
    // number of progress steps still owed.
    auto fail = [&](int remaining_steps) {
        vexa_free_tex(ctx, tile);
        vexa_free_tin(ctx, tile);
        step_progress(ctx, remaining_steps);
        return 0;
    };

    // Lives outside the loop because the first level writes it and the later ones read it.
    LodTextureSource source;
    auto cache = std::make_shared<TextureImageCache>(ctx, texture_cache_budget());
    bool first = true;
    for (int level : levels) {
        const bool ok = first ? texture_tile_level(ctx, tile, level, nullptr, &source, cache)
                              : texture_tile_level(ctx, tile, level, &source, nullptr, cache);
        if (!ok && stop_requested(ctx)) {
            std::fprintf(stderr, "[Tessio texture] tile=%d cancelled level=%d\n", number, level);
            return fail(kProgressSteps - 1);
        }
        if (!ok) {
            std::fprintf(stderr, "[Tessio texture] tile=%d failed stage=generate-atlas level=%d\n", number, level);
            return fail(kProgressSteps - 1);
        }
        // Cleared after a success, so if it is still set behind the loop no level was run, as when
        // all triangles carry negative levels.
        first = false;
    }
    if (first) {
        std::fprintf(stderr, "[Tessio texture] tile=%d failed stage=no-lod\n", number);
        return fail(kProgressSteps - 1);
    }

    // The last moment a cancel leaves the stored tile as it was.
    if (stop_requested(ctx)) {
        std::fprintf(stderr, "[Tessio texture] tile=%d cancelled before export\n", number);
        return fail(kProgressSteps - 1);
    }
    step_progress(ctx, 1);
    vexa_tex_sort(ctx, tile);
    if (vexa_export_tex(ctx, tile) != 1) {
        std::fprintf(stderr, "[Tessio texture] tile=%d failed stage=export\n", number);
        // Two steps were already reported, one after the import and one before the export.
        return fail(kProgressSteps - 2);
    }
    step_progress(ctx, 1);
    vexa_free_tex(ctx, tile);
    vexa_free_tin(ctx, tile);
    step_progress(ctx, 1);
    return 1;
}

}  // namespace varelto::mvs

extern "C" {

int32_t vexa_gen_texture(vexa_t *ctx, int32_t tile)
{
    return varelto::mvs::gen_texture_tile(ctx, tile);
}

}  // extern "C"
