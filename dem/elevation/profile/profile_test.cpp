// Profiles on small stored products: the stations and the validation
// messages, the DSM lookup over a 2 x 2 tile grid against the test's own
// bilinear interpolation on the merged grid, the tile cache's bound, the
// dense corridor and station medians, cancellation and progress, and the
// caller's connections and tiles after a run.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "densestore/testing/densestore_fixture.h"
#include "elevation/profile/dsm_lookup.h"
#include "testing/dsm_fixture.h"
#include "testing/profile_judge.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

using vexa_profile::Product;
using vexa_profile::Sample;
using varelto::dem::test::line_product;
using vexa_profile::Vertex;
using varelto::test::Project;

std::vector<double> stations_of(const std::vector<Sample> &s)
{
    std::vector<double> out;
    for (const Sample &p : s) out.push_back(p.station);
    return out;
}

TEST(ProfileStations, DistancesVerticesAndTheOffsetLine)
{
    // Length 10 at interval 3.
    const auto a = vexa_profile::Stations(line_product({{0, 0, 0}, {10, 0, 5}}, 3));
    EXPECT_EQ(stations_of(a), (std::vector<double>{0, 3, 6, 9, 10}));
    // A vertex at 6 gives one station there, on the segment that starts
    // there: with offset 1 (to the left) the station at 6 lies left of the
    // northward second segment.
    const auto b = vexa_profile::Stations(line_product({{0, 0, 0}, {6, 0, 0}, {6, 4, 0}}, 3, 1, 1));
    ASSERT_EQ(stations_of(b), (std::vector<double>{0, 3, 6, 9, 10}));
    EXPECT_DOUBLE_EQ(b[0].y, 1);
    EXPECT_DOUBLE_EQ(b[2].x, 5);
    EXPECT_DOUBLE_EQ(b[2].y, 0);
    EXPECT_DOUBLE_EQ(b[4].x, 5);
    EXPECT_DOUBLE_EQ(b[4].y, 4);
    for (const Sample &s : b) {
        EXPECT_EQ(s.source, 0);
        EXPECT_EQ(s.z, 0);
        EXPECT_FALSE(s.valid);
        EXPECT_EQ(s.lateral, 1);
    }
    // The largest transect allowed: 1,000,000 intervals.
    EXPECT_EQ(vexa_profile::Stations(line_product({{0, 0, 0}, {1000000, 0, 0}}, 1)).size(), 1000001u);
}

