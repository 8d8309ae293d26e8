// The cell map and the shell search of neighbouring cells.

#include "densestore/lod/cell_map.h"

#include <algorithm>
#include <bit>
#include <new>

#include "vexamath.h"

namespace varelto {

namespace {
// A box of up to 2^30 cells (a whole tile of 1024^3) gets its bitmap (128 MB).
constexpr uint64_t kMaxBitmapCells = uint64_t{1} << 30;
}  // namespace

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
        uint32_t c[3];
        decode_morton3d(code, &c[0], &c[1], &c[2]);
        for (int a = 0; a < 3; ++a) {
            if (i == 0 || c[a] < lo_[a]) lo_[a] = c[a];
            if (i == 0 || c[a] > hi_[a]) hi_[a] = c[a];
        }
    }
    if (n < 1) return;
    uint64_t volume = 1;
    for (int a = 0; a < 3; ++a) {
        span_[a] = hi_[a] - lo_[a] + 1;
        volume *= static_cast<uint64_t>(span_[a]);
    }
    if (volume > kMaxBitmapCells) return;
    try {
        bits_.assign((volume + 63) / 64, 0);
    } catch (const std::bad_alloc &) {
        bits_.clear();  // every cell of the box is looked up
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        uint32_t c[3];
        decode_morton3d(points[i].code, &c[0], &c[1], &c[2]);
        const uint64_t b = bit(c[0], c[1], c[2]);
        bits_[b >> 6] |= uint64_t{1} << (b & 63);
    }
}

namespace {

constexpr int64_t kMaxCell = 65535;

// Looks one cell up; false once `capacity` indices were found.
inline bool visit(const CellMap &map, int64_t x, int64_t y, int64_t z, int capacity, int32_t *out, int &found)
{
    if (x < 0 || y < 0 || z < 0 || x > kMaxCell || y > kMaxCell || z > kMaxCell) return true;
    if (!map.occupied(x, y, z)) return true;
    const int32_t index =
        map.find(encode_morton3d(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)));
    if (index >= 0) out[found++] = index;
    return found < capacity;
}

// Looks up the cells (x, y, z0..z1) in ascending z; false once `capacity`
// indices were found.
inline bool visit_column(const CellMap &map, int64_t x, int64_t y, int64_t z0, int64_t z1, int capacity,
                         int32_t *out, int &found)
{
    if (z0 > z1) return true;
    for (uint64_t bits = map.column(x, y, z0, z1); bits; bits &= bits - 1) {
        const int64_t z = z0 + std::countr_zero(bits);
        const int32_t index = map.find(
            encode_morton3d(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)));
        if (index >= 0) out[found++] = index;
        if (found >= capacity) return false;
    }
    return true;
}

}  // namespace

int cell_neighbors(const CellMap &map, uint64_t code, int capacity, int radius_limit, int32_t *out)
{
    std::fill(out, out + std::max(capacity, 0), -1);
    if (radius_limit < 2 || capacity < 1) return 0;
    uint32_t ux, uy, uz;
    decode_morton3d(code, &ux, &uy, &uz);
    const int64_t cx = ux, cy = uy, cz = uz;
    // Ranges are cut to the box of occupied cells: the cells left out are
    // empty, so the order of the visited occupied cells is unchanged.
    const int64_t *lo = map.lo(), *hi = map.hi();
    auto from = [&](int a, int64_t v) { return std::max(v, lo[a]); };
    auto to = [&](int a, int64_t v) { return std::min(v, hi[a]); };
    auto inside = [&](int a, int64_t v) { return v >= lo[a] && v <= hi[a]; };
    int found = 0;
    for (int64_t d = 1; d < radius_limit && found < capacity; ++d) {
        // The two x faces, whole.
        for (int64_t x : {cx - d, cx + d}) {
            if (!inside(0, x)) continue;
            for (int64_t y = from(1, cy - d); y <= to(1, cy + d); ++y)
                if (!visit_column(map, x, y, from(2, cz - d), to(2, cz + d), capacity, out, found)) return found;
        }
        // The two y faces without their x edges.
        for (int64_t y : {cy - d, cy + d}) {
            if (!inside(1, y)) continue;
            for (int64_t x = from(0, cx - d + 1); x <= to(0, cx + d - 1); ++x)
                if (!visit_column(map, x, y, from(2, cz - d), to(2, cz + d), capacity, out, found)) return found;
        }
        // The two z faces without their x and y edges.
        for (int64_t z : {cz - d, cz + d}) {
            if (!inside(2, z)) continue;
            for (int64_t y = from(1, cy - d + 1); y <= to(1, cy + d - 1); ++y)
                for (int64_t x = from(0, cx - d + 1); x <= to(0, cx + d - 1); ++x)
                    if (!visit(map, x, y, z, capacity, out, found)) return found;
        }
    }
    return found;
}

}  // namespace varelto
