// The tile mesher: the surface of one tile from its dense points and those
// of its neighbours, written into the tile's TIN arrays.
#pragma once

#include "mesh/mesher/mesh_records.h"

namespace varelto::mvs {

// The options of a TIN job run from the context: the GPU settings of
// `featcfg`, the job's margin and point budget.
MeshOptions tin_mesh_options(const vexa_t &ctx);

// Meshes the tile with the job's options, makes one progress step and
// returns 1 when the tile received faces and the job was not cancelled.
// Nothing thrown inside leaves it: a failed tile keeps no TIN and returns 0.
int gen_tin_tile(vexa_t *ctx, int tile);

// Selects, thins and meshes the tile's points; returns the faces written
// (0 when the tile was skipped or nothing survived).
int mesh_tile(vexa_t *ctx, int tile, const MeshOptions &options);

}  // namespace varelto::mvs
