// Curtains that close the gaps between neighbouring levels of detail along
// the faces of a TIN tile's box.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "vexa/records.h"
#include "vexa/tinstore.h"

namespace varelto::densestore {

// Four ints: (level, side, smaller id, larger id) for a border edge, or
// (level, side, vertex id, partner id) for a curtain vertex.
struct LodSkirtKey {
    int32_t k[4];
    bool operator==(const LodSkirtKey &o) const
    {
        return k[0] == o.k[0] && k[1] == o.k[1] && k[2] == o.k[2] && k[3] == o.k[3];
    }
};
struct LodSkirtKeyHash {
    size_t operator()(const int32_t k[4]) const;
    size_t operator()(const LodSkirtKey &key) const { return (*this)(key.k); }
};
using LodSkirtEdgeKey = LodSkirtKey;
using LodSkirtVertexKey = LodSkirtKey;
using LodSkirtEdgeKeyHash = LodSkirtKeyHash;
using LodSkirtVertexKeyHash = LodSkirtKeyHash;

struct LodSkirtEdge {
    int32_t count = 0;
    int32_t a = 0, b = 0;  // ends in the order of the first triangle met
};

// Curtain reach: T = unit x res (or the longest box side), clamp_lo =
// max(4 res, 1e-4 T), clamp_hi = max(0.02 T, clamp_lo).
void tin_skirt_clamps(double res, int32_t unit, double longest_side, double &clamp_lo, double &clamp_hi);

// Sides (0 minx, 1 maxx, 2 miny, 3 maxy, 4 minz, 5 maxz) on which the edge
// a-b lies, in side order.
int tin_classify_edge_sides(const tile_t &tile, const vertex_t &a, const vertex_t &b, double tol, int sides[6]);

// One call of the curtain builder on one tile.
class LodSkirtBuilder {
public:
    LodSkirtBuilder(vexa_t *ctx, int32_t index);
    // Adds the curtains, prints the diagnostic line; triangles added.
    int32_t run();

    void collect_border();
    bool make_curtain_vertex(int32_t level, int32_t side, int32_t v, vertex_t &out);
    // Takes a curtain triangle for the level, unless degenerate; the taken
    // ones are appended by insert_sound_curtains.
    bool add_curtain_triangle(int32_t level, int32_t a, int32_t b, int32_t c);
    // Appends the taken curtains that keep their level a polygon mesh without
    // self-intersections.
    void insert_sound_curtains();
    int32_t rejected() const { return rejected_; }
    int32_t left_out() const { return unsound_; }  // curtains that would break their level

private:
    static uint64_t vertex_word(int32_t level, int32_t side, int32_t id);
    int32_t curtain_vertex(int32_t level, int32_t side, int32_t v, int32_t partner, int32_t nviews_before);

    vexa_t *ctx_;
    int32_t index_;
    int32_t n_ = 0;
    int32_t maxlevel_ = 0;
    double tol_ = 0, clamp_lo_ = 0, clamp_hi_ = 0;
    double depth_lo_ = std::numeric_limits<double>::infinity(), depth_hi_ = 0;
    int32_t added_ = 0, rejected_ = 0, unsound_ = 0;
    std::vector<std::array<int32_t, 4>> pending_;  // level, a, b, c
    std::unordered_map<LodSkirtKey, LodSkirtEdge, LodSkirtKeyHash> edges_;
    std::unordered_map<uint64_t, int32_t> border_count_;
    std::unordered_map<LodSkirtKey, int32_t, LodSkirtKeyHash> curtains_;
};

}  // namespace varelto::densestore