TEST(ProfileStations, EachInvalidInputHasItsMessageBeforeAnyDataIsRead)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Vertex> many(257);
    for (size_t i = 0; i < many.size(); ++i) many[i] = {double(i), 0, 0};
    struct Case {
        Product product;
        const char *message;
    } cases[] = {
        {line_product({{0, 0, 0}}, 1), "A profile needs 2 to 256 vertices."},
        {line_product(many, 1), "A profile needs 2 to 256 vertices."},
        {line_product({{0, 0, 0}, {1, 0, 0}}, 0), "Interval and width must be positive finite numbers."},
        {line_product({{0, 0, 0}, {1, 0, 0}}, 1, -1), "Interval and width must be positive finite numbers."},
        {line_product({{0, 0, 0}, {1, 0, 0}}, 1, 1, nan), "Interval and width must be positive finite numbers."},
        {line_product({{0, 0, 0}, {1, nan, 0}}, 1), "Invalid transect coordinates."},
        {line_product({{0, 0, 0}, {0, 0, 5}}, 1), "Consecutive vertices must have different XY positions."},
        {line_product({{0, 0, 0}, {1000001, 0, 0}}, 1),
         "Too many samples. Increase the sampling interval (maximum 1,000,000 stations)."},
    };
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    for (Case &c : cases) {
        try {
            vexa_profile::Stations(c.product);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        c.product.samples = {Sample{}};
        int calls = 0;
        std::string error;
        EXPECT_FALSE(vexa_profile::Generate(pr.ctx.get(), nullptr, c.product, [&](int) { return ++calls, true; }, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(calls, 0) << c.message;
        EXPECT_EQ(c.product.samples.size(), 1u);
    }
}

// --- DSM -----------------------------------------------------------------------

// A 2 x 2 tile DSM whose tiles hold the 16 x 16 cells on either side of the
// joint at cell 4096 (tile column = cell / 4096), with heights from one
// merged 32 x 32 grid; a few cells without height.
struct JointDsm {
    static constexpr int kSide = 16, kFirst = DEM_TILE_SIZE - kSide;
    double x0 = 1000, y0 = 2000, cell = 0.5;
    std::vector<float> merged = std::vector<float>(size_t(4 * kSide * kSide));

    JointDsm()
    {
        for (int r = 0; r < 2 * kSide; ++r)
            for (int c = 0; c < 2 * kSide; ++c)
                merged[size_t(c + r * 2 * kSide)] = float(50 + 0.3 * c - 0.2 * r + 2 * std::sin(0.7 * c) * std::cos(0.4 * r));
        merged[size_t(5 + 20 * 2 * kSide)] = DEM_NO_DATA;
        merged[size_t(10 + 9 * 2 * kSide)] = DEM_NO_DATA;
        merged[size_t(20 + 18 * 2 * kSide)] = DEM_NO_DATA;
    }

    dsm_t record(bool tilted = false) const
    {
        dsm_t rec{};
        rec.type = 9;
        rec.x0 = x0;
        rec.y0 = y0;
        rec.cell = cell;
        rec.proj3 = tilted ? 0.99 : 1;
        rec.proj1 = tilted ? 0.1410673597966588 : 0;
        rec.proj5 = 1;
        rec.proj7 = 12.5;
        rec.proj8 = -3.25;
        rec.proj9 = 7;
        rec.nx = rec.ny = 2;
        rec.tiles = static_cast<dsm_tile_t *>(safe_calloc(4, sizeof(dsm_tile_t)));
        for (int t = 0; t < 4; ++t) {
            dsm_tile_t &d = rec.tiles[t];
            d.x0 = x0 + (kFirst + (t % 2) * kSide) * cell;
            d.y0 = y0 + (kFirst + (t / 2) * kSide) * cell;
            d.cell = cell;
            d.nx = d.ny = kSide;
            d.data = static_cast<float *>(safe_malloc(sizeof(float) * kSide * kSide));
            for (int j = 0; j < kSide; ++j)
                for (int i = 0; i < kSide; ++i)
                    d.data[i + j * kSide] = merged[size_t(i + (t % 2) * kSide + (j + (t / 2) * kSide) * 2 * kSide)];
        }
        return rec;
    }

    // Bilinear between the merged grid's cell centres at plane position
    // (u, v); false next to a cell without height or outside.
    bool expected(double u, double v, double &h) const
    {
        const double a = (u - x0) / cell - 0.5 - kFirst, b = (v - y0) / cell - 0.5 - kFirst;
        const int c = int(std::floor(a)), r = int(std::floor(b));
        const double fx = a - c, fy = b - r;
        h = 0;
        for (int k = 0; k < 4; ++k) {
            const double w = (k & 1 ? fx : 1 - fx) * (k >> 1 ? fy : 1 - fy);
            if (w < 1e-12) continue;
            const int cc = c + (k & 1), rr = r + (k >> 1);
            if (cc < 0 || rr < 0 || cc >= 2 * kSide || rr >= 2 * kSide) return false;
            const float z = merged[size_t(cc + rr * 2 * kSide)];
            if (z == DEM_NO_DATA) return false;
            h += w * z;
        }
        return true;
    }
};

// Stores the record as the project's DSM and returns its layout read back.
dsm_t store_dsm(vexa_t *ctx, dsm_t &rec)
{
    EXPECT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
    vexa_begin_export_dsm(ctx);
    void *buf = nullptr;
    int cap = 0;
    for (int t = 0; t < rec.nx * rec.ny; ++t) EXPECT_EQ(vexa_export_dsm(ctx, &rec, t, &cap, &buf), 1);
    safe_free(buf);
    vexa_end_import_dsm(ctx);
    dsm_t back{};
    EXPECT_EQ(vexa_import_dsm(ctx, &back), rec.nx * rec.ny);
    return back;
}

class ProfileDsm : public testing::TestWithParam<int> {};

TEST_P(ProfileDsm, SamplesOverFourTilesAreTheMergedGridsBilinearAtCellCentres)
{
    Project pr(GetParam(), 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    JointDsm j;
    dsm_t rec = j.record();
    dsm_t dsm = store_dsm(ctx, rec);
    vexa_free_dsm(&rec);
    // A diagonal over all four tiles at 0.05 m, and a station on a cell
    // centre beside a cell without height (cell (5, 20) of the merged grid).
    const double ox = dsm.proj7, oy = dsm.proj8;
    const double u0 = j.x0 + (JointDsm::kFirst + 1.2) * j.cell, v0 = j.y0 + (JointDsm::kFirst + 0.9) * j.cell;
    Product p = line_product({{u0 + ox, v0 + oy, 0}, {u0 + ox + 14.3, v0 + oy + 13.1, 0}, {u0 + ox + 2, v0 + oy + 15, 0}},
                             0.05, 1, 0, 2);
    // The caller holds its own DSM connection (one-file layout) and tile 1's
    // grid.
    const bool one_file = GetParam() == 1;
    if (one_file) ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
    sqlite3 *const dsm_db = ctx->dat_db[VEXA_DAT_DSM];
    ASSERT_EQ(dsm_import_index(ctx, &dsm, 1), 1);
    const float *held = dsm.tiles[1].data;
    ASSERT_NE(held, nullptr);
    std::string error;
    ASSERT_TRUE(vexa_profile::Generate(ctx, &dsm, p, {}, error)) << error;
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DSM], dsm_db);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DEM], nullptr);
    EXPECT_EQ(dsm.tiles[1].data, held);
    EXPECT_EQ(dsm.tiles[0].data, nullptr);
    ASSERT_EQ(dsm_import_index(ctx, &dsm, 0), 1);
    EXPECT_NE(dsm.tiles[0].data, nullptr);
    if (one_file) vexa_end_import_dsm(ctx);
    const auto stations = vexa_profile::Stations(p);
    ASSERT_EQ(p.samples.size(), stations.size());
    int valid = 0, invalid = 0;
    for (size_t i = 0; i < stations.size(); ++i) {
        const Sample &s = p.samples[i];
        EXPECT_EQ(s.source, 2);
        EXPECT_EQ(s.station, stations[i].station);
        double h = 0;
        const bool ok = j.expected(s.x - ox, s.y - oy, h);
        ASSERT_EQ(s.valid, ok) << "station " << s.station;
        if (ok) EXPECT_NEAR(s.z, h + dsm.proj9, 1e-9) << "station " << s.station;
        else EXPECT_EQ(s.z, 0);
        (ok ? valid : invalid)++;
    }
    EXPECT_GT(valid, 500);
    EXPECT_GT(invalid, 0);
    // On a cell centre beside a cell without height: that cell's value.
    const double cu = j.x0 + (JointDsm::kFirst + 5.5) * j.cell, cv = j.y0 + (JointDsm::kFirst + 19.5) * j.cell;
    Product q = line_product({{cu + ox, cv + oy, 0}, {cu + ox + 3 * j.cell, cv + oy, 0}}, j.cell, 1, 0, 2);
    ASSERT_TRUE(vexa_profile::Generate(ctx, &dsm, q, {}, error)) << error;
    ASSERT_EQ(q.samples.size(), 4u);
    EXPECT_TRUE(q.samples[0].valid);
    EXPECT_DOUBLE_EQ(q.samples[0].z, j.merged[size_t(5 + 19 * 2 * JointDsm::kSide)] + dsm.proj9);
    // Tilted against the XY plane: refused.
    dsm_t tilted = dsm;
    tilted.proj1 = 0.1410673597966588;
    tilted.proj3 = 0.99;
    EXPECT_FALSE(vexa_profile::Generate(ctx, &tilted, q, {}, error));
    EXPECT_EQ(error, "Profile requires a DSM parallel to the project XY plane.");
    // Missing or empty DSMs.
    EXPECT_FALSE(vexa_profile::Generate(ctx, nullptr, q, {}, error));
    EXPECT_EQ(error, "DSM is unavailable.");
    dsm_t empty{};
    EXPECT_FALSE(vexa_profile::Generate(ctx, &empty, q, {}, error));
    EXPECT_EQ(error, "DSM elevation data is unavailable.");
    EXPECT_EQ(q.samples.size(), 4u);
    vexa_free_dsm(&dsm);
}

