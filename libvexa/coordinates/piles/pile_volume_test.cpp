// Stockpile volumes: the base choices against hand computations, dense
// points of tiles against tie points, the failure cases, the base surface
// for display, and a pile on block-small against the true DSM.

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinates/piles/pile_geometry.h"
#include "coordinates/testing/pile_scene.h"
#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "test_support.h"
#include "vexa/coordinates.h"

namespace {

using namespace varelto::test;
using varelto::piles::Plane;
using varelto::piles::Sample;

constexpr double kCone = M_PI * 100.0 * 5.0 / 3.0;  // r 10, h 5: 523.599

// Heights of a cone of radius 10 and height `h` about the origin (negative h: a pit).
struct Cone {
    double h;
    double operator()(double x, double y) const { return std::max(0.0, 1.0 - std::hypot(x, y) / 10.0) * h; }
};

// Surface samples on a square grid of spacing `step` over [-half, half]^2.
template <typename Height>
std::vector<Xyz> grid_samples(double half, double step, Height z)
{
    std::vector<Xyz> out;
    const int n = static_cast<int>(std::lround(2 * half / step));
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) {
            // A small jitter keeps Triangle away from exactly cocircular points.
            const double x = -half + i * step + 1e-3 * ((i * 7 + j * 3) % 5);
            const double y = -half + j * step + 1e-3 * ((i * 3 + j * 5) % 7);
            out.push_back({x, y, z(x, y)});
        }
    return out;
}

// A context with tie points on the surface.
void add_tie_points(vexa_t *ctx, const std::vector<Xyz> &points)
{
    for (const Xyz &p : points) add_tie_point(ctx, p);
}

bool dense_points_released(vexa_t *ctx)
{
    for (int t = 0; t < ctx->ntile; ++t)
        if (ctx->tile[t].ndpt != 0 || ctx->tile[t].dpt) return false;
    return true;
}

// Extra vertices and triangles of a computed pile stay consistent.
void expect_mesh_consistent(const geo_t &g)
{
    for (int k = 0; k < 3 * g.ntri; ++k) {
        ASSERT_GE(g.tris[k], 0);
        ASSERT_LT(g.tris[k], g.nex);
    }
}

TEST(PileVolume, DenseConeOnFlatGroundWithTheFittedPlane)
{
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    lay_grid(ctx, 4, 4, 1, 10.0, -20.0, -20.0, -5.0);
    ASSERT_TRUE(store_dense_points(ctx, grid_samples(14.0, 0.25, Cone{5.0})));
    const int id = add_pile(ctx, circle(0, 0, 12.0, 24, [](double, double) { return 0.0; }), 1);
    // An unused pile parameter goes in with twelve decimals and comes back
    // from the computation with six.
    vexa_get_pile(ctx, id)->pparam8 = 1.0 / 3;
    ASSERT_EQ(vexa_save_remove_pile(ctx, id), 1);
    ASSERT_EQ(vexa_save_insert_pile(ctx, id), 1);
    const std::string geo_file = pr.dat_path(VEXA_DAT_GEO);
    EXPECT_EQ(query_double(pr.data_file(geo_file).get(), "select param8 from wpile_param"), 0.333333333333);

    // Not while a job holds the context; nothing changes.
    geo_t *g = vexa_get_pile(ctx, id);
    g->length = -1.0;
    ctx->thread = reinterpret_cast<thread_t *>(&pr);
    EXPECT_EQ(vexa_cal_pile(ctx, id), 0);
    ctx->thread = nullptr;
    EXPECT_EQ(g->length, -1.0);

    ASSERT_EQ(vexa_cal_pile(ctx, id), 1);
    EXPECT_EQ(ctx->thread, nullptr);
    {
        auto db = pr.data_file(geo_file);
        EXPECT_EQ(query_double(db.get(), "select param8 from wpile_param"), 0.333333);
        EXPECT_EQ(query_int(db.get(), "select count(*) from wpile_exs"), g->nex);
        EXPECT_EQ(query_int(db.get(), "select count(*) from wpile_tris"), g->ntri);
        EXPECT_NEAR(query_double(db.get(), "select exca from wpile_param"), g->exca, 1e-6);
    }
    EXPECT_NEAR(g->exca, kCone, 0.01 * kCone);
    EXPECT_NEAR(g->fill, 0.0, 1e-6);
    EXPECT_DOUBLE_EQ(g->volume, g->exca - g->fill);
    EXPECT_NEAR(g->area, 0.5 * 24 * 144.0 * std::sin(M_PI / 12), 1e-6);  // the 24-gon
    EXPECT_NEAR(g->length, 24 * 2 * 12.0 * std::sin(M_PI / 24), 1e-9);
    EXPECT_NEAR(std::fabs(g->param3), 1.0, 1e-12);
    EXPECT_GT(g->nex, 24 + 1000);  // boundary, then the thinned interior samples
    EXPECT_EQ(g->exs[0], 12.0);  // the first boundary point comes first
    expect_mesh_consistent(*g);
    EXPECT_TRUE(dense_points_released(ctx));

    // The tie points are not used while there are tiles.
    add_tie_point(ctx, {0.0, 0.0, 50.0});
    ASSERT_EQ(vexa_cal_pile(ctx, id), 1);
    EXPECT_NEAR(g->exca, kCone, 0.01 * kCone);
}

