// The converter's tile tree: one node per scene-graph tile file, reached
// through the paged LOD nodes' child files, each converted to a b3dm file,
// with bounds merged up the tree, geometric errors falling from the root to
// the leaves, and the root tile's JSON text of the tileset.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace varelto::tiles3d {

struct TileNode {
    std::vector<double> upper;  // x, y, z maxima of the tile, later of its subtree; or empty
    std::vector<double> lower;  // minima likewise
    double error = 0.0;         // the tile's "geometricError"
    std::string path;           // the scene-graph file; empty when it did not load
    std::vector<TileNode> children;
    // 0 none (a container), 1 the geometry under paged LOD nodes, 2 the
    // geometry outside them.
    int content_kind = 0;
    bool written = false;  // its b3dm file was written
};

// The tile file's b3dm name: its first ".osgb" replaced by ".b3dm" (kind 1)
// or "o.b3dm" (kind 2); a name without ".osgb" unchanged.
std::string tile_output_name(const TileNode &node);

// The tree of the file and its paged child files, each child resolved
// against the folder of the file that holds its paged node. A file that does
// not load logs its line and gives an empty node (children of that kind are
// dropped). A file with geometry both inside and outside paged nodes becomes
// a container of two nodes (kind 1 with the children, kind 2).
TileNode build_tile_tree(const std::string &path);

// Writes the b3dm of every node with content up to max level into folder
// (a node above it is skipped with its subtree); a node's bounds come from
// its model. A tile without a model or a failed write writes nothing.
void convert_tile_tree(TileNode &node, const std::string &folder, int max_level, bool ktx2, bool simplify,
                       bool draco, bool unlit);

// The node's bounds merged with its subtree's (stored in the node too):
// upper then lower, or empty vectors when no tile of the subtree has any.
std::pair<std::vector<double>, std::vector<double>> merge_tree_bounds(TileNode &node);

// Leaves (nodes without a child that has bounds): half the largest extent of
// their bounds (0 without bounds); parents: twice their largest child's.
void assign_tile_errors(TileNode &node);

// The tile object's text (error "%.2f", box values "%f", REPLACE, content
// for a node whose b3dm was written, "children" when a child has bounds);
// empty without bounds.
// Longitude and latitude do not change the text.
std::string tileset_node_json(const TileNode &node, double lon, double lat);

// "boundingVolume":{"box":[...]}: the centre, then the three half axes
// (each at least 0.005).
std::string bounding_volume_json(const TileNode &node);

// The level number after "_L" in the file name: up to the next "_", or its
// run of digits; -1 without "_L" or without a number after it.
int tile_level_of(const std::string &path);

// The converter's entry: the tree of the root file converted into folder;
// the root tile's JSON text in a malloc'ed block of exactly *length bytes
// (not zero-terminated; the caller frees it), and in bounds the upper then
// the lower bound, each widened by a tenth of the extent. Null (logged) when
// the root file does not load or no tile gave a model.
char *osgb_tile_to_b3dm(const char *root, const char *folder, double *bounds, int *length, double lon, double lat,
                        int max_level, bool ktx2, bool simplify, bool draco, bool unlit);

}  // namespace varelto::tiles3d