INSTANTIATE_TEST_SUITE_P(Editions, ProfileDsm, testing::Values(1, 2));

// block-small's true DSM (dsm.tif) stored as the DSM of a project whose
// coordinates are the data set's E and N: a 4-vertex transect across its
// buildings and beyond its west edge at 0.05 m against the bilinear
// interpolation at cell centres of the GeoTIFF as GDAL reads it.
TEST(ProfileDsmTruth, SamplesAreTheGeoTiffsBilinearAtCellCentres)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    truth::Raster raster;
    truth::Origin origin;
    std::string error;
    ASSERT_TRUE(truth::read_raster(dir / "dsm.tif", raster, error)) << error;
    ASSERT_TRUE(truth::read_origin(dir, origin, error)) << error;
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    const double E0 = origin.E0, N0 = origin.N0;
    dsm_t rec = dsm_from_raster(raster, raster.geotransform[0] - E0,
                                raster.geotransform[3] + raster.height * raster.geotransform[5] - N0);
    rec.proj7 = E0;
    rec.proj8 = N0;
    rec.proj9 = 0;
    dsm_t dsm = store_dsm(ctx, rec);
    vexa_free_dsm(&rec);
    const double gx = raster.geotransform[0], gy = raster.geotransform[3];
    Product p = line_product({{gx - 3, gy - 20, 0}, {gx + 210, gy - 185, 0}, {gx + 150, gy - 12, 0}, {gx + 20, gy - 150, 0}},
                             0.05, 1, 0, 2);
    ASSERT_TRUE(vexa_profile::Generate(ctx, &dsm, p, {}, error)) << error;
    const test::ProfileDsmAgreement a = test::compare_with_raster(p.samples, raster);
    EXPECT_EQ(a.validity_differs, 0);
    EXPECT_LT(a.max_dz, 1e-3);
    EXPECT_GT(a.valid, 10000);
    EXPECT_GT(a.invalid, 10);
    std::printf("dsm.tif: %d valid, %d invalid samples, max |dz| %.3g m\n", a.valid, a.invalid, a.max_dz);
    vexa_free_dsm(&dsm);
}

