// Stand-ins for the stage functions of subsystems that are not built yet (see
// pending_stages.h). Each reports on stderr that it is not available and, as a
// failing stage does, sets the context's cancel flag so that the job stops and
// the program learns that it did not complete. Delete a stand-in when its
// subsystem provides the real function.

#include "pending_stages.h"

#include <cstdio>

namespace {

void unavailable(vexa_t *ctx, const char *function)
{
    std::fprintf(stderr, "STAGE_UNAVAILABLE function=%s reason=not_available\n", function);
    if (!ctx) return;
    mutex_lock(&ctx->prog.lock);
    ctx->prog.cancel = 1;
    mutex_unlock(&ctx->prog.lock);
}

}  // namespace

extern "C" {

// The flag is set before the 0 is returned, so a caller that sees the result can already see the
// cancel.
int32_t vexa_calib(vexa_t *ctx)
{
    unavailable(ctx, "vexa_calib");
    return 0;
}

int32_t vexa_calib_netadjust(vexa_t *ctx)
{
    unavailable(ctx, "vexa_calib_netadjust");
    return 0;
}

int32_t vexa_gen_pair(vexa_t *ctx)
{
    unavailable(ctx, "vexa_gen_pair");
    return 0;
}

int32_t vexa_sift_match_ortho_mst(vexa_t *ctx)
{
    unavailable(ctx, "vexa_sift_match_ortho_mst");
    return 0;
}

// Neither n nor pairs is read, so the caller's pair list stays unchanged.
int32_t vexa_merge_sift_match(vexa_t *ctx, int32_t n, int32_t *pairs)
{
    unavailable(ctx, "vexa_merge_sift_match");
    return 0;
}

int32_t vexa_orientation(vexa_t *ctx)
{
    unavailable(ctx, "vexa_orientation");
    return 0;
}

int32_t vexa_netadjust(vexa_t *ctx)
{
    unavailable(ctx, "vexa_netadjust");
    return 0;
}

int32_t vexa_target_orientation(vexa_t *ctx)
{
    unavailable(ctx, "vexa_target_orientation");
    return 0;
}

int32_t vexa_target_netadjust(vexa_t *ctx)
{
    unavailable(ctx, "vexa_target_netadjust");
    return 0;
}

int32_t vexa_gen_dense(vexa_t *ctx)
{
    unavailable(ctx, "vexa_gen_dense");
    return 0;
}

// No export state is set up here, so the matching end call has nothing to release.
int32_t vexa_begin_export_tin(vexa_t *ctx)
{
    unavailable(ctx, "vexa_begin_export_tin");
    return 0;
}

// With no return value, the cancel flag is the only sign of failure a caller gets. Calling this
// after a failed begin just reports once more and sets the same flag.
void vexa_end_export_tin(vexa_t *ctx)
{
    unavailable(ctx, "vexa_end_export_tin");
}

int32_t vexa_begin_import_tin(vexa_t *ctx)
{
    unavailable(ctx, "vexa_begin_import_tin");
    return 0;
}

void vexa_end_import_tin(vexa_t *ctx)
{
    unavailable(ctx, "vexa_end_import_tin");
}

// The tile number is not checked or used, so any value, even one out of range, gives the same
// failure.
int32_t vexa_export_tin(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_export_tin");
    return 0;
}

void vexa_free_tin(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_free_tin");
}

// The 0 looks the same as a tile with no triangles or points; only the cancel flag tells the two
// apart.
int32_t vexa_tin_count(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_tin_count");
    return 0;
}

int32_t vexa_tin_crop_cgal(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_tin_crop_cgal");
    return 0;
}

int32_t vexa_tin_simplify_meshopt(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_tin_simplify_meshopt");
    return 0;
}

int32_t vexa_tin_add_lod_skirts(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_tin_add_lod_skirts");
    return 0;
}

int32_t vexa_tin_cal_normal(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_tin_cal_normal");
    return 0;
}

int32_t vexa_gen_tin(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_gen_tin");
    return 0;
}

int32_t vexa_begin_export_tex(vexa_t *ctx)
{
    unavailable(ctx, "vexa_begin_export_tex");
    return 0;
}

void vexa_end_export_tex(vexa_t *ctx)
{
    unavailable(ctx, "vexa_end_export_tex");
}

// As with the TIN count, a 0 from here is not evidence of an empty tile.
int32_t vexa_tex_count(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_tex_count");
    return 0;
}

int32_t vexa_gen_texture(vexa_t *ctx, int32_t tile)
{
    unavailable(ctx, "vexa_gen_texture");
    return 0;
}

// The write argument has no effect: nothing is solved or stored for either value.
int32_t vexa_solve_view_exposure(vexa_t *ctx, int32_t write)
{
    unavailable(ctx, "vexa_solve_view_exposure");
    return 0;
}

int32_t vexa_tex_seamless(vexa_t *ctx)
{
    unavailable(ctx, "vexa_tex_seamless");
    return 0;
}

int32_t vexa_gen_cluster(vexa_t *ctx)
{
    unavailable(ctx, "vexa_gen_cluster");
    return 0;
}

int32_t vexa_import_cluster(vexa_t *ctx)
{
    unavailable(ctx, "vexa_import_cluster");
    return 0;
}

int32_t vexa_update_cluster(vexa_t *ctx)
{
    unavailable(ctx, "vexa_update_cluster");
    return 0;
}

// A query, yet it cancels the job too. Its 0 reads as "not generated", whatever is stored for the
// tile.
int32_t vexa_tin_generated(vexa_t *ctx, int32_t)
{
    unavailable(ctx, "vexa_tin_generated");
    return 0;
}

int32_t vexa_tex_generated(vexa_t *ctx, int32_t)
{
    unavailable(ctx, "vexa_tex_generated");
    return 0;
}

// The arrays and the pair are left unnamed because they are not touched. A caller must not take
// their contents as filled in after this returns.
int32_t get_pair_numx(vexa_t *ctx, int32_t **, uint8_t *, pair_t *)
{
    unavailable(ctx, "get_pair_numx");
    return 0;
}

// Nothing is merged: the feature arrays keep the ids they had before the call.
int32_t merge_pair(vexa_t *ctx, int32_t **, uint8_t *, pair_t *, int32_t, match_t *)
{
    unavailable(ctx, "merge_pair");
    return 0;
}

}  // extern "C"
