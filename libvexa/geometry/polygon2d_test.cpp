/*
 * Tests point location, area, segment crossing, intersection and union of plane polygons. Small
 * shapes with answers worked out by hand come first; after them a table of touching outlines and a
 * run of random convex pairs are compared with Boost.Geometry. Inputs are vectors seen through a
 * polygon2d_t that does not own them, while output polygons are heap arrays released by Result.
 * Signed areas are compared as well as plain ones, so a result with the wrong vertex order also
 * fails.
 */
#include <gtest/gtest.h>

// Exact double-precision crossings: without this Boost.Geometry snaps the
// coordinates to an integer grid and is off by about 1e-8.
#define BOOST_GEOMETRY_NO_ROBUSTNESS
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

namespace bg = boost::geometry;
using BPoint = bg::model::d2::point_xy<double>;
using BPolygon = bg::model::polygon<BPoint, false>;  // counter-clockwise, closed

// The view points into the vector, which must outlive it and must not be resized while the view is
// in use.
polygon2d_t view(std::vector<point2d_t> &v) { return polygon2d_t{int32_t(v.size()), v.data()}; }

// Owns an output polygon of the intersection and union.
struct Result {
    // The functions set n and pts themselves, so each call needs a fresh Result: reusing one would
    // lose the earlier array. Do not copy a Result either, as both copies would release the same
    // pointer.
    polygon2d_t poly{0, nullptr};
    ~Result() { safe_free(poly.pts); }
    std::vector<point2d_t> points() const { return {poly.pts, poly.pts + poly.n}; }
};

// Signed, unlike polygon_area, which adds up triangle areas without sign: counter-clockwise
// outlines give a positive value and clockwise ones a negative value.
double shoelace(const polygon2d_t &p)
{
    double a = 0;
    for (int i = 0; i < p.n; ++i) {
        const point2d_t &u = p.pts[i], &w = p.pts[(i + 1) % p.n];
        a += u.x * w.y - w.x * u.y;
    }
    return a / 2;
}