TEST(ProfileDsmCache, HoldsAtMostFourTiles)
{
    // 3 x 3 tiles of 4 x 4 cells at the start of each tile.
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    dsm_t rec = make_dsm(3, 3, 4, 4, 1.0, [](int t, int i, int k) { return float(100 * t + 10 * i + k); }, 0, 0);
    dsm_t dsm = store_dsm(ctx, rec);
    vexa_free_dsm(&rec);
    ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
    profile::DsmLookup lookup(ctx, dsm);
    size_t most = 0;
    for (int round = 0; round < 3; ++round)
        for (int t = 0; t < 9; ++t) {
            double h = 0;
            const double u = (t % 3) * 4096.0 + 1.5, v = (t / 3) * 4096.0 + 2.5;
            ASSERT_TRUE(lookup.height(u, v, h));
            EXPECT_DOUBLE_EQ(h, 100 * t + 10 * 1 + 2);
            most = std::max(most, lookup.cached_tiles());
            // Outside a tile's cells (cell 5 of a 4-cell tile): no height.
            EXPECT_FALSE(lookup.height(u + 4, v, h));
        }
    EXPECT_EQ(most, 4u);
    EXPECT_GT(lookup.tile_reads(), 9u);
    vexa_end_import_dsm(ctx);
    vexa_free_dsm(&dsm);
}

// --- Dense ---------------------------------------------------------------------

