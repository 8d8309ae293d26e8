// Shared pieces of the TIN tile operations (crop, levels, skirts, mesh
// conversion): the tile tolerance, the weld cell key and face key of a point,
// alignment of a tile's border vertices with its face neighbours, the
// degenerate-triangle test and the polygon clip steps of the border crop.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vexa/records.h"
#include "vexa/tinstore.h"

namespace varelto::densestore {

// 1e-6 x the longest box side + 1e-6; 0 for a missing tile.
double tin_tile_tolerance(const tile_t *tile);
// Weld cell of a point relative to the tile's lower corner (indices clamped
// to 0..65535, Morton-interleaved).
uint64_t tin_cell_key(const tile_t &tile, double step, double x, double y, double z);
// Face cell of a point's two across-face coordinates (each index clamped to
// 0..2^32-1), the first in the high half.
uint64_t tin_face_key(double u, double v, double umin, double vmin, double step);

struct AlignVertex {
    double x, y, z;
};
using FaceVertexMap = std::unordered_map<uint64_t, AlignVertex>;
using CellMap = std::unordered_map<uint64_t, int32_t>;

void tin_collect_face_vertices(const tile_t &tile, int axis, double plane, double step, double tol, FaceVertexMap &map);
// Moves the vertices of `tile` lying on `plane` onto the matching vertices of
// `neighbour` lying on `neighbour_plane`.
void tin_align_face(tile_t *tile, const tile_t *neighbour, int axis, double plane, double neighbour_plane, double step,
                    double tol);
void tin_align_neighbours(vexa_t *ctx, int32_t index, double step, double tol);
// First tile of the array at (ix, iy, iz) moved by one along `axis` (dir -1
// or +1); null when none.
const tile_t *tin_face_neighbour(const vexa_t *ctx, const tile_t &tile, int axis, int dir);

bool tin_is_degenerate(const double a[3], const double b[3], const double c[3]);
bool tin_is_degenerate(const vertex_t &a, const vertex_t &b, const vertex_t &c);

// One corner of a polygon being cut.
struct ClipVert {
    double x, y, z;
    int32_t id;
};

// Everything one crop needs while cutting polygons.
struct ClipContext {
    vexa_t *ctx;
    int32_t index;
    CellMap *cells;
    double step;
    double tol;
    bool failed = false;  // a vertex could not be appended
};

// Kept side of clipping plane p (0..5: x>=minx, y>=miny, z>=minz, x<=maxx,
// y<=maxy, z<=maxz), widened by tol.
bool tin_clip_inside(const tile_t &tile, int plane, double tol, const ClipVert &p);
ClipVert tin_clip_point(ClipContext &cc, int plane, int32_t level, const ClipVert &prev, const ClipVert &cur);
void tin_clip_polygon(ClipContext &cc, int plane, int32_t level, const std::vector<ClipVert> &in,
                      std::vector<ClipVert> &out);
// The weld vertex of a cut point: the vertex of its cell (level raised) or a
// new vertex of `level`; 0 when it cannot be appended.
int32_t tin_cut_vertex(vexa_t *ctx, int32_t index, int32_t level, CellMap &cells, double step, const double p[3]);

}  // namespace varelto::densestore
