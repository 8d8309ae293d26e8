// Profiles on copies of the block-small chain's projects: the DSM samples of
// the ortho step's DSM against its GeoTIFF (vexa_export_dsm_tiff) read
// through GDAL, and the dense corridor and station medians of the dense
// step's cloud against a brute-force selection over every stored point,
// with the agreement of both with block-small's true DSM on open ground.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "testing/ortho_step_project.h"
#include "testing/profile_judge.h"
#include "testing/truth_terrain.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/densestore.h"

namespace varelto::dem {
namespace {

namespace chain = varelto::test::chain;
using vexa_profile::Product;
using vexa_profile::Sample;
using varelto::dem::test::line_product;

// Generates a profile from the stored DSM and compares each sample with the same position in the
// exported GeoTIFF, in height and in whether there is a height at all.
TEST(ProfileChain, DsmSamplesAreTheExportedGeoTiffsBilinear)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    test::OrthoStepProject p;
    ASSERT_TRUE(p.ok) << p.error;
    vexa_t *ctx = p.ctx.get();
    dsm_t dsm{};
    const std::string tif = p.export_dsm(dsm);
    ASSERT_FALSE(tif.empty()) << "no DSM in the map frame, or its GeoTIFF failed";
    truth::Raster raster;
    std::string error;
    ASSERT_TRUE(truth::read_raster(tif, raster, error)) << error;
    // Four vertices across the DSM, the last beyond its edge.
    const double gx = raster.geotransform[0], gy = raster.geotransform[3];
    // Four vertices across the cells that hold heights, the last beyond
    // them.
    int c0 = raster.width, c1 = -1, r0 = raster.height, r1 = -1;
    // Finds the bounding columns and rows of the cells with heights. The start values are
    // inverted, so a raster without any leaves c1 below c0 and the assertion after the loop stops
    // the test.
    for (int r = 0; r < raster.height; ++r)
        for (int c = 0; c < raster.width; ++c)
            if (raster.values[size_t(c) + size_t(r) * raster.width] > DEM_NO_DATA)
                c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
    ASSERT_GE(c1, c0);
    const double cell = raster.geotransform[1];
    // x0 is the west edge of the first filled column and y1 the north edge of the first filled
    // row; rows run southwards, so the vertices below subtract from y1.
    const double x0 = gx + c0 * cell, y1 = gy - r0 * cell, w = (c1 - c0) * cell, h = (r1 - r0) * cell;
    // The last vertex lies 5 m west of the filled cells, so the transect is certain to leave them
    // and produce samples without height.
    Product q = line_product({{x0 + 0.1 * w, y1 - 0.15 * h, 0},
                          {x0 + 0.9 * w, y1 - 0.8 * h, 0},
                          {x0 + 0.6 * w, y1 - 0.1 * h, 0},
                          {x0 - 5, y1 - 0.7 * h, 0}},
                         0.05, 1, 0, 2);
    ASSERT_TRUE(vexa_profile::Generate(ctx, &dsm, q, {}, error)) << error;
    const test::ProfileDsmAgreement a = test::compare_with_raster(q.samples, raster);
    std::printf("ortho step's DSM: %d valid, %d invalid samples, max |dz| %.3g m\n", a.valid, a.invalid, a.max_dz);
    // Validity has to agree sample by sample. The two counts further down keep the comparison from
    // passing on a profile that is nearly empty or that never leaves the DSM.
    EXPECT_EQ(a.validity_differs, 0);
    EXPECT_LT(a.max_dz, 1e-3);
    EXPECT_GT(a.valid, 1000);
    EXPECT_GT(a.invalid, 0);
    vexa_free_dsm(&dsm);
}

struct DensePoint {
    double x, y, z;
};

// The corridor as the test selects it: for every point the segment (among
// those it projects onto) whose line is nearest to the offset line, kept
// within width / 2; station = the segment's start + along.
std::vector<Sample> brute_force_corridor(const std::vector<DensePoint> &points, const Product &p)
{
    std::vector<Sample> out;
    for (const DensePoint &q : points) {
        // A best of -1 means that no segment has accepted the point yet; real distances are never
        // negative.
        double start = 0, best = -1, station = 0, lateral = 0;
        for (size_t i = 0; i + 1 < p.vertices.size(); ++i) {
            const auto &a = p.vertices[i], &b = p.vertices[i + 1];
            const double len = std::hypot(b.x - a.x, b.y - a.y), ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
            const double along = (q.x - a.x) * ux + (q.y - a.y) * uy;
            const double lat = ux * (q.y - a.y) - uy * (q.x - a.x);
            // The strict comparison keeps the first segment on a tie, the same choice
            // corridor_sample makes.
            if (along >= 0 && along <= len && (best < 0 || std::fabs(lat - p.offset) < best)) {
                best = std::fabs(lat - p.offset);
                station = start + along;
                lateral = lat;
            }
            // Advances for every segment, whether or not the point projects onto it: after
            // segments of 10 m and 5 m, a point 2 m along the third has station 17.
            start += len;
        }
        if (best < 0 || best > p.width / 2) continue;
        Sample s;
        s.station = station;
        s.x = q.x, s.y = q.y, s.z = q.z;
        s.lateral = lateral;
        s.valid = true;
        out.push_back(s);
    }
    return out;
}

// Sorted positions let two selections be compared regardless of order, with repeated points still
// counted.
std::vector<std::array<double, 3>> coordinates(const std::vector<Sample> &s)
{
    std::vector<std::array<double, 3>> out;
    for (const Sample &p : s) out.push_back({p.x, p.y, p.z});
    std::sort(out.begin(), out.end());
    return out;
}

// Runs Generate on the dense cloud for several corridors while the caller holds a tile and a
// connection open. Points, stations, laterals and medians must match the independent selection,
// and the caller's state must come through unchanged.
TEST(ProfileChain, DenseCorridorIsABruteForceSelectionOfTheStoredPoints)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir scratch;
    ASSERT_TRUE(chain::copy_step(chain::kDense, scratch.path() / "p"));
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    const std::string project = (scratch.path() / "p" / "local.qva").string();
    ASSERT_GT(vexa_import(ctx, project.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_tile(ctx), 1);
    ASSERT_GT(ctx->ntile, 0);
    // Every stored point, read through the caller's own connection, which
    // stays open during the runs.
    ASSERT_EQ(vexa_begin_import_dpt(ctx), 1);
    // Remembered so that the end of the test can check that the runs neither closed nor replaced
    // this connection.
    sqlite3 *const dense_db = ctx->dat_db[VEXA_DAT_DENSE];
    std::vector<DensePoint> points;
    double minx = 1e300, miny = 1e300, maxx = -1e300, maxy = -1e300;
    for (int t = 0; t < ctx->ntile; ++t) {
        ASSERT_EQ(vexa_import_dpt(ctx, t), 1);
        const tile_t &tile = ctx->tile[t];
        for (int i = 0; i < tile.ndpt && tile.dpt; ++i) {
            const dpoint_t &d = tile.dpt[i];
            // A NaN or infinite coordinate would spoil the extents and the comparisons, so such
            // points do not enter the expected selection.
            if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z)) continue;
            points.push_back({d.x, d.y, d.z});
            minx = std::min(minx, d.x), maxx = std::max(maxx, d.x);
            miny = std::min(miny, d.y), maxy = std::max(maxy, d.y);
        }
        if (t > 0) vexa_free_dpt(ctx, t);  // the caller keeps tile 0
    }
    ASSERT_GT(points.size(), 10000u);
    // The address as well as the count is kept: a tile freed and read again could have the same
    // count at another place.
    const dpoint_t *held = ctx->tile[0].dpt;
    const int held_count = ctx->tile[0].ndpt;
    const double w = maxx - minx, h = maxy - miny;
    std::printf("%zu dense points over x %.2f..%.2f, y %.2f..%.2f\n", points.size(), minx, maxx, miny, maxy);

    test::TruthTerrain truth;
    ASSERT_TRUE(truth.load(varelto::test::shared_data_dir() / "block-small"));
    truth::Origin origin;
    std::string error;
    ASSERT_TRUE(truth::read_origin(varelto::test::shared_data_dir() / "block-small", origin, error)) << error;
    // The project's frame: E, N themselves or the local frame.
    const bool local = std::fabs(minx) < 1e4;
    // Shifts from the project's frame to that of the truth rasters. They are zero when the points
    // already carry E and N; otherwise the origin is added back, heights included.
    const double dE = local ? origin.E0 : 0, dN = local ? origin.N0 : 0, dh = local ? origin.h0 : 0;
    std::vector<double> station_dz, point_dz;
    // Appends the height error of a sample against the true surface. Samples outside the raster,
    // off open ground or without a surface height are skipped, since they say nothing about
    // accuracy.
    auto open_ground_dz = [&](const Sample &s, std::vector<double> &out) {
        const int64_t px = truth.pixel(s.x + dE, s.y + dN);
        double surface = 0;
        if (px < 0 || !truth.open_ground[static_cast<size_t>(px)] ||
            !truth::raster_height(truth.dsm, s.x + dE, s.y + dN, surface))
            return;
        out.push_back(s.z + dh - surface);
    };

    // All fractions lie between 0.1 and 0.9, which keeps the vertices inside the cloud's bounding
    // box.
    const std::vector<vexa_profile::Vertex> v = {{minx + 0.1 * w, miny + 0.2 * h, 0},
                                                 {minx + 0.9 * w, miny + 0.3 * h, 0},
                                                 {minx + 0.5 * w, miny + 0.9 * h, 0},
                                                 {minx + 0.15 * w, miny + 0.6 * h, 0}};
    // Covers narrow and wide corridors, centred and shifted. Offset 2 with width 1 keeps laterals
    // from 1.5 to 2.5; offset 0 with width 5 keeps -2.5 to 2.5.
    for (const auto &[offset, width] : {std::pair{0.0, 1.0}, {2.0, 1.0}, {0.0, 5.0}, {2.0, 5.0}}) {
        Product p = line_product(v, 0.5, width, offset, 1);
        int last = -1;
        bool monotone = true;
        // The callback's comma expression first checks that progress has not gone back, then
        // stores the value, and finally returns true so that the run goes on.
        ASSERT_TRUE(vexa_profile::Generate(
            ctx, nullptr, p, [&](int pc) { return monotone = monotone && pc >= last, last = pc, true; }, error))
            << error;
        EXPECT_TRUE(monotone);
        EXPECT_EQ(last, 100);
        std::vector<Sample> corridor, medians;
        // Generate returns both kinds in one list; source 0 goes to the corridor and the rest to
        // the medians, each keeping its order.
        for (const Sample &s : p.samples) (s.source == 0 ? corridor : medians).push_back(s);
        std::vector<Sample> want = brute_force_corridor(points, p);
        // Has to stop the test on a mismatch, because the loop below indexes both lists by the
        // same i.
        ASSERT_EQ(corridor.size(), want.size()) << "offset " << offset << " width " << width;
        // Exact equality is intended: the coordinates are passed through and not recomputed.
        EXPECT_EQ(coordinates(corridor), coordinates(want));
        // Station and lateral of each point, matched by its coordinates.
        auto key = [](const Sample &a, const Sample &b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); };
        std::vector<Sample> ours = corridor;
        // Sorting both lists by position pairs each point with itself. Points with identical
        // coordinates also share station and lateral, so their order among themselves does not
        // matter.
        std::sort(ours.begin(), ours.end(), key);
        std::sort(want.begin(), want.end(), key);
        double worst = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            worst = std::max({worst, std::fabs(ours[i].station - want[i].station),
                              std::fabs(ours[i].lateral - want[i].lateral)});
        // Unlike the coordinates, station and lateral are computed on both sides, so a rounding
        // difference is allowed.
        EXPECT_LT(worst, 1e-9);
        // Checked on the list in its returned order, not on the sorted copy; the single forward
        // pass of station_medians depends on this order.
        for (size_t i = 1; i < corridor.size(); ++i) ASSERT_LE(corridor[i - 1].station, corridor[i].station);
        // The station medians as the test takes them.
        const std::vector<Sample> stations = vexa_profile::Stations(p);
        ASSERT_EQ(medians.size(), stations.size());
        size_t bad = 0;
        // Scans all expected points for each station, so it does not matter that want is now
        // sorted by position and not by station.
        for (size_t c = 0; c < stations.size(); ++c) {
            const double s = stations[c].station;
            // Windows reach to the midpoints between neighbours: where stations are 0.5 apart, the
            // one at 0.5 takes points from 0.25 up to, but not including, 0.75.
            const double lo = c ? (stations[c - 1].station + s) / 2 : 0;
            const bool end = c + 1 == stations.size();
            const double hi = end ? s : (s + stations[c + 1].station) / 2;
            std::vector<double> z;
            for (const Sample &q : want)
                if (q.station >= lo && (q.station < hi || (end && q.station <= hi))) z.push_back(q.z);
            std::sort(z.begin(), z.end());
            const bool valid = z.size() >= 3;
            // With 4 sorted heights the median is the mean of z[2] and z[1]; with 5 it is z[2].
            // Fewer than 3 give height 0 and an invalid sample.
            const double m = !valid ? 0 : z.size() % 2 ? z[z.size() / 2] : (z[z.size() / 2] + z[z.size() / 2 - 1]) / 2;
            // Differences are counted and judged once after the loop, so a systematic error gives
            // one failure instead of one per station.
            if (medians[c].valid != valid || medians[c].z != m || medians[c].x != stations[c].x ||
                medians[c].lateral != offset)
                ++bad;
        }
        EXPECT_EQ(bad, 0u);
        // Only the narrow, centred corridor feeds the accuracy figures, so the same ground is not
        // counted again by the other three runs.
        if (offset == 0 && width == 1) {
            for (const Sample &s : medians)
                if (s.valid) open_ground_dz(s, station_dz);
            for (const Sample &s : corridor) open_ground_dz(s, point_dz);
        }
        std::printf("offset %.0f width %.0f: %zu corridor points, %zu stations\n", offset, width, corridor.size(),
                    stations.size());
    }
    // The caller's tile and connection as they were, and still reading.
    EXPECT_EQ(ctx->tile[0].dpt, held);
    EXPECT_EQ(ctx->tile[0].ndpt, held_count);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DENSE], dense_db);
    // Frees tile 0 and reads it again through the caller's connection, to show that the connection
    // still works and not merely that its pointer is unchanged.
    ASSERT_EQ(vexa_free_dpt(ctx, 0), 1);
    ASSERT_EQ(vexa_import_dpt(ctx, 0), 1);
    EXPECT_EQ(ctx->tile[0].ndpt, held_count);
    vexa_end_import_dpt(ctx);
    // Makes sure there is a median to take. The figures printed next are for information; no limit
    // is set on them here.
    ASSERT_FALSE(station_dz.empty());
    std::printf("against dsm.tif on open ground: dense station samples median |dz| %.4f m (%zu), corridor points "
                "median |dz| %.4f m (%zu)\n",
                test::median_abs(station_dz), station_dz.size(), test::median_abs(point_dz), point_dz.size());
}

}  // namespace
}  // namespace varelto::dem
