// The batched 3D model block (b3dm) of one tile: a 28-byte header, the
// feature table, the batch table and the binary glTF model, every length a
// multiple of 8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tiles3d/tile_model/tile_model.h"

namespace varelto::tiles3d {

// Byte offset of the binary glTF inside every block (28-byte header,
// 20-byte feature table, 40-byte batch table).
constexpr uint32_t kB3dmGlbOffset = 88;

// The block for one model: magic "b3dm", version 1, byteLength, feature table
// {"BATCH_LENGTH":1} (20 bytes), batch table {"batchId":[0],"name":["mesh_0"]}
// (40 bytes), the GLB unchanged, zero bytes up to a multiple of 8. The model
// carries no batch-id attribute: the one feature is the whole tile.
std::vector<uint8_t> b3dm_block(const std::vector<uint8_t> &glb);

// The block of one scene-graph tile file: its model (tile_to_gltf_model with
// the content kind and the converter's flags) wrapped as above, and the
// model's bounds in bounds. When the tile yields no model, out is empty and
// bounds stay as they were.
void write_b3dm(const std::string &path, std::vector<uint8_t> &out, TileModelInfo &bounds, int content_kind,
                bool ktx2, bool simplify, bool draco, bool unlit);

}  // namespace varelto::tiles3d
