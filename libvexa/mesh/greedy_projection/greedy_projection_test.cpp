/*
 * Checks greedy projection triangulation on synthetic clouds: jittered planes, a sphere, a long
 * strip and inputs that must be refused. Most tests build a cloud, pass it to triangulate and
 * examine the index list it returns. Reconstruction thins and compacts the arrays it is given, so
 * the helper works on a copy, and the indices refer to that thinned copy rather than to the cloud
 * passed in. The last test drives the same path while the mesh heap is told to fail one allocation
 * at a time.
 */
#include "vexa/mesh.h"

#include "mesh/heap/mesh_heap.h"
#include "mesh/testing/mesh_topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

using namespace varelto::mesh;
using namespace varelto::mesh::test;

namespace {

struct Cloud {
    std::vector<double> points, normals;
    int count() const { return static_cast<int>(points.size() / 3); }
    void add(double x, double y, double z, double nx, double ny, double nz)
    {
        points.insert(points.end(), {x, y, z});
        normals.insert(normals.end(), {nx, ny, nz});
    }
};

// count is the number of indices in tri, three to a triangle, so tests divide it by 3. Only the
// first kept points of thinned belong to the result: its vectors retain their original length.
struct Result {
    int32_t count = 0;
    int32_t kept = 0;
    std::vector<int32_t> tri;
    Cloud thinned;
};

// Triangulates a copy of the cloud with the defaults for `cell`, changed by `tune`.
Result triangulate(const Cloud &cloud, double cell, const std::function<void(greedy_projection_t &)> &tune = {})
{
    greedy_projection_t ctx;
    // Init is expected to accept any cell used here, including the 0.0 of a later test: that one
    // must be turned down by the reconstruction.
    EXPECT_EQ(greedy_projection_init(&ctx, cell), 0);
    if (tune) tune(ctx);
    Result r;
    r.thinned = cloud;
    // xyz borrows the vectors of r.thinned, so compaction in place shows up in the result.
    XYZ xyz{r.thinned.points.data(), r.thinned.normals.data(), cloud.count()};
    r.count = greedy_projection_reconstruct(&ctx, &xyz);
    r.kept = ctx.kept_points;
    if (ctx.triangles) r.tri.assign(ctx.triangles, ctx.triangles + r.count);
    // The triangle array belongs to the caller and comes from malloc; after a refused cloud it is
    // null, which free ignores.
    std::free(ctx.triangles);
    return r;
}

// A jittered n x n grid of unit spacing in the plane z = 0, normals +z.
Cloud planar_grid(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    // Neighbours along an axis stay at least 1 - 2 * 0.2 = 0.6 apart, more than the 0.5 cell used
    // with these grids, so thinning merges none of them.
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    Cloud c;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) c.add(x + jitter(rng), y + jitter(rng), 0.0, 0.0, 0.0, 1.0);
    return c;
}

// n jittered points of the unit sphere with outward normals.
Cloud sphere(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    // Point i stays between i + 0.25 and i + 0.75 in its own band of height 2 / n, so z falls
    // strictly with i and no two points change places.
    std::uniform_real_distribution<double> jitter(-0.25, 0.25);
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    Cloud c;
    for (int i = 0; i < n; ++i) {
        const double z = std::clamp(1.0 - 2.0 * (i + 0.5 + jitter(rng)) / n, -1.0, 1.0);
        const double rho = std::sqrt(1.0 - z * z);
        const double phi = golden * i + jitter(rng) * 0.05;
        c.add(rho * std::cos(phi), rho * std::sin(phi), z, rho * std::cos(phi), rho * std::sin(phi), z);
    }
    return c;
}

const double *at(const Cloud &c, int32_t i) { return c.points.data() + 3 * i; }

double distance(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The largest angle of a triangle, in degrees.
double largest_angle(const double *a, const double *b, const double *c)
{
    const double ab = distance(a, b), bc = distance(b, c), ca = distance(c, a);
    auto angle = [](double opposite, double s1, double s2) {
        // Law of cosines: sides 3, 4 and opposite 5 give (9 + 16 - 25) / 24 = 0, or 90 degrees.
        // The clamp stops rounding on nearly flat triangles from taking acos out of its domain.
        return std::acos(std::clamp((s1 * s1 + s2 * s2 - opposite * opposite) / (2 * s1 * s2), -1.0, 1.0));
    };
    return std::max({angle(bc, ab, ca), angle(ca, ab, bc), angle(ab, bc, ca)}) * 180.0 / M_PI;
}

void tune_plane(greedy_projection_t &g)
{
    // Reaches diagonal neighbours even at full jitter: 1.4 on both axes is about 1.98.
    g.search_radius = 2.0;
    g.mu = 1.8;
}

}  // namespace

