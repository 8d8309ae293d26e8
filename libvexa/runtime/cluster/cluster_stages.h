// The operations of other subsystems that the cluster drivers call, as one
// table of function pointers (like the processing jobs' table in
// job_stages.h, whose tile grid, flow updates and other stages the drivers
// use as well). The table normally holds the engine's own functions; tests
// install one with fakes.
#pragma once

#include "runtime/jobs/pending_stages.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto::cluster {

struct ClusterStages {
    int32_t (*gen_cluster)(vexa_t *);
    int32_t (*import_cluster)(vexa_t *);
    int32_t (*update_cluster)(vexa_t *);
    int32_t (*depth_generated)(vexa_t *, int32_t photo_id);
    int32_t (*fdepth_generated)(vexa_t *, int32_t photo_id);
    int32_t (*dpt_generated)(vexa_t *, int32_t tile);
    int32_t (*lod_generated)(vexa_t *, int32_t tile);
    int32_t (*tin_generated)(vexa_t *, int32_t tile);
    int32_t (*tex_generated)(vexa_t *, int32_t tile);
    // Point maps and per-photo merged counts as the tie-point builder keeps them.
    int32_t (*get_pair_numx)(vexa_t *, int32_t **, const int32_t *, const pair_t *);
    void (*merge_pair)(vexa_t *, int32_t **, int32_t *, const pair_t *, int32_t, const mpt_t *);
};

const ClusterStages &engine_cluster_stages();
const ClusterStages &cluster_stages();
// Installs a table (kept alive by the caller while drivers may run); nullptr
// restores the engine's own. Only while no driver runs.
void set_cluster_stages(const ClusterStages *stages);

}  // namespace varelto::cluster
