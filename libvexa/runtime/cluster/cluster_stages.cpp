// The table of other subsystems' operations that the cluster drivers call
// (see cluster_stages.h); the functions not built yet are the stand-ins of
// pending_stages.cpp; pair merging is the tie-point builder of the features
// subsystem.

#include "cluster_stages.h"

#include <atomic>
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

#include "features/tracks/track_merge.h"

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
