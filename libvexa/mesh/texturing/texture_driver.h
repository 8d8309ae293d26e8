// The texture job's work on one tile: load its TIN, texture every level of
// detail its triangles carry (the finest present with full visibility, the
// coarser ones inheriting from it), store each level's atlas pages as
// materials of the tile, then sort and write the textured mesh.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "mesh/texture_atlas/texture_atlas.h"
#include "mesh/texture_scene/texture_scene.h"
#include "vexa/records.h"

namespace varelto::mvs {

class TextureImageCache;
struct LodTextureSource;

// The clock of one level's timing lines.
struct TextureStageTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last = start;
    int tile = 0;  // index
    int level = 0;
};

// Prints the stage's timing line (seconds since the previous mark and since
// the level started) and restarts the stage clock.
void mark_texture_stage(TextureStageTimer &timer, const char *stage);

// Textures one tile: 1 on success and for a tile without triangles, 0 on
// failure or for invalid arguments. Every valid tile advances the progress
// by four steps.
int gen_texture_tile(vexa_t *ctx, int tile);

// Runs the stages of one level and appends its atlases to the tile's
// textured mesh. Exactly one of `inherit_from` and `capture_into` is given.
bool texture_tile_level(vexa_t *ctx, int tile, int level, const LodTextureSource *inherit_from,
                        LodTextureSource *capture_into, std::shared_ptr<TextureImageCache> cache);

// Appends one level's pages to the tile's textured mesh: one PNG material
// per page, its texture coordinates, one textured triangle per face, and at
// the tile's first level a copy of every TIN vertex. False (appending what
// was done so far) on any failure.
bool persist_texture_atlases(vexa_t *ctx, int tile, int level, const TextureScene &scene,
                             const std::vector<TextureAtlas> &atlases);

// The material name of page `page` of a level.
void texture_material_name(char (&name)[64], bool downscaled, int level, size_t page);

}  // namespace varelto::mvs
