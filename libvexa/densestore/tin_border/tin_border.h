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

// The vertices made by the cuts of one crop: per clipping plane, the vertex
// of each cut edge under the ids of its two ends (the smaller in the high
// half), so that every triangle along an edge meets the same cut vertex.
using CutMap = std::unordered_map<uint64_t, int32_t>;

// Everything one crop needs while cutting polygons.
struct ClipContext {
    vexa_t *ctx;
    int32_t index;
    CutMap *cuts;  // six maps, one per clipping plane
    double tol;
    bool failed = false;  // a vertex could not be appended
};

// Kept side of clipping plane p (0..5: x>=minx, y>=miny, z>=minz, x<=maxx,
// y<=maxy, z<=maxz), widened by tol.
bool tin_clip_inside(const tile_t &tile, int plane, double tol, const ClipVert &p);
// The corner where the edge prev -> cur (one end kept, one not) meets the
// plane: its kept end when that lies within tol of the plane, else the cut
// vertex of the edge, computed from its end with the smaller id.
ClipVert tin_clip_point(ClipContext &cc, int plane, int32_t level, const ClipVert &prev, const ClipVert &cur);
// Sutherland-Hodgman against one plane; a corner repeating the one before it
// is left out.
void tin_clip_polygon(ClipContext &cc, int plane, int32_t level, const std::vector<ClipVert> &in,
                      std::vector<ClipVert> &out);
// The vertex of a cut edge: the one already made for `key` (its level
// raised) or a new vertex of `level` at p; 0 when it cannot be appended.
int32_t tin_cut_vertex(vexa_t *ctx, int32_t index, int32_t level, CutMap &cuts, uint64_t key, const double p[3]);

}  // namespace varelto::densestore