struct BaseCase {
    const char *name;
    int type;
    double p[7];
    // The surface of tie points and the boundary heights.
    double (*surface)(double, double);
    double exca, fill, tolerance;
};

double pit(double x, double y) { return Cone{-5.0}(x, y); }
double heap(double x, double y) { return Cone{5.0}(x, y); }
double sloped(double, double y) { return 0.1 * y + 2.0; }

TEST(PileVolume, BaseChoicesAgainstHandComputations)
{
    // The 24-gon of radius 12 holds 447.23 m2; with z = 2.5 through the heap
    // the part above is the cone of radius 5 (65.45 m3), and the fill is the
    // rest of the slab: 447.23 * 2.5 - (523.60 - 65.45). Triangles that cross
    // the base are not split, which adds a little to both.
    const double slab = 0.5 * 24 * 144.0 * std::sin(M_PI / 12) * 2.5;
    const BaseCase cases[] = {
        {"pit, base at the rim", 0, {0.0}, pit, 0.0, kCone, 0.01 * kCone},
        {"heap, base halfway up", 0, {2.5}, heap, kCone / 8, slab - kCone * 7 / 8, 1.0},
        // A surface 2 m above a base rising 10 % northwards: 400 m2 x 2 m.
        {"sloped base", 3, {0, 0, 0, 10, 0, 0, 10}, sloped, 800.0, 0.0, 1e-6},
        {"no base", 4, {0.0}, heap, 0.0, 0.0, 0.0},
    };
    for (const BaseCase &c : cases) {
        SCOPED_TRACE(c.name);
        Project pr(1, 0);
        Context &ctx = pr.ctx;
        add_tie_points(ctx.get(), grid_samples(13.0, 0.5, c.surface));
        std::vector<Xyz> ring = c.type == 3 ? std::vector<Xyz>{{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}}
                                            : circle(0, 0, 12.0, 24, c.surface);
        for (Xyz &p : ring) p[2] = c.surface(p[0], p[1]);
        const int id = add_pile(ctx.get(), ring, c.type);
        geo_t *g = vexa_get_pile(ctx.get(), id);
        double *pp[7] = {&g->pparam1, &g->pparam2, &g->pparam3, &g->pparam4, &g->pparam5, &g->pparam6, &g->pparam7};
        for (int k = 0; k < 7; ++k) *pp[k] = c.p[k];
        ASSERT_EQ(vexa_cal_pile(ctx.get(), id), 1);
        EXPECT_NEAR(g->exca, c.exca, c.tolerance);
        EXPECT_NEAR(g->fill, c.fill, c.tolerance);
        EXPECT_DOUBLE_EQ(g->volume, g->exca - g->fill);
        if (c.type == 4) {
            EXPECT_EQ(g->nex, 0);
            EXPECT_EQ(g->ntri, 0);
            EXPECT_EQ(g->area, 0.0);
        }
        expect_mesh_consistent(*g);
    }
}

