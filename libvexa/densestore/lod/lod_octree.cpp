// Levels of detail of a tile's points: an octree over the tile's cell grid
// in which each node is represented by the point nearest its centre (in
// Manhattan cells); a point's level is that of the last node it represents.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "densestore/lod/dense_lod.h"
#include "vexamath.h"

namespace varelto {
namespace {

struct LodNode {
    uint32_t cx, cy, cz;  // centre cell
    int32_t level;
    int32_t leaf = 1;
    int32_t rep = -1;  // representing point, -1 for none
    int32_t child[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t parent = -1;
};

class LodTree {
public:
    LodTree(dpoint_t *points, uint32_t centre, int32_t level) : points_(points)
    {
        lod_node_new(centre, centre, centre, level, -1);
    }

    int32_t lod_node_new(uint32_t x, uint32_t y, uint32_t z, int32_t level, int32_t parent)
    {
        LodNode n;
        n.cx = x;
        n.cy = y;
        n.cz = z;
        n.level = level;
        n.parent = parent;
        nodes_.push_back(n);
        return static_cast<int32_t>(nodes_.size() - 1);
    }

    // Carries point p down from node `at` until it represents a node, or
    // until a displaced representative has been placed in its stead.
    void lod_node_insert(int32_t at, int32_t p)
    {
        while (true) {
            LodNode &node = nodes_[at];
            const int32_t L = node.level;
            if (L < 1) return;
            uint32_t px, py, pz;
            decode_morton3d(points_[p].code, &px, &py, &pz);
            if (node.rep >= 0) {
                uint32_t rx, ry, rz;
                decode_morton3d(points_[node.rep].code, &rx, &ry, &rz);
                if (manhattan(node, px, py, pz) < manhattan(node, rx, ry, rz)) {
                    std::swap(node.rep, p);
                    points_[node.rep].level = L;
                    px = rx;
                    py = ry;
                    pz = rz;
                }
            }
            const int octant = (px >= node.cx ? 4 : 0) + (py >= node.cy ? 2 : 0) + (pz >= node.cz ? 1 : 0);
            if (node.child[octant] >= 0) {
                at = node.child[octant];
                continue;
            }
            const double half = std::ldexp(1.0, L - 2);
            auto shifted = [half](uint32_t c, bool upper) {
                return static_cast<uint32_t>(static_cast<int64_t>(upper ? c + half : c - half));
            };
            const uint32_t x = shifted(node.cx, octant & 4), y = shifted(node.cy, octant & 2),
                           z = shifted(node.cz, octant & 1);
            const int32_t child = lod_node_new(x, y, z, L - 1, at);
            LodNode &parent = nodes_[at];  // the pool may have moved
            parent.child[octant] = child;
            parent.leaf = 0;
            nodes_[child].rep = p;
            points_[p].level = L - 1;
            return;
        }
    }

private:
    static int64_t manhattan(const LodNode &n, uint32_t x, uint32_t y, uint32_t z)
    {
        return std::llabs(static_cast<int64_t>(x) - n.cx) + std::llabs(static_cast<int64_t>(y) - n.cy) +
               std::llabs(static_cast<int64_t>(z) - n.cz);
    }

    dpoint_t *points_;
    std::vector<LodNode> nodes_;
};

}  // namespace

void tile_assign_lod(const vexa_t *ctx, tile_t &tile, std::vector<int32_t> *old_ids, std::vector<int32_t> *new_ids)
{
    const int32_t unit = ctx->unit > 0 ? ctx->unit : 1;
    const int32_t n = tile.dpt ? tile.ndpt : 0;
    {
        LodTree tree(tile.dpt, static_cast<uint32_t>(unit / 2), static_cast<int32_t>(std::floor(std::log2(unit))));
        for (int32_t i = 0; i < n; ++i) {
            tile.dpt[i].level = 0;
            tree.lod_node_insert(0, i);
        }
    }
    std::sort(tile.dpt, tile.dpt + n, [](const dpoint_t &a, const dpoint_t &b) { return a.level > b.level; });
    if (old_ids) old_ids->assign(static_cast<size_t>(n), 0);
    if (new_ids) new_ids->assign(static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < n; ++i) {
        if (old_ids) (*old_ids)[i] = tile.dpt[i].id;
        if (new_ids) (*new_ids)[i] = i + 1;
        tile.dpt[i].id = i + 1;
    }
}

}  // namespace varelto