TEST(GreedyProjection, JitteredPlanarGrid)
{
    const Cloud cloud = planar_grid(100, 11);
    const Result r = triangulate(cloud, 0.5, tune_plane);
    ASSERT_EQ(r.kept, 10000);
    ASSERT_GT(r.count, 0);
    const int64_t triangles = r.count / 3;
    // Two triangles in every grid square would make 2 * 99 * 99 = 19602, or 1.96 a point; the
    // bound leaves room for a few holes.
    EXPECT_GE(static_cast<double>(triangles) / r.kept, 1.85);
    int64_t wide = 0, against = 0, longest_ok = 0;
    for (int64_t t = 0; t < r.count; t += 3) {
        const double *a = at(r.thinned, r.tri[t]), *b = at(r.thinned, r.tri[t + 1]), *c = at(r.thinned, r.tri[t + 2]);
        longest_ok += std::max({distance(a, b), distance(b, c), distance(c, a)}) <= 2.0;
        wide += largest_angle(a, b, c) > 120.0 + 1e-9;
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double *n = r.thinned.normals.data() + 3 * r.tri[t];
        // The points lie in z = 0, so the cross product has only this component. Its sign against
        // the normal gives the winding, and a triangle without area counts as against too.
        const double z = u[0] * w[1] - u[1] * w[0];
        against += z * n[2] <= 0.0;
    }
    EXPECT_EQ(longest_ok, triangles);
    EXPECT_LE(wide, triangles / 100);
    EXPECT_EQ(against, 0);
    const auto census = edge_census(r.tri.data(), r.count);
    EXPECT_EQ(census.more, 0);
}

TEST(GreedyProjection, WithoutConsistentOrderingTrianglesKeepTheirFormedOrder)
{
    const Cloud cloud = planar_grid(30, 5);
    const Result ordered = triangulate(cloud, 0.5, tune_plane);
    const Result formed = triangulate(cloud, 0.5, [](greedy_projection_t &g) {
        tune_plane(g);
        g.consistent_ordering = 0;
    });
    ASSERT_EQ(ordered.count, formed.count);
    ASSERT_GT(ordered.count, 0);
    int64_t flipped = 0;
    for (int64_t t = 0; t < ordered.count; t += 3) {
        const int32_t *o = ordered.tri.data() + t, *f = formed.tri.data() + t;
        ASSERT_EQ(o[0], f[0]);
        // The ordering may only exchange the last two vertices, which reverses the winding;
        // triangle sequence and first vertex must match.
        const bool same = o[1] == f[1] && o[2] == f[2], swapped = o[1] == f[2] && o[2] == f[1];
        ASSERT_TRUE(same || swapped) << t / 3;
        flipped += swapped;
    }
    // Formed order winds both ways; the ordering turned some of them.
    EXPECT_GT(flipped, 0);
}

TEST(GreedyProjection, JitteredUnitSphere)
{
    const Cloud cloud = sphere(20000, 3);
    const Result r = triangulate(cloud, 0.0125, [](greedy_projection_t &g) {
        g.search_radius = 0.075;
        g.mu = 2.5;
    });
    ASSERT_GT(r.kept, 19000);
    const int64_t triangles = r.count / 3;
    // A closed triangulated sphere has 2V - 4 triangles, close to 2 a point.
    EXPECT_GE(static_cast<double>(triangles) / r.kept, 1.9);
    const auto census = edge_census(r.tri.data(), r.count);
    EXPECT_LT(static_cast<double>(census.border) / census.edges, 0.02);
    EXPECT_EQ(census.more, 0);
}

TEST(GreedyProjection, LongStripKeepsEveryCell)
{
    // Cells 2048 apart in x share the low 32 bits of their Morton codes.
    Cloud cloud;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3000; ++x) cloud.add(x, y, 0.0, 0.0, 0.0, 1.0);
    const Result r = triangulate(cloud, 1.0, [](greedy_projection_t &g) {
        g.search_radius = 2.5;
        g.mu = 2.5;
    });
    // The strip is longer than 2048 cells, so x = 0 and x = 2048 collide in those low bits;
    // comparing keys by them alone would merge points and lower this count.
    EXPECT_EQ(r.kept, 9000);
    EXPECT_GT(r.count / 3, 2 * 2999 * 9 / 10);
}

