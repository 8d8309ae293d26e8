// The batched 3D model block (b3dm) of one tile: a 28-byte header, the
// feature table, the batch table and the binary glTF model, every length a
// multiple of 8.
#pragma once

#include <cstdint>
#include <vector>

namespace varelto::tiles3d {

// Byte offset of the binary glTF inside every block (28-byte header,
// 20-byte feature table, 40-byte batch table).
constexpr uint32_t kB3dmGlbOffset = 88;

// The block for one model: magic "b3dm", version 1, byteLength, feature table
// {"BATCH_LENGTH":1} (20 bytes), batch table {"batchId":[0],"name":["mesh_0"]}
// (40 bytes), the GLB unchanged, zero bytes up to a multiple of 8. The model
// carries no batch-id attribute: the one feature is the whole tile.
std::vector<uint8_t> b3dm_block(const std::vector<uint8_t> &glb);

}  // namespace varelto::tiles3d
