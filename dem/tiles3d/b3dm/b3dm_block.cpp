/*
 * Wraps a binary glTF in a b3dm block and, for a tile file, has that model built first. The two
 * JSON tables are padded before the header is written, because the header carries their lengths.
 * The total length is known only at the end and is patched into its slot.
 */
#include "tiles3d/b3dm/b3dm_block.h"

#include <nlohmann/json.hpp>

#include <string>

namespace varelto::tiles3d {

namespace {

void append_u32(std::vector<uint8_t> &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites four bytes, low byte first, and does not grow out: at + 3 must already lie inside it.
void put_u32(std::vector<uint8_t> &out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void append_text(std::vector<uint8_t> &out, const std::string &text) { out.insert(out.end(), text.begin(), text.end()); }

void pad_zero(std::vector<uint8_t> &out)
{
    while (out.size() % 8 != 0) out.push_back(0);
}

}  // namespace

std::vector<uint8_t> b3dm_block(const std::vector<uint8_t> &glb)
{
    // kB3dmGlbOffset (28 + 20 + 40 = 88) holds for one feature; a second would make the batch
    // table 44 bytes, padded to 48, and move the GLB.
    const int batch_length = 1;
    // The feature table starts at 28: its length leaves 4 over a multiple of 8
    // so that the batch table starts on an 8-byte boundary.
    std::string feature_table = "{\"BATCH_LENGTH\":" + std::to_string(batch_length) + "}";
    while ((feature_table.size() - 4) % 8 != 0) feature_table.push_back(' ');

    nlohmann::json batch = nlohmann::json::object();
    nlohmann::json ids = nlohmann::json::array(), names = nlohmann::json::array();
    for (int i = 0; i < batch_length; ++i) {
        ids.push_back(i);
        names.push_back("mesh_" + std::to_string(i));
    }
    batch["batchId"] = ids;
    batch["name"] = names;
    std::string batch_table = batch.dump();  // compact, keys in ascending order
    while (batch_table.size() % 8 != 0) batch_table.push_back(' ');

    std::vector<uint8_t> out;
    // The 8 spare bytes cover the trailing padding, which is at most 7.
    out.reserve(kB3dmGlbOffset + glb.size() + 8);
    append_text(out, "b3dm");
    append_u32(out, 1);
    const size_t length_at = out.size();
    append_u32(out, 0);
    append_u32(out, static_cast<uint32_t>(feature_table.size()));
    append_u32(out, 0);
    append_u32(out, static_cast<uint32_t>(batch_table.size()));
    append_u32(out, 0);
    append_text(out, feature_table);
    append_text(out, batch_table);
    pad_zero(out);
    out.insert(out.end(), glb.begin(), glb.end());
    pad_zero(out);
    // Patched after the padding, so byteLength counts it: a GLB of 1004 bytes ends at 1092 and
    // gives 1096.
    put_u32(out, length_at, static_cast<uint32_t>(out.size()));
    return out;
}

void write_b3dm(const std::string &path, std::vector<uint8_t> &out, TileModelInfo &bounds, int content_kind,
                bool ktx2, bool simplify, bool draco, bool unlit)
{
    out.clear();
    std::vector<uint8_t> glb;
    // A local, so that a failed build leaves the caller's bounds untouched.
    TileModelInfo info;
    if (!tile_to_gltf_model(path, glb, info, content_kind, ktx2, simplify, draco, unlit)) return;
    bounds = info;
    out = b3dm_block(glb);
}

}  // namespace varelto::tiles3d
