/*
 * Tests the polygon clipper by comparing areas with hand-worked values and with the results of
 * GEOS (through OGR) and Boost.Geometry, and checks how contours are flagged, copied and released.
 * A Poly holds the input rings and lends them to the clipper as C structs; clip_area() runs one
 * operation and reduces the result to a signed area. The same Poly reaches OGR as WKT text and
 * Boost as a converted polygon. Areas do not depend on contour order or starting vertex, so the
 * libraries may describe the same region differently. The random tests use fixed seeds.
 */
#include "testing/test_polygons.h"
#include "vexamath.h"

#include <gtest/gtest.h>

#include <ogr_api.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace bg = boost::geometry;
using varelto::math::test::BMulti;
using varelto::math::test::BPoint;
using varelto::math::test::BPoly;

using varelto::math::test::random_radial;
using varelto::math::test::Ring;

// Owns the contours handed to the clipper.
struct Poly {
    // Flat x, y lists without a repeated closing vertex. No ring is marked as a hole: under
    // even-odd, a ring nested in another one cuts it out.
    std::vector<Ring> rings;
    std::vector<clip_contour_t> contours;
    // The returned struct points into both vectors, so it is valid only while this Poly lives, its
    // rings are unchanged and view() is not called again.
    clip_polygon_t view() {
        contours.clear();
        for (auto &r : rings)
            contours.push_back(clip_contour_t{static_cast<int>(r.size() / 2), r.data(), 0});
        return clip_polygon_t{static_cast<int>(contours.size()), contours.data()};
    }
};

// Starts empty and releases in the destructor, so a test that leaves early through a failed ASSERT
// still frees its contours.
struct Result {
    clip_polygon_t p{0, nullptr};
    ~Result() { gpc_free_polygon(&p); }
};

// Shoelace formula: positive for counterclockwise rings, negative for clockwise ones. For rect(0,
// 0, 2, 2) the cross terms are 0, 4, 4, 0, giving 0.5 * 8 = 4. The index j wraps to 0, which
// closes the ring.
double ring_area(const double *pts, int n) {
    double a = 0;
    for (int i = 0; i < n; ++i) {
        int j = (i + 1) % n;
        a += pts[2 * i] * pts[2 * j + 1] - pts[2 * j] * pts[2 * i + 1];
    }
    return 0.5 * a;
}

// Signed sum: outer contours add, holes subtract. Also checks the flags agree
// with the winding.
double result_area(const clip_polygon_t &p) {
    double a = 0;
    for (int c = 0; c < p.ncontour; ++c) {
        double ra = ring_area(p.contours[c].points, p.contours[c].npoint);
        // The sum relies on holes being wound clockwise: a 4 x 4 square with a unit hole gives 16
        // - 1 = 15. A flag that disagrees with the winding fails here even if the total happens to
        // match.
        EXPECT_EQ(p.contours[c].hole != 0, ra < 0) << "contour " << c;
        a += ra;
    }
    return a;
}

double clip_area(int op, Poly &s, Poly &c) {
    Result r;
    clip_polygon_t sv = s.view(), cv = c.view();
    EXPECT_EQ(gpc_polygon_clip(op, &sv, &cv, &r.p), 1);
    return result_area(r.p);
}

// In WKT the first ring is the shell and later ones are its holes, so this suits only a Poly whose
// first ring encloses the others. 17 significant digits bring each double back exactly.
std::string wkt(const Poly &p) {
    std::ostringstream o;
    o.precision(17);
    o << "POLYGON(";
    for (size_t r = 0; r < p.rings.size(); ++r) {
        o << (r ? ",(" : "(");
        const Ring &ring = p.rings[r];
        for (size_t i = 0; i <= ring.size() / 2; ++i) {
            size_t k = i % (ring.size() / 2);
            o << (i ? "," : "") << ring[2 * k] << " " << ring[2 * k + 1];
        }
        o << ")";
    }
    o << ")";
    return o.str();
}

