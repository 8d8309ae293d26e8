// Voxel clustering of the dense points of one DSM tile: points go into small
// voxels, voxels into larger cubic cells by their centroid; the result is the
// number of cells. The points on the cloud's top surface are labelled 2, the
// others 0, so that the DSM is gridded from roofs, crowns and open ground,
// not from walls or from the points under tree crowns.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

#include "top_surface.h"
#include "voxel_cluster.h"

namespace varelto::dem {
namespace {


struct Voxel {
    uint64_t key = 0;
    double cx = 0, cy = 0, cz = 0;
    int count = 0;
    int head = -1;  // first point of its list; next[] links the rest
};

// Slot index -> cell index: a checked dense cube while it fits under the cap
// (and memory allows), a hashed map otherwise.
class SlotTable {
public:
    SlotTable(uint64_t slots, uint64_t cap)
    {
        if (slots <= cap) {
            cube_ = new (std::nothrow) int32_t[slots];
            if (cube_) std::fill(cube_, cube_ + slots, -1);
        }
    }
    ~SlotTable() { delete[] cube_; }
    SlotTable(const SlotTable &) = delete;
    SlotTable &operator=(const SlotTable &) = delete;

    int find(uint64_t slot) const
    {
        if (cube_) return cube_[slot];
        auto it = map_.find(slot);
        return it == map_.end() ? -1 : it->second;
    }
    void set(uint64_t slot, int cell)
    {
        if (cube_)
            cube_[slot] = cell;
        else
            map_[slot] = cell;
    }

private:
    int32_t *cube_ = nullptr;
    std::unordered_map<uint64_t, int> map_;
};

// floor(v / size) as an integer index (0 for a degenerate size).
int64_t index_of(double v, double size)
{
    if (!(size > 0)) return 0;
    const double f = std::floor(v / size);
    return f > 0 ? static_cast<int64_t>(std::min(f, 9.0e18)) : 0;
}

}  // namespace
}  // namespace varelto::dem

namespace varelto::dem {

int voxel_cluster(int count, const double *x, const double *y, const double *z, int *labels, float voxelSize,
                  float clusterSize, uint64_t slot_cap)
{
    if (count <= 0 || !x || !y || !z || !labels) return 0;
    const double vs = voxelSize, cs = clusterSize;

    double minx = x[0], maxx = x[0], miny = y[0], maxy = y[0], minz = z[0], maxz = z[0];
    for (int i = 1; i < count; ++i) {
        minx = std::min(minx, x[i]);
        maxx = std::max(maxx, x[i]);
        miny = std::min(miny, y[i]);
        maxy = std::max(maxy, y[i]);
        minz = std::min(minz, z[i]);
        maxz = std::max(maxz, z[i]);
    }

    // Voxels by Morton key of their (low 16 bits of) integer indices.
    std::vector<Voxel> voxels;
    std::vector<int> next(static_cast<size_t>(count), -1);
    {
        std::unordered_map<uint64_t, int> by_key;
        by_key.reserve(static_cast<size_t>(count) / 4 + 16);
        for (int i = 0; i < count; ++i) {
            const auto ix = static_cast<uint16_t>(index_of(x[i] - minx, vs));
            const auto iy = static_cast<uint16_t>(index_of(y[i] - miny, vs));
            const auto iz = static_cast<uint16_t>(index_of(z[i] - minz, vs));
            const uint64_t key = morton3d(ix, iy, iz);
            auto [it, fresh] = by_key.try_emplace(key, static_cast<int>(voxels.size()));
            if (fresh) voxels.push_back(Voxel{key});
            Voxel &v = voxels[static_cast<size_t>(it->second)];
            next[static_cast<size_t>(i)] = v.head;
            v.head = i;
            ++v.count;
        }
    }
    if (voxels.empty()) return 0;
    std::sort(voxels.begin(), voxels.end(), [](const Voxel &a, const Voxel &b) { return a.key < b.key; });
    for (Voxel &v : voxels) {
        double sx = 0, sy = 0, sz = 0;
        for (int p = v.head; p >= 0; p = next[static_cast<size_t>(p)]) {
            sx += x[p];
            sy += y[p];
            sz += z[p];
        }
        v.cx = sx / v.count;
        v.cy = sy / v.count;
        v.cz = sz / v.count;
    }

    // Cells: slots of an n x n x n cube, n = ceil(extent / clusterSize) + 1.
    const double extent = std::max({maxx - minx, maxy - miny, maxz - minz});
    const double nd = cs > 0 ? std::ceil(extent / cs) + 1.0 : 1.0;
    const uint64_t n = nd < 2.0e6 ? static_cast<uint64_t>(nd) : 2000000ull;
    const uint64_t slots = n * n * n;
    int cells = 0;
    {
        SlotTable table(slots, slot_cap);
        for (const Voxel &v : voxels) {
            const uint64_t jx = std::min<uint64_t>(static_cast<uint64_t>(index_of(v.cx - minx, cs)), n - 1);
            const uint64_t jy = std::min<uint64_t>(static_cast<uint64_t>(index_of(v.cy - miny, cs)), n - 1);
            const uint64_t jz = std::min<uint64_t>(static_cast<uint64_t>(index_of(v.cz - minz, cs)), n - 1);
            const uint64_t slot = jx + n * (jy + n * jz);
            if (table.find(slot) < 0) table.set(slot, cells++);
        }
    }
    // The labels come from the points themselves, not from the cells: a
    // point stays unless a neighbour within the rule's reach rises above it
    // (top_surface.h). Keeping a column's highest cell instead dropped the
    // ground beside every roof or crown in that column and made the result
    // depend on where the cell grid fell.
    label_top_surface(count, x, y, z, top_surface_rule(count, x, y, z, vs, cs), labels);
    return cells;
}

}  // namespace varelto::dem

extern "C" int voxel_cluster_point_cloud(int count, const double *x, const double *y, const double *z, int *labels,
                                         float voxelSize, float clusterSize)
{
    return varelto::dem::voxel_cluster(count, x, y, z, labels, voxelSize, clusterSize, varelto::dem::kSlotCap);
}
