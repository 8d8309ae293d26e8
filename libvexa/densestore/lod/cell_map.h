// The cell map of a tile's points: Morton code of a cell -> index of the
// point in it (the last point added wins), and the search of the occupied
// cells around a cell, nearest shells first.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa.h"

namespace varelto {

class CellMap {
public:
    // Maps every point's `code` to its index, later points replacing earlier ones.
    CellMap(const dpoint_t *points, int32_t n);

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
    static size_t hash(uint64_t code) { return static_cast<size_t>((code * 0x9E3779B97F4A7C15ull) >> 20); }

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