OGRGeometryH ogr(const Poly &p, bool make_valid) {
    std::string text = wkt(p);
    char *t = text.data();
    OGRGeometryH g = nullptr;
    EXPECT_EQ(OGR_G_CreateFromWkt(&t, nullptr, &g), OGRERR_NONE);
    // MakeValid returns a new geometry, so the parsed one is destroyed before g is replaced. The
    // caller destroys whatever is returned.
    if (make_valid) {
        OGRGeometryH v = OGR_G_MakeValid(g);
        OGR_G_DestroyGeometry(g);
        g = v;
    }
    return g;
}

double ogr_area(int op, const Poly &s, const Poly &c, bool make_valid) {
    OGRGeometryH a = ogr(s, make_valid), b = ogr(c, make_valid);
    OGRGeometryH r = op == CLIP_INTERSECTION ? OGR_G_Intersection(a, b) : OGR_G_Difference(a, b);
    // A failed overlay yields -1, which no real area can match, so the comparison fails instead of
    // passing as an empty result.
    double area = r ? OGR_G_Area(r) : -1;
    OGR_G_DestroyGeometry(r);
    OGR_G_DestroyGeometry(a);
    OGR_G_DestroyGeometry(b);
    return area;
}

double boost_area(int op, const Poly &s, const Poly &c) {
    auto conv = [](const Poly &p) {
        BPoly b;
        for (size_t r = 0; r < p.rings.size(); ++r) {
            // As in wkt(), ring 0 becomes the outer ring and each later one a new inner ring.
            auto &ring = r == 0 ? b.outer() : (b.inners().emplace_back(), b.inners().back());
            for (size_t i = 0; i < p.rings[r].size() / 2; ++i)
                ring.push_back(BPoint(p.rings[r][2 * i], p.rings[r][2 * i + 1]));
        }
        bg::correct(b);
        return b;
    };
    BPoly a = conv(s), b = conv(c);
    BMulti out;
    if (op == CLIP_INTERSECTION)
        bg::intersection(a, b, out);
    else
        bg::difference(a, b, out);
    return bg::area(out);
}

// Gives 2 * points vertices at equal angles, even ones on r_out and odd ones on r_in. With points
// = 5 that is 10 vertices, 36 degrees apart; phase is in radians.
Ring star(double cx, double cy, int points, double r_in, double r_out, double phase) {
    Ring r;
    for (int i = 0; i < 2 * points; ++i) {
        double ang = phase + M_PI * i / points, rad = (i % 2) ? r_in : r_out;
        r.push_back(cx + rad * std::cos(ang));
        r.push_back(cy + rad * std::sin(ang));
    }
    return r;
}

Ring rect(double x0, double y0, double x1, double y1) { return {x0, y0, x1, y0, x1, y1, x0, y1}; }

// The tolerance is relative above 1 and absolute below it: at the default, want = 15 allows 1.5e-8
// and want = 0 still allows 1e-9.
void expect_rel(double got, double want, const std::string &what, double rel = 1e-9) {
    EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

struct Case {
    const char *name;
    std::vector<Ring> subject, clip;
    double intersection, difference;
};

} // namespace

