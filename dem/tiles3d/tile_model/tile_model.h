// One scene-graph tile file as one binary glTF 2.0 model (GLB): a single
// mesh with its materials, textures and images, and the tile's bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varelto::tiles3d {

// The tile's lower and upper bound (both three values, or both empty).
struct TileModelInfo {
    std::vector<double> lower;
    std::vector<double> upper;
};

// Content kind 1: the geometry under paged LOD nodes (the geometry outside
// them when there is none), 2: the geometry outside them. The flags are the
// converter's options. False, glb untouched, when the file does not load,
// holds no geometry, has a primitive set without a glTF primitive, or the
// model cannot be serialised.
bool tile_to_gltf_model(const std::string &path, std::vector<uint8_t> &glb, TileModelInfo &info, int content_kind,
                        bool ktx2, bool simplify, bool draco, bool unlit);

}  // namespace varelto::tiles3d