// A project of two 10 m dense tiles side by side with points for a transect
// from (0, 0) to (10, 0) at interval 5.
struct DenseProject {
    explicit DenseProject(int edition) : pr(edition, 0)
    {
        vexa_t *ctx = pr.ctx.get();
        varelto::test::lay_grid(ctx, 2, 1, 1, 10.0, -5, -5, -5);
        // Station 0 ([0, 2.5)): 4, 5, 6; station 5: 1, 2, 3, 10; station 10
        // ([7.5, 10]): two points; beyond both ends; in the offset corridor
        // at 2 (1.5 to 2.5) and just outside it.
        add(0.1, 0.2, 4), add(1, -0.3, 5), add(2.4, 0.4, 6);
        add(4, 0.1, 10), add(5.5, -0.2, 1), add(6, 0.3, 3), add(7.4, 0, 2);
        add(8, 0.1, 7), add(9.9, -0.4, 8);
        add(10.2, 0, 9), add(-0.1, 0, 9);
        add(3, 1.6, 20), add(3.5, 2.4, 21), add(4, 1.4, 22), add(4.5, 2.6, 23);
        if (edition == 1) EXPECT_EQ(vexa_begin_export_dpt(ctx), 1);
        for (int t = 0; t < 2; ++t) EXPECT_EQ(vexa_export_dpt(ctx, t), 1);
        if (edition == 1) vexa_end_export_dpt(ctx);
    }
    void add(double x, double y, double z)
    {
        dpoint_t p{};
        p.x = x;
        p.y = y;
        p.z = z;
        ASSERT_EQ(vexa_insert_dpt(pr.ctx.get(), x < 5 ? 0 : 1, &p), 1);
    }
    Project pr;
};

class ProfileDense : public testing::TestWithParam<int> {};

TEST_P(ProfileDense, CorridorMediansAndTheCallersTilesAndConnections)
{
    DenseProject d(GetParam());
    ASSERT_TRUE(d.pr.ok);
    vexa_t *ctx = d.pr.ctx.get();
    const bool one_file = GetParam() == 1;
    // The caller holds tile 0's points and, in the one-file layout, its own
    // dense connection.
    const dpoint_t *held = ctx->tile[0].dpt;
    const int held_count = ctx->tile[0].ndpt;
    if (one_file) ASSERT_EQ(vexa_begin_import_dpt(ctx), 1);
    sqlite3 *const dense_db = ctx->dat_db[VEXA_DAT_DENSE], *const depth_db = ctx->dat_db[VEXA_DAT_DEPTH];

    Product p = line_product({{0, 0, 0}, {10, 0, 0}}, 5, 1, 0, 1);
    std::vector<int> progress;
    std::string error;
    ASSERT_TRUE(vexa_profile::Generate(ctx, nullptr, p, [&](int v) { return progress.push_back(v), true; }, error))
        << error;
    std::vector<Sample> corridor, medians;
    for (const Sample &s : p.samples) (s.source == 0 ? corridor : medians).push_back(s);
    ASSERT_EQ(corridor.size(), 9u) << "the points beyond the ends stay out";
    for (size_t i = 0; i < corridor.size(); ++i) {
        EXPECT_EQ(corridor[i].station, corridor[i].x);
        EXPECT_EQ(corridor[i].lateral, corridor[i].y);
        EXPECT_TRUE(corridor[i].valid);
        if (i) EXPECT_LE(corridor[i - 1].station, corridor[i].station);
    }
    ASSERT_EQ(medians.size(), 3u);
    EXPECT_EQ(p.samples.back().source, 1) << "the medians come after the corridor";
    EXPECT_TRUE(medians[0].valid);
    EXPECT_EQ(medians[0].z, 5);
    EXPECT_TRUE(medians[1].valid);
    EXPECT_EQ(medians[1].z, 2.5);
    EXPECT_FALSE(medians[2].valid);
    EXPECT_EQ(medians[2].z, 0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);

    // Offset 2, width 1: laterals 1.5 to 2.5 only.
    Product q = line_product({{0, 0, 0}, {10, 0, 0}}, 5, 1, 2, 1);
    ASSERT_TRUE(vexa_profile::Generate(ctx, nullptr, q, {}, error)) << error;
    std::vector<double> laterals;
    for (const Sample &s : q.samples)
        if (s.source == 0) laterals.push_back(s.lateral);
    EXPECT_EQ(laterals, (std::vector<double>{1.6, 2.4}));

    // Cancelled at once: the samples as they were.
    const std::vector<Sample> before = q.samples;
    EXPECT_FALSE(vexa_profile::Generate(ctx, nullptr, q, [](int) { return false; }, error));
    EXPECT_EQ(error, "Profile generation cancelled.");
    ASSERT_EQ(q.samples.size(), before.size());
    // Cancelled at the medians.
    EXPECT_FALSE(vexa_profile::Generate(ctx, nullptr, q, [](int v) { return v < 70; }, error));
    EXPECT_EQ(error, "Profile generation cancelled.");
    EXPECT_EQ(q.samples.size(), before.size());

    // The caller's tiles and connections as they were, and still reading.
    EXPECT_EQ(ctx->tile[0].dpt, held);
    EXPECT_EQ(ctx->tile[0].ndpt, held_count);
    EXPECT_EQ(ctx->tile[1].ndpt, 6);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DENSE], dense_db);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DEPTH], depth_db);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DSM], nullptr);
    ASSERT_EQ(vexa_free_dpt(ctx, 1), 1);
    ASSERT_EQ(vexa_import_dpt(ctx, 1), 1);
    EXPECT_EQ(ctx->tile[1].ndpt, 6);
    if (one_file) vexa_end_import_dpt(ctx);

    // A project without dense tiles.
    Project bare(GetParam(), 0);
    EXPECT_FALSE(vexa_profile::Generate(bare.ctx.get(), nullptr, q, {}, error));
    EXPECT_EQ(error, "Dense point cloud is unavailable.");
}