// Hand-worked cases, each with its exact areas.
TEST(PolygonClip, TableOfCases) {
    // In each row the two areas add up to the subject's even-odd area, a quick check for new rows.
    // For the triangle, of area 1, the clip keeps the right half (0.5) less the tip above y = 0.5
    // (0.125), so 0.375 remains inside and 0.625 outside.
    const std::vector<Case> cases = {
        {"overlapping squares", {rect(0, 0, 2, 2)}, {rect(1, 1, 3, 3)}, 1, 3},
        {"disjoint", {rect(0, 0, 1, 1)}, {rect(2, 2, 3, 3)}, 0, 1},
        {"shared edge, outside", {rect(0, 0, 1, 1)}, {rect(1, 0, 2, 1)}, 0, 1},
        {"shared part of an edge", {rect(0, 0, 2, 2)}, {rect(2, 1, 3, 3)}, 0, 4},
        {"shared vertex only", {rect(0, 0, 1, 1)}, {rect(1, 1, 2, 2)}, 0, 1},
        {"identical", {rect(0, 0, 1, 1)}, {rect(0, 0, 1, 1)}, 1, 0},
        {"clip inside, sharing an edge", {rect(0, 0, 2, 2)}, {rect(0, 0, 1, 2)}, 2, 2},
        {"clip strictly inside makes a hole", {rect(0, 0, 4, 4)}, {rect(1, 1, 2, 2)}, 1, 15},
        {"subject with a hole", {rect(0, 0, 4, 4), rect(1, 1, 3, 3)}, {rect(2, 0, 4, 4)}, 6, 6},
        {"clip fills the hole exactly", {rect(0, 0, 4, 4), rect(1, 1, 3, 3)}, {rect(1, 1, 3, 3)}, 0, 12},
        {"two subject contours", {rect(0, 0, 1, 1), rect(2, 0, 3, 1)}, {rect(0.5, 0, 2.5, 1)}, 1, 1},
        // A bow tie under even-odd: two triangles of area 1 each.
        {"self-intersecting subject", {{0, 0, 2, 2, 2, 0, 0, 2}}, {rect(0, 0, 2, 2)}, 2, 0},
        // A pentagram: the centre pentagon is outside under even-odd.
        {"triangle vertex on clip edge", {{0, 0, 2, 0, 1, 1}}, {rect(1, -1, 3, 0.5)}, 0.375, 0.625},
        {"overlapping contours cancel", {rect(0, 0, 2, 2), rect(1, 0, 2, 2)}, {rect(0, 0, 2, 2)}, 2, 0},
    };
    for (const Case &c : cases) {
        Poly s{c.subject, {}}, k{c.clip, {}};
        expect_rel(clip_area(CLIP_INTERSECTION, s, k), c.intersection, std::string(c.name) + " intersection");
        expect_rel(clip_area(CLIP_DIFFERENCE, s, k), c.difference, std::string(c.name) + " difference");
    }
}

// A difference whose clip lies inside gives one outer contour and one hole,
// the hole inside the outer one; pieces touching at a vertex come apart.
TEST(PolygonClip, HolesAndTouchingPieces) {
    Poly s{{rect(0, 0, 4, 4)}, {}}, c{{rect(1, 1, 2, 2)}, {}};
    Result r;
    clip_polygon_t sv = s.view(), cv = c.view();
    ASSERT_EQ(gpc_polygon_clip(CLIP_DIFFERENCE, &sv, &cv, &r.p), 1);
    ASSERT_EQ(r.p.ncontour, 2);
    int holes = r.p.contours[0].hole + r.p.contours[1].hole;
    EXPECT_EQ(holes, 1);
    // The order of the contours is not assumed; the flag picks the hole. Its x values should be 1
    // and 2, while the outer ring has 0 and 4 and would fail the bounds below.
    const clip_contour_t &hole = r.p.contours[0].hole ? r.p.contours[0] : r.p.contours[1];
    for (int i = 0; i < hole.npoint; ++i) {
        EXPECT_GT(hole.points[2 * i], 0.5);
        EXPECT_LT(hole.points[2 * i], 2.5);
    }

    // Two squares meeting at (1, 1), cut out of a big square sharing its corners.
    Poly two{{rect(0, 0, 1, 1), rect(1, 1, 2, 2)}, {}}, big{{rect(-1, -1, 3, 3)}, {}};
    Result u;
    clip_polygon_t tv = two.view(), bv = big.view();
    ASSERT_EQ(gpc_polygon_clip(CLIP_INTERSECTION, &tv, &bv, &u.p), 1);
    // Two contours of four points are required, not one eight-point contour passing through (1, 1)
    // twice.
    EXPECT_EQ(u.p.ncontour, 2);
    for (int i = 0; i < u.p.ncontour; ++i) {
        EXPECT_EQ(u.p.contours[i].npoint, 4);
        EXPECT_EQ(u.p.contours[i].hole, 0);
    }
}

