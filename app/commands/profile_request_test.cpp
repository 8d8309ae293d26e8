/*
 * Runs profile requests on a small project whose DSM is a known plane: one must finish and be
 * stored, one is cancelled at once and one is refused because it has no DSM. The fixture writes
 * the DSM through the library and reads it back into the record the requests use, and its ok flag
 * tells whether all of that worked. The stored products are then loaded from the geometry file, so
 * the tests see what was saved and not just what the request holds.
 */
#include "commands/profile_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/project_fixture.h"

namespace {

// A project whose DSM is one 8 x 8 tile of heights 10 + column + row / 2.
struct DsmProject {
    DsmProject()
    {
        vexa_t *ctx = pr.ctx.get();
        dsm_t rec{};
        rec.type = 9;
        rec.x0 = 100;
        rec.y0 = 200;
        rec.cell = 1;
        rec.proj3 = rec.proj5 = 1;
        rec.nx = rec.ny = 1;
        rec.tiles = static_cast<dsm_tile_t *>(safe_calloc(1, sizeof(dsm_tile_t)));
        dsm_tile_t &t = rec.tiles[0];
        t.x0 = 100, t.y0 = 200, t.cell = 1, t.nx = t.ny = 8;
        t.data = static_cast<float *>(safe_malloc(sizeof(float) * 64));
        // Row by row, 8 to a row: k = 10 is column 2 of row 1, so its height is 10 + 2 + 0.5 =
        // 12.5.
        for (int k = 0; k < 64; ++k) t.data[k] = float(10 + k % 8 + (k / 8) * 0.5);
        ok = pr.ok && vexa_export_dsm_info(ctx, &rec) == 1;
        vexa_begin_export_dsm(ctx);
        void *buf = nullptr;
        int cap = 0;
        ok = ok && vexa_export_dsm(ctx, &rec, 0, &cap, &buf) == 1;
        // The export allocates this buffer through the pointer, and the caller has to free it.
        safe_free(buf);
        vexa_end_import_dsm(ctx);
        vexa_free_dsm(&rec);
        ok = ok && vexa_import_dsm(ctx, &dsm) == 1;
    }
    ~DsmProject() { vexa_free_dsm(&dsm); }
    std::string geometry() { return pr.dat_path(VEXA_DAT_GEO); }
    varelto::test::Project pr{1, 0};
    dsm_t dsm{};
    bool ok = false;
};

vexa_profile::Product across(double interval)
{
    vexa_profile::Product p;
    p.name = "across";
    // With this value the product needs the DSM, as the refused request below shows.
    p.sources = 2;
    p.interval = interval;
    // Both ends lie within the outer cell centres, 100.5 to 107.5 and 200.5 to 207.5, so every
    // station can get a height.
    p.vertices = {{100.5, 201, 0}, {107.5, 206, 0}};
    return p;
}

TEST(ProfileRequest, GeneratesInTheBackgroundAndSavesIntoTheGeometryFile)
{
    DsmProject d;
    ASSERT_TRUE(d.ok);
    ProfileRequest request(d.pr.ctx.get(), &d.dsm, across(0.5));
    // Wait comes first because the task writes the product and the error text until it ends.
    ASSERT_TRUE(request.Wait()) << request.Error();
    EXPECT_TRUE(request.Done());
    EXPECT_EQ(request.Progress(), 100);
    EXPECT_GT(request.Product().id, 0);
    std::vector<vexa_profile::Product> stored;
    std::string error;
    ASSERT_TRUE(vexa_profile::Load(d.geometry(), d.pr.ctx->data_key, stored, error)) << error;
    ASSERT_EQ(stored.size(), 1u);
    const auto &s = stored[0].samples;
    ASSERT_EQ(s.size(), vexa_profile::Stations(across(0.5)).size());
    // Heights of the plane 10 + (x - 100.5) + (y - 200.5) / 2 at the cells' centres.
    for (const vexa_profile::Sample &p : s) {
        ASSERT_TRUE(p.valid) << p.station;
        // At the first vertex, x = 100.5 and y = 201, this gives 10 + 0 + 0.25 = 10.25.
        EXPECT_NEAR(p.z, 10 + (p.x - 100.5) + (p.y - 200.5) / 2, 1e-5) << p.station;
    }
}

TEST(ProfileRequest, CancelledOrRefusedSavesNothing)
{
    DsmProject d;
    ASSERT_TRUE(d.ok);
    {
        ProfileRequest request(d.pr.ctx.get(), &d.dsm, across(0.5));
        request.Cancel();
        // Cancelled before or at its first report, or already done.
        if (!request.Wait()) EXPECT_EQ(request.Error(), "Profile generation cancelled.");
    }
    std::vector<vexa_profile::Product> stored;
    std::string error;
    ASSERT_TRUE(vexa_profile::Load(d.geometry(), d.pr.ctx->data_key, stored, error)) << error;
    // The request above may have finished before the cancel reached it, so the count is taken here
    // and not assumed to be 0.
    const size_t before = stored.size();
    ProfileRequest refused(d.pr.ctx.get(), nullptr, across(0.5));
    EXPECT_FALSE(refused.Wait());
    EXPECT_EQ(refused.Error(), "DSM is unavailable.");
    ASSERT_TRUE(vexa_profile::Load(d.geometry(), d.pr.ctx->data_key, stored, error)) << error;
    EXPECT_EQ(stored.size(), before);
}

}  // namespace
