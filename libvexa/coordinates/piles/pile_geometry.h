// The planes and 2D pieces of the stockpile computation: the base planes,
// the thinning of the interior samples and the triangulation of a ring with
// points inside it.
#pragma once

#include <array>
#include <vector>

#include "vexa/records.h"

namespace varelto::piles {

// a x + b y + c z + d = 0.
struct Plane {
    double a = 0, b = 0, c = 0, d = 0;
};

// The plane through P0, P1, P2: unit normal (P1 - P0) x (P2 - P0), d = -(n . P0);
// false when the three points are (nearly) on one line.
bool plane_through(const double P0[3], const double P1[3], const double P2[3], Plane &out);

// The plane through b1 and b2 that rises at `slope` percent across the line
// b1 -> b2; false when there is none (b1 = b2, a vertical line, or a slope
// that line cannot carry).
bool sloped_plane(const double b1[3], const double b2[3], double slope, Plane &out);

// One point of a region: its place in the plane's frame (u, v), its height h
// above the base, and its world coordinates.
struct Sample {
    double u, v, h;
    double x, y, z;
};

// Thins samples to about one per cell of a grid whose cell count is close to
// the number of samples: every cell keeps the sample of its median height
// (the upper median for even counts; among equal heights the one added
// last). The kept samples stay in input order. Samples whose box has no area
// are all kept.
std::vector<Sample> thin_samples(const std::vector<Sample> &samples);

// A ring of (u, v) points (pairs), closed implicitly, with its box.
struct Ring {
    std::vector<double> uv;
    double u0 = 0, u1 = 0, v0 = 0, v1 = 0;
    int size() const { return static_cast<int>(uv.size() / 2); }
    void add(double u, double v);
    // Strictly inside (the ring test's result 1), after a test against the
    // box and, once `index` has run, against the cells that no edge touches.
    bool inside(double u, double v) const;
    // Classifies the cells of a grid over the box for the many tests that
    // follow: a cell that no edge's box reaches lies wholly inside or wholly
    // outside, as its centre does; the others keep the full test.
    void index();

private:
    static constexpr int kCells = 64;
    enum : char { unknown, in, out };
    std::vector<char> cells_;
    double cu_ = 0, cv_ = 0;  // cell size
    bool cell_of(double u, double v, int &col, int &row) const;
};

// The constrained triangulation of the ring's points followed by `extra`
// further (u, v) pairs, the ring's edges as segments: the triangles whose
// centroid lies inside the ring when `inside_only`, else every one, three
// indices each. Triangles that name a point the triangulation added (where
// the ring crosses itself) are dropped.
std::vector<std::array<int, 3>> triangulate_with_ring(const Ring &ring, const std::vector<double> &extra,
                                                      bool inside_only, std::vector<char> *inside = nullptr);

// The base plane of a pile for display: type 0 z = param 1, 1 and 2 the
// fitted plane, 3 the sloped plane (z = 0 where there is none), other types
// z = 0.
Plane display_base(const geo_t &pile);

}  // namespace varelto::piles
