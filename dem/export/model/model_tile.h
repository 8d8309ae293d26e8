// Internals of the textured model exports that the tests reach: the finest
// level of a tile, its texture atlas, one tile's OBJ, and the atlas size.
#pragma once

#include <string>
#include <vector>

#include "dem.h"

namespace varelto::dem {

// The atlas of one tile: this wide, at most this high (tests lower both).
constexpr int kAtlasWidth = 8192;
constexpr int kAtlasMaxHeight = 32768;
void set_atlas_size(int width, int max_height);

// The lowest level among the tile's (not deleted) textured triangles; -1
// when it has none.
int tex_lowest_level(const tile_t &tile);

// Keeps the triangles of level `level` or below (deleted ones go), then only
// the vertices, texture coordinates and materials that they use, in their
// order, renumbered from 1; dropped materials' images are freed.
void tex_keep_finest_level(tile_t *tile, int level);

// The tile's atlas: every material packed into one image (materials that do
// not fit are all halved until they do; pixels no material covers are
// black), and per material (x / W, y / H, w / W, h / H) of its rectangle.
// False when the tile has no material or the atlas cannot be made.
bool tex_build_atlas(const tile_t &tile, std::vector<float> &placement, Mat *atlas);

// The OBJ at `obj_path` of tile number k (1-based) with its MTL and
// "mat_<k>.png" beside it; false when the OBJ cannot be written.
bool tex_write_tile_obj(const tile_t &tile, int k, const std::string &obj_path);

// The path with the extension of its file name removed ("" when it has none).
std::string strip_extension(const std::string &path);
std::string folder_of(const std::string &path);

}  // namespace varelto::dem