// Type 2 on a four-point boundary: each boundary triangle is its own base.
// The kite A B C D splits along its short diagonal B D; one tie point lies
// 1 m (vertically) above each half, so each half holds its horizontal area
// (10 m2) times 1 m over 3.
TEST(PileVolume, TriangulatedBoundaryBasesEachTriangleOnItsOwnPlane)
{
    Project pr(1, 0);
    Context &ctx = pr.ctx;
    const std::vector<Xyz> kite{{0, 0, 0}, {5, -2, 0}, {10, 0, 2}, {5, 2, 0}};
    add_tie_point(ctx.get(), {10.0 / 3, 0.0, 1.0});
    add_tie_point(ctx.get(), {20.0 / 3, 0.0, 2.0 / 3 + 1.0});
    add_tie_point(ctx.get(), {30.0, 0.0, 9.0});  // outside
    const int id = add_pile(ctx.get(), kite, 2);
    ASSERT_EQ(vexa_cal_pile(ctx.get(), id), 1);
    const geo_t *g = vexa_get_pile(ctx.get(), id);
    EXPECT_NEAR(g->exca, 20.0 / 3, 1e-9);
    EXPECT_NEAR(g->fill, 0.0, 1e-12);
    EXPECT_EQ(g->nex, 8);  // the three corners and one sample, per half
    EXPECT_EQ(g->ntri, 6);
    expect_mesh_consistent(*g);
}

TEST(PileVolume, FewerThanThreeBoundaryPointsClearEveryResult)
{
    Project pr(1, 0);
    Context &ctx = pr.ctx;
    // The third id names no ground point: two points remain.
    const int ids[3] = {add_ground_point(ctx.get(), {0, 0, 0}), add_ground_point(ctx.get(), {3, 4, 0}), 999};
    const int id = vexa_insert_pile(ctx.get(), 3, ids);
    geo_t *g = vexa_get_pile(ctx.get(), id);
    g->type = 1;
    g->fill = g->exca = g->volume = 7.0;
    ASSERT_EQ(vexa_save_insert_pile(ctx.get(), id), 1);
    g->nex = 1;
    g->ntri = 1;
    EXPECT_EQ(pile_cal_volume(ctx.get(), g), 0);
    EXPECT_EQ(g->fill, 7.0);  // untouched by the volume step itself
    ASSERT_EQ(vexa_cal_pile(ctx.get(), id), 1);
    EXPECT_EQ(g->fill, 0.0);
    EXPECT_EQ(g->exca, 0.0);
    EXPECT_EQ(g->volume, 0.0);
    EXPECT_EQ(g->nex, 0);
    EXPECT_EQ(g->ntri, 0);
    EXPECT_GT(g->length, 0.0);
    auto db = pr.data_file(pr.dat_path(VEXA_DAT_GEO));
    EXPECT_EQ(query_double(db.get(), "select fill + exca from wpile_param"), 0.0);
    EXPECT_EQ(query_int(db.get(), "select nex + ntri from wpile"), 0);
    EXPECT_EQ(vexa_cal_pile(ctx.get(), id + 1), 0);
}

TEST(PileVolume, BaseSurfaceForDisplay)
{
    Context ctx;
    const std::vector<Xyz> square{{0, 0, 1}, {10, 0, 2}, {10, 10, 3}, {0, 10, 2}};
    struct {
        int type;
        double z0;  // pile parameter 1
        double at_origin;
    } cases[] = {{0, 4.5, 4.5}, {4, 4.5, 0.0}, {3, 0.0, 0.0} /* no sloped plane: z = 0 */};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const int id = add_pile(ctx.get(), square, c.type);
        geo_t *g = vexa_get_pile(ctx.get(), id);
        g->pparam1 = c.z0;
        double *tris = nullptr;
        const int n = pile_get_base_plane(ctx.get(), g, &tris);
        ASSERT_EQ(n, 2);
        double area = 0.0;
        for (int t = 0; t < n; ++t) {
            const double *q = tris + 9 * t;
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[3 * k + 2], c.at_origin, 1e-9);
            area += 0.5 * std::fabs((q[3] - q[0]) * (q[7] - q[1]) - (q[6] - q[0]) * (q[4] - q[1]));
        }
        EXPECT_NEAR(area, 100.0, 1e-9);
        safe_free(tris);
    }
    // Type 2 shows the boundary's own triangles.
    const int id = add_pile(ctx.get(), square, 2);
    geo_t *g = vexa_get_pile(ctx.get(), id);
    ASSERT_EQ(plane_init_points(ctx.get(), g), 1);
    double *tris = nullptr;
    ASSERT_EQ(pile_get_base_plane(ctx.get(), g, &tris), 2);
    for (int k = 0; k < 6; ++k) {
        bool corner = false;
        for (const Xyz &p : square)
            corner = corner || (tris[3 * k] == p[0] && tris[3 * k + 1] == p[1] && tris[3 * k + 2] == p[2]);
        EXPECT_TRUE(corner) << k;
    }
    safe_free(tris);
    // Fewer than three points.
    const int two = add_pile(ctx.get(), {{0, 0, 0}, {1, 1, 1}}, 0);
    tris = reinterpret_cast<double *>(&ctx);
    EXPECT_EQ(pile_get_base_plane(ctx.get(), vexa_get_pile(ctx.get(), two), &tris), 0);
    EXPECT_EQ(tris, nullptr);
}