INSTANTIATE_TEST_SUITE_P(Editions, ProfileDense, testing::Values(1, 2));

// Generate on a background thread while the main thread reads the same
// project through the caller's connections.
TEST(ProfileThreads, GenerateBesideTheCallersReads)
{
    DenseProject d(1);
    ASSERT_TRUE(d.pr.ok);
    vexa_t *ctx = d.pr.ctx.get();
    JointDsm j;
    dsm_t rec = j.record();
    dsm_t dsm = store_dsm(ctx, rec);
    vexa_free_dsm(&rec);
    dsm_t mine{};
    ASSERT_EQ(vexa_import_dsm(ctx, &mine), 4);
    ASSERT_EQ(vexa_begin_import_dpt(ctx), 1);
    ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
    const double ox = dsm.proj7, oy = dsm.proj8;
    const double u0 = j.x0 + (JointDsm::kFirst + 1) * j.cell, v0 = j.y0 + (JointDsm::kFirst + 1) * j.cell;
    Product p = line_product({{0, 0, 0}, {10, 0, 0}}, 0.5, 1, 0, 1);
    Product q = line_product({{u0 + ox, v0 + oy, 0}, {u0 + ox + 12, v0 + oy + 12, 0}}, 0.05, 1, 0, 2);
    std::atomic<bool> done{false};
    bool ok_p = false, ok_q = false;
    std::string error_p, error_q;
    std::thread worker([&] {
        ok_p = vexa_profile::Generate(ctx, nullptr, p, {}, error_p);
        ok_q = vexa_profile::Generate(ctx, &dsm, q, {}, error_q);
        done = true;
    });
    int reads = 0;
    while (!done || reads < 3) {
        for (int t = 0; t < 4; ++t) EXPECT_EQ(dsm_import_index(ctx, &mine, t), 1);
        EXPECT_EQ(vexa_free_dpt(ctx, 1), 1);
        EXPECT_EQ(vexa_import_dpt(ctx, 1), 1);
        ++reads;
    }
    worker.join();
    EXPECT_TRUE(ok_p) << error_p;
    EXPECT_TRUE(ok_q) << error_q;
    EXPECT_EQ(ctx->tile[1].ndpt, 6);
    vexa_end_import_dsm(ctx);
    vexa_end_import_dpt(ctx);
    vexa_free_dsm(&mine);
    vexa_free_dsm(&dsm);
}

}  // namespace
}  // namespace varelto::dem