TEST(PolygonClip, BadInput) {
    Poly s{{rect(0, 0, 1, 1)}, {}}, nan_poly{{{0, 0, NAN, 0, 1, 1}}, {}};
    clip_polygon_t sv = s.view(), nv = nan_poly.view(), empty{0, nullptr};
    Result r;
    // Return value 0 means refused. The unknown op, the NaN coordinate and the null subject are
    // each tried alone, with the other arguments valid.
    EXPECT_EQ(gpc_polygon_clip(7, &sv, &sv, &r.p), 0);
    EXPECT_EQ(r.p.ncontour, 0);
    EXPECT_EQ(gpc_polygon_clip(CLIP_INTERSECTION, &sv, &nv, &r.p), 0);
    EXPECT_EQ(gpc_polygon_clip(CLIP_INTERSECTION, nullptr, &sv, &r.p), 0);
    // An empty clip: intersection empty, difference the subject itself.
    ASSERT_EQ(gpc_polygon_clip(CLIP_INTERSECTION, &sv, &empty, &r.p), 1);
    EXPECT_EQ(r.p.ncontour, 0);
    ASSERT_EQ(gpc_polygon_clip(CLIP_DIFFERENCE, &sv, &empty, &r.p), 1);
    EXPECT_DOUBLE_EQ(result_area(r.p), 1.0);
    // The destructor of r releases once more at the end, so gpc_free_polygon must leave the struct
    // empty.
    gpc_free_polygon(&r.p);
    gpc_free_polygon(&r.p); // a second release is harmless
    gpc_free_polygon(nullptr);
}

TEST(PolygonClip, AddContourCopiesThePoints) {
    clip_polygon_t p{0, nullptr};
    double sq[8] = {0, 0, 2, 0, 2, 2, 0, 2};
    const clip_contour_t c{4, sq, 0};
    ASSERT_EQ(gpc_add_contour(&p, &c, 0), 1);
    sq[2] = 9; // copied, not referenced
    double in[6] = {0.5, 0.5, 1.5, 0.5, 1, 1.5};
    const clip_contour_t h{3, in, 0};
    // Both contours carry hole = 0 themselves; the flag stored in the polygon comes from the third
    // argument, as the checks on contours[1] confirm.
    ASSERT_EQ(gpc_add_contour(&p, &h, 1), 1);
    ASSERT_EQ(p.ncontour, 2);
    EXPECT_EQ(p.contours[0].points[2], 2);
    EXPECT_EQ(p.contours[0].hole, 0);
    EXPECT_EQ(p.contours[1].hole, 1);
    // The polygon is usable by the clipper: the square minus its hole.
    Result r;
    clip_polygon_t empty{0, nullptr};
    ASSERT_EQ(gpc_polygon_clip(CLIP_DIFFERENCE, &p, &empty, &r.p), 1);
    // The triangle has base 1 and height 1, hence 0.5. It winds the same way as the square, so it
    // is the even-odd rule that removes it.
    EXPECT_DOUBLE_EQ(result_area(r.p), 4.0 - 0.5);
    const clip_contour_t bad{-1, nullptr, 0};
    EXPECT_EQ(gpc_add_contour(&p, &bad, 0), 0);
    EXPECT_EQ(gpc_add_contour(nullptr, &c, 0), 0);
    // The refused calls must leave the contours already stored untouched.
    EXPECT_EQ(p.ncontour, 2);
    gpc_free_polygon(&p);
}