TEST(PileGeometry, ThinningKeepsTheMedianSampleOfEachCell)
{
    using varelto::piles::thin_samples;
    auto at = [](double u, double v, double h) { return Sample{u, v, h, u, v, h}; };
    // Four samples at the corners of a 1 x 1 box: cells of 0.5, each corner
    // in a cell of its own.
    const std::vector<Sample> spread{at(0, 0, 1), at(1, 0, 2), at(0, 1, 3), at(1, 1, 4)};
    EXPECT_EQ(thin_samples(spread).size(), 4u);

    // Seven samples in a 1 x 1 box (cells of 0.378): the five round
    // (0.5, 0.5) share a cell, where the median height wins and, among equal
    // heights, the sample added last.
    std::vector<Sample> cluster{at(0, 0, 9), at(1, 1, 9), at(0.5, 0.5, 5), at(0.45, 0.5, 1),
                                at(0.5, 0.55, 7), at(0.55, 0.5, 3), at(0.52, 0.52, 5)};
    const std::vector<Sample> kept = thin_samples(cluster);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].h, 9.0);
    EXPECT_EQ(kept[1].h, 9.0);
    EXPECT_EQ(kept[2].u, 0.52);  // heights 1 3 5 5 7: median 5, the later of the two
    // An even count keeps the upper median: heights 1 3 5 7 keep 5.
    cluster.pop_back();
    const std::vector<Sample> even = thin_samples(cluster);
    ASSERT_EQ(even.size(), 3u);
    EXPECT_EQ(even[2].h, 5.0);

    // Samples on one line (no area) or a single one are all kept.
    EXPECT_EQ(thin_samples({at(0, 0, 1), at(1, 0, 2), at(2, 0, 3)}).size(), 3u);
    EXPECT_EQ(thin_samples({at(4, 4, 1)}).size(), 1u);
    EXPECT_TRUE(thin_samples({}).empty());
}

