// A paged scene-graph model read back into the project's textured model
// (osg_import_scene in dem.h): the pieces that walk one tile's nodes.
//
// Levels of the nodes: 13 at a tile's start; a node named "Tile_<i>_L<L>_..."
// gets 23 - L, any other node 23 minus the level before it (the writer's
// files therefore alternate 10 and 13).
#pragma once

#include <osg/Geode>
#include <osg/Matrixd>
#include <osg/PagedLOD>

#include <map>
#include <string>

#include "dem.h"

// A tile's materials by image file name: an image used by several
// geometries of the tile is stored once.
using SceneMaterials = std::map<std::string, int>;

// The path up to and including its last '/' or '\' (empty without one), and
// the part after it.
DEM_API std::string path_folder(const std::string &path);
DEM_API std::string path_leaf(const std::string &path);

// The level of a node named `name` after a node of level `before`.
DEM_API int scene_node_level(const char *name, int before);

// Appends the triangles of the geode's geometries to tile `tile`'s textured
// arrays: positions through `to_project`, triangles from draw-arrays sets
// and element lists of every width (other sets are reported and skipped),
// the texture on unit 0 stored once per image name (as PNG; material 0 for
// a geometry without one). The geode's drawables are removed afterwards.
DEM_API void scene_add_geode(vexa_t *ctx, int tile, osg::Geode *geode, int level, SceneMaterials &materials,
                             const osg::Matrixd &to_project);
// scene_add_geode for every direct child of the node that is a geode.
DEM_API void scene_add_paged_lod(vexa_t *ctx, int tile, osg::PagedLOD *node, int level, SceneMaterials &materials,
                                 const osg::Matrixd &to_project);