// Random pairs against GEOS (through OGR) and Boost.Geometry.
TEST(PolygonClip, AgreesWithOgrAndBoost) {
    std::mt19937 rng(40);
    std::uniform_real_distribution<double> off(-1.0, 1.0);
    std::uniform_int_distribution<int> count(3, 64);
    for (int trial = 0; trial < 60; ++trial) {
        // Each of the four kinds comes up 15 times in the 60 trials.
        Poly s, c;
        switch (trial % 4) {
        case 0: // random simple polygons
            s.rings = {random_radial(rng, 0, 0, count(rng), 0.2, 2.0)};
            c.rings = {random_radial(rng, off(rng), off(rng), count(rng), 0.2, 2.0)};
            break;
        case 1: // stars of up to 64 points
            // A count of 3 gives 3 tips and 64 gives 34, so these rings have 6 to 68 vertices.
            s.rings = {star(0, 0, count(rng) / 2 + 2, 0.5, 2.0, off(rng))};
            c.rings = {star(off(rng), off(rng), count(rng) / 2 + 2, 0.4, 1.8, off(rng))};
            break;
        case 2: // a subject with a hole
            // The second ring must lie inside the rectangle, because the WKT and Boost conversions
            // pass it on as a hole.
            s.rings = {rect(-2, -2, 2, 2), random_radial(rng, 0, 0, count(rng), 0.3, 1.2)};
            c.rings = {random_radial(rng, off(rng), off(rng), count(rng), 0.5, 2.0)};
            break;
        default: { // sharing edges and vertices: the clip reuses part of the subject's ring
            Ring a = random_radial(rng, 0, 0, count(rng) + 6, 0.5, 2.0);
            Ring b;
            // Dividing by 4 before doubling keeps the count even, so no x, y pair is split. With 9
            // vertices, 18 / 4 * 2 = 8 values; the extra 2 below make it 5 shared vertices, and
            // the centre is the sixth.
            size_t half = a.size() / 4 * 2; // half the points, as whole pairs
            b.insert(b.end(), a.begin(), a.begin() + half + 2);
            b.push_back(0.0); // a fan from the centre: simple, sharing half the ring
            b.push_back(0.0);
            s.rings = {a};
            c.rings = {b};
        }
        }
        for (int op : {CLIP_INTERSECTION, CLIP_DIFFERENCE}) {
            const double ours = clip_area(op, s, c);
            const std::string what = "trial " + std::to_string(trial) + " op " + std::to_string(op);
            expect_rel(ours, ogr_area(op, s, c, false), what + " vs OGR");
            // Boost.Geometry's own results wander by up to about 1e-7 here.
            expect_rel(ours, boost_area(op, s, c), what + " vs Boost", 1e-6);
        }
    }
}

// Self-intersecting clip polygons under even-odd, against OGR's MakeValid
// (which reads a self-intersecting ring the same way).
TEST(PolygonClip, SelfIntersectingClipAgreesWithMakeValid) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int trial = 0; trial < 20; ++trial) {
        Poly s{{random_radial(rng, 0, 0, 24, 0.5, 2.0)}, {}};
        Ring scribble;
        // Drawn on even trials too, where the pentagram is used instead, so the subjects do not
        // depend on which clip is chosen.
        for (int i = 0; i < 7; ++i) {
            scribble.push_back(u(rng));
            scribble.push_back(u(rng));
        }
        // A pentagram too: its centre is outside under even-odd.
        Poly c{{trial % 2 ? scribble : Ring{0, 1.5, 0.9, -1.2, -1.4, 0.5, 1.4, 0.5, -0.9, -1.2}}, {}};
        // GEOS overlays need valid input, so make_valid is on here. It is applied to the subject
        // as well, whose area it leaves alone because that ring is simple.
        for (int op : {CLIP_INTERSECTION, CLIP_DIFFERENCE})
            expect_rel(clip_area(op, s, c), ogr_area(op, s, c, true),
                       "trial " + std::to_string(trial) + " op " + std::to_string(op));
    }
}