// The cell index of a ring answers as the ring test does: points anywhere
// in the box of a concave star, on its edges and at its vertices.
TEST(PileGeometry, IndexedRingAgreesWithTheRingTest)
{
    varelto::piles::Ring ring;
    std::vector<double> us, vs;
    for (int i = 0; i < 14; ++i) {
        const double r = i % 2 ? 3.0 : 10.0, a = 2 * M_PI * i / 14;
        ring.add(1000.0 + r * std::cos(a), -500.0 + r * std::sin(a));
        us.push_back(1000.0 + r * std::cos(a));
        vs.push_back(-500.0 + r * std::sin(a));
    }
    std::vector<std::array<double, 2>> probes;
    for (int i = 0; i < 14; ++i) {
        const int j = (i + 1) % 14;
        probes.push_back({us[i], vs[i]});
        for (double t : {0.25, 0.5}) probes.push_back({us[i] + t * (us[j] - us[i]), vs[i] + t * (vs[j] - vs[i])});
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> du(ring.u0, ring.u1), dv(ring.v0, ring.v1);
    for (int k = 0; k < 20000; ++k) probes.push_back({du(rng), dv(rng)});
    ring.index();
    int inside = 0;
    for (const auto &p : probes) {
        const bool expected = point_in_ring(p[0], p[1], 14, us.data(), vs.data()) == 1;
        ASSERT_EQ(ring.inside(p[0], p[1]), expected) << p[0] << " " << p[1];
        inside += expected;
    }
    EXPECT_GT(inside, 3000);
}

TEST(PileGeometry, SlopedPlaneThroughTwoBasePoints)
{
    using varelto::piles::sloped_plane;
    Plane p;
    // East-west base line, 10 %: z = 0.1 y (rising to the north).
    const double b1[3] = {0, 0, 0}, b2[3] = {10, 0, 0};
    ASSERT_TRUE(sloped_plane(b1, b2, 10.0, p));
    EXPECT_NEAR(-p.b / p.c, 0.1, 1e-12);
    EXPECT_NEAR(p.a, 0.0, 1e-12);
    EXPECT_NEAR(p.d, 0.0, 1e-12);
    // North-south line through (5, 5, 1) and (5, 15, 2): the plane holds both
    // and falls 20 % across it (westwards here), as the root choice gives.
    const double c1[3] = {5, 5, 1}, c2[3] = {5, 15, 2};
    ASSERT_TRUE(sloped_plane(c1, c2, 20.0, p));
    for (const double *q : {c1, c2}) EXPECT_NEAR(p.a * q[0] + p.b * q[1] + p.c * q[2] + p.d, 0.0, 1e-12);
    // The direction within the plane across the line rises at 20 %.
    const double D[3] = {0, 10 / std::sqrt(101.0), 1 / std::sqrt(101.0)};
    const double across_z = p.a * D[1] - p.b * D[0];  // z of n x D
    EXPECT_NEAR(std::fabs(across_z), std::sin(std::atan(0.2)), 1e-12);
    // No plane: equal points, a vertical line, a slope the line cannot carry.
    const double up[3] = {0, 0, 10}, steep[3] = {0.1, 0, 10};
    EXPECT_FALSE(sloped_plane(b1, b1, 10.0, p));
    EXPECT_FALSE(sloped_plane(b1, up, 10.0, p));
    EXPECT_FALSE(sloped_plane(b1, steep, 100.0, p));
}

// A pile about 40 m across in open ground on block-small, its boundary on
// the true DSM, measured with the true surface points inside as tie points
// and as dense points of a tile grid, against the DSM integrated cell by cell.
TEST(PileVolume, BlockSmallAgainstTheTrueDsm)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = shared_data_dir() / "block-small";
    const varelto::truth::Block *block = small_block();
    ASSERT_NE(block, nullptr);
    varelto::truth::Raster dsm, dem;
    std::string error;
    ASSERT_TRUE(varelto::truth::read_raster(dir / "dsm.tif", dsm, error)) << error;
    ASSERT_TRUE(varelto::truth::read_raster(dir / "dem.tif", dem, error)) << error;

    const double cx = 319961.0, cy = 5163375.0, r = 20.0;
    const auto ring = circle(cx, cy, r, 32, [&](double x, double y) { return raster_height(dsm, x, y); });
    // Open ground: no building or crown within 1 m of the boundary.
    int compared = 0;
    for (size_t i = 0; i < dsm.values.size(); ++i) {
        const double x = dsm.geotransform[0] + (i % dsm.width + 0.5) * dsm.geotransform[1];
        const double y = dsm.geotransform[3] + (i / dsm.width + 0.5) * dsm.geotransform[5];
        if (std::hypot(x - cx, y - cy) > r + 1.0) continue;
        ASSERT_EQ(dsm.values[i], dem.values[i]) << x << " " << y;
        ++compared;
    }
    ASSERT_GT(compared, 30000);
    std::vector<Xyz> inside;
    for (const auto &p : block->points)
        if (std::hypot(p.x - cx, p.y - cy) < r + 2.0) inside.push_back({p.x, p.y, p.z});
    ASSERT_GT(inside.size(), 1000u);

    double mean = 0.0;
    for (const Xyz &p : ring) mean += p[2] / ring.size();

    for (int dense = 0; dense < 2; ++dense) {
        Project pr(1, 0);
        ASSERT_TRUE(pr.ok);
        vexa_t *ctx = pr.ctx.get();
        if (dense) {
            lay_grid(ctx, 5, 5, 2, 50.0, cx - 125.0, cy - 125.0, 700.0);
            ASSERT_TRUE(store_dense_points(ctx, inside));
        } else {
            for (const Xyz &p : inside) add_tie_point(ctx, p);
        }
        for (int type : {0, 1}) {
            SCOPED_TRACE(std::string(dense ? "dense points" : "tie points") + ", type " + std::to_string(type));
            const int id = add_pile(ctx, ring, type);
            geo_t *g = vexa_get_pile(ctx, id);
            g->pparam1 = mean;
            ASSERT_EQ(vexa_cal_pile(ctx, id), 1);
            const double horizontal[4] = {0, 0, 1, -mean};
            const double fitted[4] = {g->param1, g->param2, g->param3, g->param4};
            const RasterVolume ref = integrate_raster(dsm, ring, type == 0 ? horizontal : fitted);
            EXPECT_NEAR(g->exca, ref.exca, 0.02 * ref.exca);
            EXPECT_NEAR(g->fill, ref.fill, 0.02 * ref.fill);
            EXPECT_GT(g->exca + g->fill, 10.0);  // a pile worth measuring
        }
    }
}

}  // namespace
