// The cell map and the shell search of neighbouring cells.

#include "densestore/lod/cell_map.h"

#include <algorithm>

#include "vexamath.h"

namespace varelto {

CellMap::CellMap(const dpoint_t *points, int32_t n)
{
    size_t size = 16;
    while (size < 2 * static_cast<size_t>(std::max(n, 0)) + 2) size *= 2;
    codes_.assign(size, 0);
    index_.assign(size, -1);
    mask_ = size - 1;
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t code = points[i].code;
        size_t slot = hash(code) & mask_;
        while (index_[slot] >= 0 && codes_[slot] != code) slot = (slot + 1) & mask_;
        codes_[slot] = code;
        index_[slot] = i;
    }
}

namespace {

constexpr int64_t kMaxCell = 65535;

// Looks one cell up; false once `capacity` indices were found.
inline bool visit(const CellMap &map, int64_t x, int64_t y, int64_t z, int capacity, int32_t *out, int &found)
{
    if (x < 0 || y < 0 || z < 0 || x > kMaxCell || y > kMaxCell || z > kMaxCell) return true;
    const int32_t index =
        map.find(encode_morton3d(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)));
    if (index >= 0) out[found++] = index;
    return found < capacity;
}

}  // namespace

int cell_neighbors(const CellMap &map, uint64_t code, int capacity, int radius_limit, int32_t *out)
{
    std::fill(out, out + std::max(capacity, 0), -1);
    if (radius_limit < 2 || capacity < 1) return 0;
    uint32_t ux, uy, uz;
    decode_morton3d(code, &ux, &uy, &uz);
    const int64_t cx = ux, cy = uy, cz = uz;
    int found = 0;
    for (int64_t d = 1; d < radius_limit && found < capacity; ++d) {
        // The two x faces, whole.
        for (int64_t x : {cx - d, cx + d})
            for (int64_t y = cy - d; y <= cy + d; ++y)
                for (int64_t z = cz - d; z <= cz + d; ++z)
                    if (!visit(map, x, y, z, capacity, out, found)) return found;
        // The two y faces without their x edges.
        for (int64_t y : {cy - d, cy + d})
            for (int64_t x = cx - d + 1; x <= cx + d - 1; ++x)
                for (int64_t z = cz - d; z <= cz + d; ++z)
                    if (!visit(map, x, y, z, capacity, out, found)) return found;
        // The two z faces without their x and y edges.
        for (int64_t z : {cz - d, cz + d})
            for (int64_t y = cy - d + 1; y <= cy + d - 1; ++y)
                for (int64_t x = cx - d + 1; x <= cx + d - 1; ++x)
                    if (!visit(map, x, y, z, capacity, out, found)) return found;
    }
    return found;
}

}  // namespace varelto
