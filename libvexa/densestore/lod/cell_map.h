// The cell map of a tile's points: Morton code of a cell -> index of the
// point in it (the last point added wins), and the search of the occupied
// cells around a cell, nearest shells first.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/densestore.h"

namespace varelto {

class CellMap {
public:
    // Maps every point's `code` to its index, later points replacing earlier ones.
    CellMap(const dpoint_t *points, int32_t n);

    // False when no point lies in the cell (x, y, z); true when one may.
    bool occupied(int64_t x, int64_t y, int64_t z) const
    {
        if (x < lo_[0] || y < lo_[1] || z < lo_[2] || x > hi_[0] || y > hi_[1] || z > hi_[2]) return false;
        if (bits_.empty()) return true;
        const uint64_t i = bit(x, y, z);
        return (bits_[i >> 6] >> (i & 63)) & 1;
    }

    // For the cells (x, y, z0) .. (x, y, z1), all inside the box and fewer
    // than 64: bit k set when cell z0 + k may hold a point.
    uint64_t column(int64_t x, int64_t y, int64_t z0, int64_t z1) const
    {
        const int64_t len = z1 - z0 + 1;
        const uint64_t keep = len >= 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
        if (bits_.empty()) return keep;
        const uint64_t i = bit(x, y, z0);
        uint64_t word = bits_[i >> 6] >> (i & 63);
        if ((i & 63) + len > 64 && (i >> 6) + 1 < bits_.size()) word |= bits_[(i >> 6) + 1] << (64 - (i & 63));
        return word & keep;
    }

    // The box of the occupied cells (empty when lo > hi).
    const int64_t *lo() const { return lo_; }
    const int64_t *hi() const { return hi_; }

    // The index of the point in that cell, or -1.
    int32_t find(uint64_t code) const
    {
        size_t slot = hash(code) & mask_;
        while (true) {
            const int32_t index = index_[slot];
            if (index < 0) return -1;
            if (codes_[slot] == code) return index;
            slot = (slot + 1) & mask_;
        }
    }

private:
    // z runs fastest, so that a column of cells is a run of bits.
    uint64_t bit(int64_t x, int64_t y, int64_t z) const
    {
        return static_cast<uint64_t>(((x - lo_[0]) * span_[1] + (y - lo_[1])) * span_[2] + (z - lo_[2]));
    }

    static size_t hash(uint64_t code) { return static_cast<size_t>((code * 0x9E3779B97F4A7C15ull) >> 20); }

    // The occupied cells as bits over their box, when the box is small
    // enough; most cells a search visits are empty.
    int64_t lo_[3] = {0, 0, 0}, hi_[3] = {-1, -1, -1}, span_[3] = {0, 0, 0};
    std::vector<uint64_t> bits_;
    std::vector<uint64_t> codes_;
    std::vector<int32_t> index_;
    size_t mask_ = 0;
};

// Writes to `out` the indices of up to `capacity` points in the cells around
// `code`, shell by shell at Chebyshev distances 1 .. radius_limit - 1; the
// cell of `code` itself is never visited. The first `capacity` entries of
// `out` are set to -1 first. The number found.
int cell_neighbors(const CellMap &map, uint64_t code, int capacity, int radius_limit, int32_t *out);

}  // namespace varelto
