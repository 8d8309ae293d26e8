// The operations of other subsystems that the cluster drivers call, as one
// table of function pointers (like the processing jobs' table in
// job_stages.h, whose tile grid, flow updates and other stages the drivers
// use as well). The table normally holds the engine's own functions; tests
// install one with fakes.
#pragma once

#include "vexa.h"

extern "C" {

/* View clusters and stored-state tests of the dense store, and the tie-point
 * merging of the matching subsystem. Until those subsystems provide them,
 * cluster_stages.cpp holds weak stand-ins that report "not available"; the
 * owner of each function declares it in vexa.h and deletes its line here and
 * its stand-in. */
int32_t vexa_gen_cluster(vexa_t *ctx);
int32_t vexa_import_cluster(vexa_t *ctx);
int32_t vexa_update_cluster(vexa_t *ctx);
int32_t vexa_depth_generated(vexa_t *ctx, int32_t photo_id);
int32_t vexa_fdepth_generated(vexa_t *ctx, int32_t photo_id);
int32_t vexa_dpt_generated(vexa_t *ctx, int32_t tile);
int32_t vexa_lod_generated(vexa_t *ctx, int32_t tile);
int32_t vexa_tin_generated(vexa_t *ctx, int32_t tile);
int32_t vexa_tex_generated(vexa_t *ctx, int32_t tile);
/* Per photo (array index): the tie-point id of every feature (0: none) and a
 * flag (non-zero: the photo's array is in use). */
int32_t get_pair_numx(vexa_t *ctx, int32_t **feature_points, uint8_t *in_use, pair_t *pair);
int32_t merge_pair(vexa_t *ctx, int32_t **feature_points, uint8_t *in_use, pair_t *pair, int32_t n,
                   match_t *matches);
}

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
    int32_t (*get_pair_numx)(vexa_t *, int32_t **, uint8_t *, pair_t *);
    int32_t (*merge_pair)(vexa_t *, int32_t **, uint8_t *, pair_t *, int32_t, match_t *);
};

const ClusterStages &engine_cluster_stages();
const ClusterStages &cluster_stages();
// Installs a table (kept alive by the caller while drivers may run); nullptr
// restores the engine's own. Only while no driver runs.
void set_cluster_stages(const ClusterStages *stages);

}  // namespace varelto::cluster
