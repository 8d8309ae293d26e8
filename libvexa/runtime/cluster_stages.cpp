// The table of other subsystems' operations that the cluster drivers call
// (see cluster_stages.h), and weak stand-ins for those not built yet: a real
// definition elsewhere in the engine replaces a stand-in at link time. Each
// stand-in reports on stderr that it is not available and, as a failing
// stage does, sets the context's cancel flag so that the job stops.

#include "cluster_stages.h"

#include <atomic>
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

#define VARELTO_STAND_IN extern "C" __attribute__((weak))

VARELTO_STAND_IN int32_t vexa_gen_cluster(vexa_t *ctx)
{
    unavailable(ctx, "vexa_gen_cluster");
    return 0;
}

VARELTO_STAND_IN int32_t vexa_import_cluster(vexa_t *ctx)
{
    unavailable(ctx, "vexa_import_cluster");
    return 0;
}

VARELTO_STAND_IN int32_t vexa_update_cluster(vexa_t *ctx)
{
    unavailable(ctx, "vexa_update_cluster");
    return 0;
}

VARELTO_STAND_IN int32_t vexa_depth_generated(vexa_t *ctx, int32_t)
{
    unavailable(ctx, "vexa_depth_generated");
    return 0;
}

VARELTO_STAND_IN int32_t vexa_fdepth_generated(vexa_t *ctx, int32_t)
{
    unavailable(ctx, "vexa_fdepth_generated");
    return 0;
}

VARELTO_STAND_IN int32_t vexa_dpt_generated(vexa_t *ctx, int32_t)
{
    unavailable(ctx, "vexa_dpt_generated");
    return 0;
}

VARELTO_STAND_IN int32_t vexa_lod_generated(vexa_t *ctx, int32_t)
{
    unavailable(ctx, "vexa_lod_generated");
    return 0;
}

VARELTO_STAND_IN int32_t vexa_tin_generated(vexa_t *ctx, int32_t)
{
    unavailable(ctx, "vexa_tin_generated");
    return 0;
}

VARELTO_STAND_IN int32_t vexa_tex_generated(vexa_t *ctx, int32_t)
{
    unavailable(ctx, "vexa_tex_generated");
    return 0;
}

VARELTO_STAND_IN int32_t get_pair_numx(vexa_t *ctx, int32_t **, uint8_t *, pair_t *)
{
    unavailable(ctx, "get_pair_numx");
    return 0;
}

VARELTO_STAND_IN int32_t merge_pair(vexa_t *ctx, int32_t **, uint8_t *, pair_t *, int32_t, match_t *)
{
    unavailable(ctx, "merge_pair");
    return 0;
}

namespace varelto::cluster {
namespace {

const ClusterStages kEngine = {
    .gen_cluster = vexa_gen_cluster,
    .import_cluster = vexa_import_cluster,
    .update_cluster = vexa_update_cluster,
    .depth_generated = vexa_depth_generated,
    .fdepth_generated = vexa_fdepth_generated,
    .dpt_generated = vexa_dpt_generated,
    .lod_generated = vexa_lod_generated,
    .tin_generated = vexa_tin_generated,
    .tex_generated = vexa_tex_generated,
    .get_pair_numx = get_pair_numx,
    .merge_pair = merge_pair,
};

std::atomic<const ClusterStages *> g_current{&kEngine};

}  // namespace

const ClusterStages &engine_cluster_stages() { return kEngine; }

const ClusterStages &cluster_stages() { return *g_current.load(std::memory_order_acquire); }

void set_cluster_stages(const ClusterStages *stages)
{
    g_current.store(stages ? stages : &kEngine, std::memory_order_release);
}

}  // namespace varelto::cluster
