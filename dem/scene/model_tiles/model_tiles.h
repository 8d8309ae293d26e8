// The textured model as paged scene-graph tiles on disk: one folder per
// spatial tile ("Tile_+003_+012_+000"), one file per level of detail in it
// (the top level without a suffix, the others "_L<level>"), every file an
// osg::PagedLOD whose geode holds that level's triangles (one geometry per
// material, unindexed, floats relative to the tiling origin, the material's
// image embedded) and whose second child names the next finer level's file;
// and a root file, an osg::MatrixTransform over an osg::ProxyNode that names
// the top file of every tile written ("Tile_+000_+000_+000/Tile_+000_+000_+000.osgb").
//
// osg_export_tex (dem.h) writes with the root translated by the tiling
// origin, so the model stands at its project coordinates.
#pragma once

#include <osg/Node>

#include "dem.h"

// Writes the tiles and the root file at `path` (its extension, ".osg" when
// it has none, is every file's format). Every level file is written with its
// images included. 1 when every tile and the root were written; 0 for no
// tile, a texture store older than version 48 or one that does not open
// (nothing written), and when a tile folder or level file cannot be written
// (the other tiles are written, the root file is not). A tile without
// textured data gets no folder and no root entry. Progress "Exporting
// model..." of (loddepth + 1) x tiles steps.
DEM_API int osg_write_model_tiles(vexa_t *ctx, const char *path, bool translate);

// Writes the node to the path with the scene-graph registry's options; the
// writer's result, 0 for a null node or an empty path. A ".ply" path (any
// letter case) gets the node's triangles in world coordinates as a binary
// PLY (double vertices, one three-index face per triangle); the scene
// graph's own PLY plug-in cannot write.
DEM_API int osg_export_model(vexa_t *ctx, const osg::Node *node, const char *path);