// Counter-clockwise from the lower left corner, without repeating the first vertex.
std::vector<point2d_t> square(double x, double y, double size = 1)
{
    return {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
}

// The expected codes are 1 inside, 3 on the outline within the tolerance, 2 outside with the
// outline somewhere to the right of the point, and 0 when nothing lies to the right or there are
// no vertices.
TEST(Polygon2d, PointLocation)
{
    std::vector<point2d_t> sq = square(0, 0);
    std::vector<point2d_t> closed = sq;
    // A closing repeat of the first vertex is dropped when the ring is read, so both forms must
    // give the same codes.
    closed.push_back(sq[0]);
    struct Case {
        point2d_t p;
        int32_t where;
    };
    // The last two cases bracket the tolerance of 1e-10: a point 1e-11 from an edge counts as on
    // it, one 1e-9 away as inside.
    const Case cases[] = {
        {{0.5, 0.5}, 1}, {{1.5, 0.5}, 0},  // nothing to the right: no crossing at all
        {{-0.5, 0.5}, 2}, {{1, 0.5}, 3}, {{0, 0}, 3}, {{0.5, 1}, 3}, {{0.5, 0}, 3},
        {{-0.5, 0}, 2},  // at the height of the bottom edge, left of it
        {{1 - 1e-11, 0.5}, 3}, {{0.5, 1 - 1e-9}, 1},
    };
    for (auto *poly : {&sq, &closed}) {
        polygon2d_t p = view(*poly);
        for (const Case &c : cases)
            EXPECT_EQ(point_in_polygon2d(&c.p, &p), c.where) << c.p.x << "," << c.p.y << " n=" << p.n;
    }

    // A point at the height of a horizontal edge to its right: one crossing
    // when the outline goes on to the other side there, two when it turns back.
    std::vector<point2d_t> step = {{2, 1}, {3, 1}, {3, 2}, {0, 2}, {0, 0}, {2, 0}};     // passes through y = 1
    // Both neighbours of the edge from (2,1) to (3,1) lie below it, so it must not change the
    // parity; the side at x = 4 then makes the count odd for q.
    std::vector<point2d_t> notch = {{2, 1}, {3, 1}, {3, 0}, {4, 0}, {4, 2}, {0, 2}, {0, 0}, {1.5, 0}};  // touches
    const point2d_t q{1, 1};
    polygon2d_t ps = view(step), pn = view(notch);
    EXPECT_EQ(point_in_polygon2d(&q, &ps), 1);
    EXPECT_EQ(point_in_polygon2d(&q, &pn), 1);  // ray passes edge 1.5,0-2,1 once and touches the notch
    // From x = -1 the ray also meets the side at x = 0, which makes the count even: outside, but
    // with crossings, so 2 and not 0.
    const point2d_t r{-1, 1};
    EXPECT_EQ(point_in_polygon2d(&r, &ps), 2);
    EXPECT_EQ(point_in_polygon2d(&r, &pn), 2);
    // Through a vertex where the outline turns back (a spike) and where it goes on.
    std::vector<point2d_t> diamond = {{0, 0}, {1, -1}, {2, 0}, {1, 1}};
    polygon2d_t pd = view(diamond);
    // At height 0 the outline passes through (0,0) and (2,0), two crossings from the left and one
    // from the middle. At height 1 it only touches (1,1), where both neighbours lie below.
    const point2d_t left_of_tip{-1, 0}, inside{1, 0}, above_tip{-1, 1};
    EXPECT_EQ(point_in_polygon2d(&left_of_tip, &pd), 2);
    EXPECT_EQ(point_in_polygon2d(&inside, &pd), 1);
    EXPECT_EQ(point_in_polygon2d(&above_tip, &pd), 2);

    // No vertices, and a polygon flat on the point's line.
    polygon2d_t empty{0, nullptr};
    EXPECT_EQ(point_in_polygon2d(&q, &empty), 0);
    // All vertices lie on the line through q, so there is no side to cross and the answer is 0
    // although the outline is to the right.
    std::vector<point2d_t> flat = {{2, 1}, {3, 1}, {4, 1}};
    polygon2d_t pf = view(flat);
    EXPECT_EQ(point_in_polygon2d(&q, &pf), 0);
}

TEST(Polygon2d, AreaDistanceAndSegments)
{
    std::vector<point2d_t> sq = square(0, 0), tri = {{0, 0}, {3, 0}, {0, 4}};
    polygon2d_t ps = view(sq), pt = view(tri);
    EXPECT_DOUBLE_EQ(polygon_area(&ps), 1.0);
    EXPECT_NEAR(polygon_area(&pt), 6.0, 1e-12);
    // The longest side equals the sum of the other two, so one factor under the root is zero up to
    // rounding; the area clamps a negative product to zero before taking the root.
    std::vector<point2d_t> line = {{0, 0}, {1, 1}, {2, 2}};
    polygon2d_t pl = view(line);
    EXPECT_EQ(polygon_area(&pl), 0.0);  // flat, not NaN
    EXPECT_DOUBLE_EQ(point_dist2d(&tri[1], &tri[2]), 5.0);

    // Here h = 4, l = -4 and D = 8, which gives x = 8 / 8 = 1 and y = -8 / -8 = 1.
    const point2d_t cross1[2] = {{0, 0}, {2, 2}}, cross2[2] = {{0, 2}, {2, 0}};
    point2d_t x{};
    EXPECT_EQ(segment2d_intersect(cross1, cross2, &x), 1);
    EXPECT_NEAR(x.x, 1, 1e-15);
    EXPECT_NEAR(x.y, 1, 1e-15);
    EXPECT_EQ(segment2d_intersect(cross1, cross2, nullptr), 1);
    // These parallel segments are already refused by the bounding box test, because their y
    // ranges, 0 and 1, do not meet.
    const point2d_t par1[2] = {{0, 0}, {2, 0}}, par2[2] = {{0, 1}, {2, 1}};
    EXPECT_EQ(segment2d_intersect(par1, par2, &x), 0);
    const point2d_t short1[2] = {{0, 0}, {1, 0}}, far2[2] = {{2, -1}, {2, 1}};
    EXPECT_EQ(segment2d_intersect(short1, far2, &x), 0);
    // The boxes share only x = 1 and the crossing is the end of short1. Touching counts as
    // crossing.
    const point2d_t touch[2] = {{1, -1}, {1, 1}};  // meets the end point
    EXPECT_EQ(segment2d_intersect(short1, touch, &x), 1);
    EXPECT_NEAR(x.x, 1, 1e-15);
}

TEST(Polygon2d, IntersectionAndUnionCases)
{
    std::vector<point2d_t> a = square(0, 0), b = square(0.5, 0.5), far = square(5, 5), inner = square(0.25, 0.25, 0.5),
                           big = square(-1, -1, 3);
    polygon2d_t A = view(a), B = view(b), F = view(far), I = view(inner), G = view(big);
    {
        Result r;
        ASSERT_EQ(polygon_intersect_polygon2d(&A, &B, &r.poly), 1);
        ASSERT_EQ(r.poly.n, 4);
        EXPECT_NEAR(shoelace(r.poly), 0.25, 1e-12);
        // Checks coordinates without fixing which corner comes first, since the start vertex of
        // the result is not part of the contract tested here.
        for (const point2d_t &p : r.points()) {
            EXPECT_TRUE(std::fabs(p.x - 0.5) < 1e-12 || std::fabs(p.x - 1) < 1e-12);
            EXPECT_TRUE(std::fabs(p.y - 0.5) < 1e-12 || std::fabs(p.y - 1) < 1e-12);
        }
        Result u;
        ASSERT_EQ(polygon_union_polygon2d(&A, &B, &u.poly), 1);
        // Three corners of each square remain and two crossings are added, so 3 + 3 + 2 = 8. The
        // area is 1 + 1 - 0.25 = 1.75.
        EXPECT_EQ(u.poly.n, 8);
        EXPECT_NEAR(shoelace(u.poly), 1.75, 1e-12);
    }
    // Squares that are apart give no common piece and a union of two pieces. Both count as
    // failure, and a failed call must leave the output empty with a null pointer.
    for (auto [p, q] : {std::pair{&A, &F}, std::pair{&F, &A}}) {
        Result r, u;
        EXPECT_EQ(polygon_intersect_polygon2d(p, q, &r.poly), 0);
        EXPECT_EQ(r.poly.n, 0);
        EXPECT_EQ(r.poly.pts, nullptr);
        EXPECT_EQ(polygon_union_polygon2d(p, q, &u.poly), 0);
        EXPECT_EQ(u.poly.n, 0);
        EXPECT_EQ(u.poly.pts, nullptr);
    }
    // One inside the other, in both orders: the intersection is the inner
    // polygon, the union the outer one.
    for (auto [p, q] : {std::pair{&A, &I}, std::pair{&I, &A}, std::pair{&G, &A}, std::pair{&A, &G}}) {
        // Picks the inner polygon by its area, so one set of checks serves both argument orders.
        const polygon2d_t *in = polygon_area(p) < polygon_area(q) ? p : q;
        const polygon2d_t *out = in == p ? q : p;
        Result r, u;
        ASSERT_EQ(polygon_intersect_polygon2d(p, q, &r.poly), 1);
        EXPECT_NEAR(shoelace(r.poly), polygon_area(in), 1e-12);
        // The result must be the plain square, without extra vertices left over from clipping.
        EXPECT_EQ(r.poly.n, 4);
        ASSERT_EQ(polygon_union_polygon2d(p, q, &u.poly), 1);
        EXPECT_NEAR(shoelace(u.poly), polygon_area(out), 1e-12);
        EXPECT_EQ(u.poly.n, 4);
    }
    // Identical polygons.
    Result r, u;
    // Every edge is shared here, so neither outline properly crosses the other; both results must
    // still be the square itself.
    ASSERT_EQ(polygon_intersect_polygon2d(&A, &A, &r.poly), 1);
    EXPECT_NEAR(shoelace(r.poly), 1, 1e-12);
    ASSERT_EQ(polygon_union_polygon2d(&A, &A, &u.poly), 1);
    EXPECT_NEAR(shoelace(u.poly), 1, 1e-12);
}

// A random convex polygon: the hull of random points around a centre, counter-clockwise.
std::vector<point2d_t> random_convex(std::mt19937 &rng, double cx, double cy, double radius)
{
    // Distances from the centre run from 0.3 to 1 times the radius, so some points fall inside the
    // hull and the vertex count varies.
    std::uniform_real_distribution<double> angle(0, 2 * M_PI), r(0.3, 1.0);
    bg::model::multi_point<BPoint> cloud;
    std::uniform_int_distribution<int> count(3, 12);
    for (int i = count(rng); i > 0; --i) {
        const double t = angle(rng), s = radius * r(rng);
        cloud.push_back(BPoint(cx + s * std::cos(t), cy + s * std::sin(t)));
    }
    BPolygon hull;
    bg::convex_hull(cloud, hull);
    bg::correct(hull);
    std::vector<point2d_t> v;
    const auto &ring = hull.outer();
    // Boost's closed ring repeats its first point at the end; the loop stops one short to leave
    // that repeat out.
    for (size_t i = 0; i + 1 < ring.size(); ++i)
        v.push_back({ring[i].x(), ring[i].y()});
    return v;
}

BPolygon to_boost(const std::vector<point2d_t> &v)
{
    BPolygon p;
    for (const point2d_t &q : v)
        bg::append(p.outer(), BPoint(q.x, q.y));
    // Closes the ring and turns clockwise input counter-clockwise, so the reference areas stay
    // positive whichever way the vertices were given.
    bg::correct(p);
    return p;
}

double total_area(const std::vector<BPolygon> &pieces)
{
    double a = 0;
    for (const BPolygon &p : pieces)
        a += bg::area(p);
    return a;
}

// The clipper's difference A \ B of two rings: its area.
double difference_area(const std::vector<point2d_t> &a, const std::vector<point2d_t> &b)
{
    auto flat = [](const std::vector<point2d_t> &v) {
        std::vector<double> xy;
        for (const point2d_t &p : v)
            xy.insert(xy.end(), {p.x, p.y});
        return xy;
    };
    // The contours hold pointers into these vectors, so the vectors must live until the clipper
    // has finished.
    std::vector<double> xa = flat(a), xb = flat(b);
    clip_contour_t ca{int(a.size()), xa.data(), 0}, cb{int(b.size()), xb.data(), 0};
    const clip_polygon_t pa{1, &ca}, pb{1, &cb};
    clip_polygon_t cut{0, nullptr};
    // No area is negative, so -1 makes a failed clip show up as a mismatch in the caller.
    if (!gpc_polygon_clip(CLIP_DIFFERENCE, &pa, &pb, &cut))
        return -1;
    double area = 0;
    for (int k = 0; k < cut.ncontour; ++k) {
        const clip_contour_t &c = cut.contours[k];
        double s = 0;
        for (int i = 0; i < c.npoint; ++i) {
            const int j = (i + 1) % c.npoint;
            s += c.points[2 * i] * c.points[2 * j + 1] - c.points[2 * j] * c.points[2 * i + 1];
        }
        area += s / 2;  // holes run clockwise: they subtract
    }
    // The contours belong to the clipper's result, so they are released only after their areas
    // have been summed.
    gpc_free_polygon(&cut);
    return area;
}

// Outlines that share edges, lie on one line or touch at a vertex:
// intersection, union and difference agree with Boost.Geometry, in either
// order and in both vertex orders. An intersection without area and a union
// of more than one piece are none (0).
TEST(Polygon2d, TouchingPolygonsAgreeWithBoostGeometry)
{
    struct Case {
        const char *name;
        std::vector<point2d_t> a, b;
    };
    // A square with sides of length sqrt(5) and no edge parallel to an axis, so shared edges are
    // also tried at a slant.
    const std::vector<point2d_t> tilted = {{0, 0}, {2, 1}, {1, 3}, {-1, 2}};
    // The table holds no expected numbers; they come from Boost for each case. For the two unit
    // squares sharing an edge, for instance, the intersection has no area and the union is one
    // piece of area 2.
    const Case cases[] = {
        {"disjoint", square(0, 0), square(3, 0)},
        {"touching at a vertex", square(0, 0), square(1, 1)},
        {"a vertex on an edge", square(0, 0), {{1, 0.5}, {2, 0}, {2, 1}}},
        {"sharing an edge", square(0, 0), square(1, 0)},
        {"sharing part of an edge", square(0, 0), square(1, 0.5)},
        {"collinear edges overlapping", square(0, 0), {{0.5, 0}, {1.5, -1}, {1.5, 0}}},
        {"collinear edges end to end", square(0, 0), {{1, 0}, {2, 0}, {2, 1}, {1.5, 1}, {1, 0.5}}},
        {"nested with a shared edge", square(0, 0, 2), square(0, 0.5, 1)},
        {"nested in a corner", square(0, 0, 2), square(0, 0)},
        {"identical", square(0, 0), square(0, 0)},
        {"one inside the other", square(0, 0, 3), square(1, 1)},
        {"overlapping along a shared edge line", square(0, 0, 2), square(1, 0, 2)},
        {"crossing at shared vertices", square(0, 0, 2), {{1, -1}, {3, 1}, {1, 3}, {-1, 1}}},
        {"tilted sharing an edge", tilted, {{0, 0}, {3, -1}, {2, 1}}},
        {"tilted identical", tilted, tilted},
    };
    for (const Case &c : cases)
        for (bool reversed : {false, true})
            for (bool swap : {false, true}) {
                std::vector<point2d_t> a = swap ? c.b : c.a, b = swap ? c.a : c.b;
                // Both inputs are turned together, because the result takes its vertex order from
                // the first polygon.
                if (reversed) {
                    std::reverse(a.begin(), a.end());
                    std::reverse(b.begin(), b.end());
                }
                const std::string what = std::string(c.name) + (reversed ? " clockwise" : "") + (swap ? " swapped" : "");
                const BPolygon ba = to_boost(a), bb = to_boost(b);
                std::vector<BPolygon> inter, uni, diff;
                bg::intersection(ba, bb, inter);
                bg::union_(ba, bb, uni);
                bg::difference(ba, bb, diff);
                const double want_inter = total_area(inter), want_union = total_area(uni);
                polygon2d_t A = view(a), B = view(b);
                Result r, u;
                const int32_t got_inter = polygon_intersect_polygon2d(&A, &B, &r.poly);
                const int32_t got_union = polygon_union_polygon2d(&A, &B, &u.poly);
                // Clockwise inputs must give clockwise results, whose shoelace value is negative.
                const double sign = reversed ? -1 : 1;
                // An exact comparison works for an empty answer: the sum over no pieces is exactly
                // zero.
                if (want_inter == 0) {
                    EXPECT_EQ(got_inter, 0) << what;
                    EXPECT_EQ(r.poly.n, 0) << what;
                } else {
                    ASSERT_EQ(got_inter, 1) << what;
                    EXPECT_NEAR(polygon_area(&r.poly), want_inter, 1e-9 * want_inter) << what;
                    EXPECT_NEAR(shoelace(r.poly), sign * want_inter, 1e-9 * want_inter) << what;  // inputs' order
                }
                // The number of pieces decides, not the area: squares meeting only at a vertex
                // have a union area of 2 but no single outline.
                if (uni.size() != 1) {
                    EXPECT_EQ(got_union, 0) << what;
                    EXPECT_EQ(u.poly.n, 0) << what;
                } else {
                    ASSERT_EQ(got_union, 1) << what;
                    EXPECT_NEAR(shoelace(u.poly), sign * want_union, 1e-9 * want_union) << what;
                    // Every vertex of the outline lies on Boost's.
                    const bg::model::linestring<BPoint> outline(uni[0].outer().begin(), uni[0].outer().end());
                    for (const point2d_t &p : u.points())
                        EXPECT_LT(bg::distance(BPoint(p.x, p.y), outline), 1e-9) << what;
                }
                // Difference depends on the argument order, so the swapped runs check B without A
                // as well as A without B.
                EXPECT_NEAR(difference_area(a, b), total_area(diff), 1e-9) << what;
            }
}

TEST(Polygon2d, RandomConvexPairsAgreeWithBoostGeometry)
{
    // A fixed seed repeats the same pairs on every run of a given build, so the trial number
    // printed on failure identifies the pair.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> offset(-2.5, 2.5), radius(0.3, 2.5);
    int overlapping = 0, nested = 0, apart = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<point2d_t> a = random_convex(rng, 0, 0, radius(rng));
        std::vector<point2d_t> b = random_convex(rng, offset(rng), offset(rng), radius(rng));
        // The functions under test refuse fewer than three vertices, so such a hull has nothing to
        // compare.
        if (a.size() < 3 || b.size() < 3)
            continue;
        const BPolygon ba = to_boost(a), bb = to_boost(b);
        std::vector<BPolygon> inter, uni;
        bg::intersection(ba, bb, inter);
        bg::union_(ba, bb, uni);
        double want_inter = 0;
        for (const BPolygon &p : inter)
            want_inter += bg::area(p);
        polygon2d_t A = view(a), B = view(b);
        Result r, u;
        const int32_t got_inter = polygon_intersect_polygon2d(&A, &B, &r.poly);
        const int32_t got_union = polygon_union_polygon2d(&A, &B, &u.poly);
        // Convex polygons without common area have a union in two pieces, so both calls must
        // return 0.
        if (want_inter == 0) {
            ++apart;
            EXPECT_EQ(got_inter, 0) << trial;
            EXPECT_EQ(got_union, 0) << trial;
            continue;
        }
        (bg::within(ba, bb) || bg::within(bb, ba) ? nested : overlapping)++;
        ASSERT_EQ(got_inter, 1) << trial;
        ASSERT_EQ(got_union, 1) << trial;
        // The tolerance is 1e-9 plus the same share of the area, so tiny overlaps are not held to
        // a purely relative limit.
        EXPECT_NEAR(polygon_area(&r.poly), want_inter, 1e-9 * (1 + want_inter)) << trial;
        EXPECT_NEAR(shoelace(r.poly), want_inter, 1e-9 * (1 + want_inter)) << trial;  // counter-clockwise
        // Two convex polygons that overlap always join into one outline, so the reference must
        // have exactly one piece before its area is used.
        ASSERT_EQ(uni.size(), 1u);
        EXPECT_NEAR(shoelace(u.poly), bg::area(uni[0]), 1e-9 * (1 + bg::area(uni[0]))) << trial;
    }
    // Lower bounds on each kind of pair keep the test from passing after a change to the ranges
    // that leaves one kind almost untried.
    EXPECT_GT(overlapping, 500);
    EXPECT_GT(nested, 20);
    EXPECT_GT(apart, 100);
}

}  // namespace