TEST(GreedyProjection, ThinningKeepsTheFirstPointOfACellAndCompactsInPlace)
{
    Cloud cloud = planar_grid(4, 1);
    // A second point in the cell of point 1, and one in a cell of its own.
    cloud.add(cloud.points[3] + 1e-6, cloud.points[4] - 1e-6, 0.0, 0.0, 0.0, 1.0);
    cloud.add(10.0, 10.0, 0.0, 1.0, 0.0, 0.0);
    const Result r = triangulate(cloud, 0.5, tune_plane);
    // Of 16 + 2 points only the near duplicate, index 16, is dropped. The far point moves from
    // index 17 to 16, so its coordinates and normal start at 3 * 16 = 48.
    ASSERT_EQ(r.kept, 17);
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.thinned.points[3 * i + k], cloud.points[3 * i + k]);
    EXPECT_EQ(r.thinned.points[48], 10.0);
    EXPECT_EQ(r.thinned.normals[48], 1.0);
    EXPECT_EQ(r.thinned.normals[50], 0.0);
    for (int32_t v : r.tri) EXPECT_LT(v, 17);
}

TEST(GreedyProjection, NormalConsistencyDecidesOverAnOppositeNormal)
{
    Cloud cloud = planar_grid(7, 2);
    // Row 3, column 3 of the 7 x 7 grid: 3 * 7 + 3 = 24.
    const int flipped = 24;  // the middle of the grid
    cloud.normals[3 * flipped + 2] = -1.0;
    auto uses_flipped = [&](const Result &r) { return std::count(r.tri.begin(), r.tri.end(), flipped); };
    const Result lenient = triangulate(cloud, 0.5, tune_plane);
    const Result strict = triangulate(cloud, 0.5, [](greedy_projection_t &g) {
        tune_plane(g);
        g.normal_consistency = 1;
    });
    EXPECT_GT(uses_flipped(lenient), 0);
    EXPECT_EQ(uses_flipped(strict), 0);
    EXPECT_GT(strict.count, 0);
}

TEST(GreedyProjection, CloudsWithNothingToTriangulateGiveZero)
{
    greedy_projection_t ctx;
    greedy_projection_init(&ctx, 1.0);
    XYZ empty{nullptr, nullptr, 0};
    EXPECT_EQ(greedy_projection_reconstruct(&ctx, &empty), 0);
    EXPECT_EQ(ctx.triangles, nullptr);
    EXPECT_EQ(greedy_projection_reconstruct(&ctx, nullptr), 0);
    EXPECT_EQ(greedy_projection_reconstruct(nullptr, &empty), 0);
    XYZ negative{nullptr, nullptr, -3};
    EXPECT_EQ(greedy_projection_reconstruct(&ctx, &negative), 0);

    // Wider than 65536 cells on an axis: refused, the arrays untouched.
    Cloud wide = planar_grid(3, 4);
    wide.add(70000.0, 0.0, 0.0, 0.0, 0.0, 1.0);
    const Cloud before = wide;
    // The view aliases wide, so any write by the reconstruction would show in the comparison with
    // before.
    XYZ xyz{wide.points.data(), wide.normals.data(), wide.count()};
    EXPECT_EQ(greedy_projection_reconstruct(&ctx, &xyz), 0);
    EXPECT_EQ(wide.points, before.points);
    EXPECT_EQ(ctx.triangles, nullptr);

    // A non-finite coordinate or cell size is refused the same way.
    wide.points[5] = NAN;
    EXPECT_EQ(greedy_projection_reconstruct(&ctx, &xyz), 0);
    const Cloud two = planar_grid(2, 1);
    EXPECT_EQ(triangulate(two, 0.0, tune_plane).count, 0);
    // Two points cannot make a triangle.
    Cloud pair;
    pair.add(0, 0, 0, 0, 0, 1);
    pair.add(1, 0, 0, 0, 0, 1);
    EXPECT_EQ(triangulate(pair, 0.5, tune_plane).count, 0);
}

TEST(GreedyProjection, EveryAllocationFailureGivesZeroAndLeaksNothing)
{
    const Cloud cloud = planar_grid(8, 9);
    const Result reference = triangulate(cloud, 0.5, tune_plane);
    ASSERT_GT(reference.count, 0);
    bool succeeded = false;
    for (int n = 0; n < 10000 && !succeeded; ++n) {
        // The first n heap allocations succeed and the next fails. Once n reaches the number a
        // full run makes, nothing fails and the triangles must equal the reference; a failure that
        // was swallowed would show up as a differing list.
        fail_allocation_after(n);
        const Result r = triangulate(cloud, 0.5, tune_plane);
        // A run that succeeds leaves the countdown unspent, so it must be switched off before
        // later allocations on this thread.
        fail_allocation_after(-1);
        succeeded = r.count != 0;
        if (succeeded) {
            EXPECT_EQ(r.tri, reference.tri);
        }
    }
    EXPECT_TRUE(succeeded);
}
