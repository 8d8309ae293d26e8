// The per-tile correction lattice: trilinear weights of the nodes around a
// point, the nearest node, the interpolated correction, and the residuals the
// least-squares problem is built from.
#include <algorithm>
#include <cmath>

#include "mesh/least_squares/linear_lsq.h"
#include "seamless.h"

namespace varelto::mvs {
namespace {

// Nine nodes per axis bound eight cells, so this is also the highest node index on an axis.
constexpr int kCells = kSeamNodesPerAxis - 1;

void tile_box(const tile_t &t, double lo[3], double hi[3])
{
    lo[0] = t.minx;
    lo[1] = t.miny;
    lo[2] = t.minz;
    hi[0] = t.maxx;
    hi[1] = t.maxy;
    hi[2] = t.maxz;
}

// iz varies fastest: node (1, 2, 3) is (1 * 9 + 2) * 9 + 3 = 102.
int local_node(int ix, int iy, int iz)
{
    return (ix * kSeamNodesPerAxis + iy) * kSeamNodesPerAxis + iz;
}

}  // namespace

// Fills the first n entries with nodes and trilinear weights and returns n, at most 8; entries
// beyond n are left unset. The weights add up to 1 apart from the negligible ones dropped.
int texseam_node_weights(const vexa_t *ctx, int tile, const double pos[3], int nodes[8], double weights[8])
{
    double lo[3], hi[3];
    tile_box(ctx->tile[tile], lo, hi);
    int cell[3];
    double frac[3];
    for (int a = 0; a < 3; ++a) {
        const double extent = hi[a] - lo[a];
        // Positions outside the box are clamped to its surface, and an axis without extent uses
        // its first node. For a box from 0 to 10, position 3.25 gives c = 2.6, so cell 2 with
        // fraction 0.6.
        double c = extent <= 1e-15 ? 0.0 : std::clamp((pos[a] - lo[a]) * kCells / extent, 0.0, double(kCells));
        // The upper face belongs to the last cell with fraction 1. Taking cell 8 would make cell +
        // 1 refer to node 9, which does not exist.
        if (c >= kCells) {
            cell[a] = kCells - 1;
            frac[a] = 1.0;
        } else {
            cell[a] = static_cast<int>(std::floor(c));
            frac[a] = c - cell[a];
        }
    }
    int n = 0;
    for (int dx = 0; dx < 2; ++dx)
        for (int dy = 0; dy < 2; ++dy)
            for (int dz = 0; dz < 2; ++dz) {
                const double w = (dx ? frac[0] : 1 - frac[0]) * (dy ? frac[1] : 1 - frac[1]) *
                                 (dz ? frac[2] : 1 - frac[2]);
                // A point on a lattice node keeps a single weight, and one on a tile face at most
                // four.
                if (w <= 1e-15) continue;
                nodes[n] = tile * kSeamNodesPerTile + local_node(cell[0] + dx, cell[1] + dy, cell[2] + dz);
                weights[n] = w;
                ++n;
            }
    return n;
}

int texseam_nearest_node(const vexa_t *ctx, int tile, const double pos[3])
{
    double lo[3], hi[3];
    tile_box(ctx->tile[tile], lo, hi);
    int n[3];
    for (int a = 0; a < 3; ++a) {
        const double extent = hi[a] - lo[a];
        // Scales to 0..8 and rounds halves up: a quarter of the extent gives node 2, and 0.3125
        // gives 2.5 and so node 3.
        n[a] = extent <= 1e-15
                   ? 0
                   : std::clamp(static_cast<int>(std::floor(kCells * std::clamp((pos[a] - lo[a]) / extent, 0.0, 1.0) +
                                                            0.5)),
                                0, kCells);
    }
    return tile * kSeamNodesPerTile + local_node(n[0], n[1], n[2]);
}

// x holds three channel values per node for all tiles in sequence, so the tile-wide node index
// times 3 plus the channel finds the unknown.
void texseam_grid_correction(const vexa_t *ctx, int tile, const double pos[3], const double *x, double out[3])
{
    int nodes[8];
    double w[8];
    const int n = texseam_node_weights(ctx, tile, pos, nodes, w);
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int k = 0; k < n; ++k) sum += w[k] * x[nodes[k] * 3 + c];
        out[c] = sum;
    }
}

// Mean is over the three channels: remaining differences of 3, 0 and 0 give sqrt(9 / 3), about
// 1.73.
double texseam_residual_rms(const vexa_t *ctx, const texseam_sample_t &s, const double *x)
{
    double ca[3], cb[3];
    texseam_grid_correction(ctx, s.tile_a, s.pos_a, x, ca);
    texseam_grid_correction(ctx, s.tile_b, s.pos_b, x, cb);
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
        const double d = (s.color_a[c] + ca[c]) - (s.color_b[c] + cb[c]);
        sum += d * d;
    }
    return std::sqrt(sum / 3);
}

// Adds one term per unknown that draws it towards zero, and one per pair of neighbouring nodes
// that draws their values together. Neither links two tiles; only the sample residuals do that.
bool texseam_add_regularization(const vexa_t *ctx, linear_lsq *problem)
{
    const double one = 1.0;
    const double pair[2] = {1.0, -1.0};
    for (int t = 0; t < ctx->ntile; ++t)
        for (int ix = 0; ix < kSeamNodesPerAxis; ++ix)
            for (int iy = 0; iy < kSeamNodesPerAxis; ++iy)
                for (int iz = 0; iz < kSeamNodesPerAxis; ++iz)
                    for (int c = 0; c < 3; ++c) {
                        const int u = t * kSeamUnknownsPerTile + local_node(ix, iy, iz) * 3 + c;
                        if (!linear_lsq_add_residual(problem, 1, &u, &one, 0.0, 0.05, 0.0)) return false;
                        // Looking only at the next node on each axis enters each neighbouring pair
                        // once.
                        const int next[3][3] = {{ix + 1, iy, iz}, {ix, iy + 1, iz}, {ix, iy, iz + 1}};
                        for (const auto &m : next) {
                            if (m[0] > kCells || m[1] > kCells || m[2] > kCells) continue;
                            const int idx[2] = {u, t * kSeamUnknownsPerTile + local_node(m[0], m[1], m[2]) * 3 + c};
                            if (!linear_lsq_add_residual(problem, 2, idx, pair, 0.0, 2.0, 0.0)) return false;
                        }
                    }
    return true;
}

// Adds one equation per channel: A's interpolated correction minus B's should equal color_b -
// color_a. With colours 100 and 110 the target is 10, which +5 on A and -5 on B would meet.
bool texseam_add_sample_residuals(const vexa_t *ctx, linear_lsq *problem, const texseam_sample_t &s, double weight)
{
    int na[8], nb[8];
    double wa[8], wb[8];
    const int ka = texseam_node_weights(ctx, s.tile_a, s.pos_a, na, wa);
    const int kb = texseam_node_weights(ctx, s.tile_b, s.pos_b, nb, wb);
    for (int c = 0; c < 3; ++c) {
        // Up to eight nodes from each tile, so 16 entries suffice.
        int idx[16];
        double coef[16];
        int k = 0;
        for (int i = 0; i < ka; ++i, ++k) {
            idx[k] = na[i] * 3 + c;
            coef[k] = wa[i];
        }
        for (int i = 0; i < kb; ++i, ++k) {
            idx[k] = nb[i] * 3 + c;
            coef[k] = -wb[i];
        }
        if (!linear_lsq_add_residual(problem, k, idx, coef, double(s.color_b[c]) - s.color_a[c], weight, 20.0))
            return false;
    }
    return true;
}

}  // namespace varelto::mvs
