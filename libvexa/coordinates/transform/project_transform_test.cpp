// The project transform against the shared data's truth (UTM positions,
// EGM96 undulation) and GeographicLib's Geoid, and its failure lines.

#include <GeographicLib/Geoid.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinates/geoid/geoid_grid.h"
#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/coordinates.h"

namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;

// Eastings and northings in metres, the unit in which the truth positions are compared below.
constexpr const char *kUtm32 = "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs";

// Points the geoid folder at `folder` for the test's lifetime.
struct GeoidFolder {
    // Being tied to scope, the setting is cleared even when a failed ASSERT leaves the test early.
    explicit GeoidFolder(const std::string &folder) { vexa_set_data_folder(VEXA_DATA_GEOIDS, folder.c_str()); }
    ~GeoidFolder() { vexa_set_data_folder(VEXA_DATA_GEOIDS, nullptr); }
};

std::string installed_geoids() { return varelto::test::deps_setting("VARELTO_GEOID_DIR"); }

// A macro and not a function, so that VARELTO_REQUIRE expands inside the test body itself.
#define REQUIRE_INSTALLED_GEOID()                                                                         \
    VARELTO_REQUIRE(!installed_geoids().empty() &&                                                        \
                        std::ifstream(installed_geoids() + "/egm96-15.pgm").good(),                       \
                    "egm96-15.pgm is not installed (scripts/install-deps.sh writes it into .deps/geoids)")

// Only fills the configuration; nothing changes in the process-wide transform until vexa_proj_init
// reads it. The egmdelta value counts only when useegm is 3.
void set_projection(vexa_t *ctx, const char *args, int useegm, double egmdelta = 0)
{
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", args);
    ctx->projcfg.useegm = useegm;
    ctx->projcfg.egmdelta = egmdelta;
}

// Latitude goes into raw.xs and longitude into raw.ys, as load_grid reads them. Photos must be
// added before vexa_proj_init, which derives the geoid window from their extremes.
void add_photo_at(Context &ctx, double lat, double lon)
{
    const int id = ctx.add_photo();
    pht_t *p = vexa_get_pht(ctx.get(), id);
    p->raw.xs = lat;
    p->raw.ys = lon;
}

// A synthetic global grid of `res` samples per degree (GeographicLib's
// format), with comment lines in an unusual order and foreign names.
std::string write_grid(const ScratchDir &dir, const std::string &name, int res, uint32_t seed)
{
    // With res = 1 this gives 360 by 181 samples: both poles have a row of their own, while
    // longitude wraps round and needs no closing column.
    const int w = 360 * res, h = 180 * res + 1;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 65535);
    const std::string path = dir.file(name + ".pgm");
    std::ofstream out(path, std::ios::binary);
    // A sample v stands for v * 0.003 - 108 metres, so the range 0 to 65535 covers -108 to 88.605.
    out << "P5\n# Scale 0.003\n# Vendor something else\n# Description synthetic\n# Offset -108\n"
        << "# MaxBilinearError 0.1\n" << w << " " << h << "\n65535\n";
    for (int i = 0; i < w * h; ++i) {
        const int v = value(rng);
        // PGM stores samples above 8 bits with the high byte first: 258 is written as 1, then 2.
        out.put(static_cast<char>(v >> 8)).put(static_cast<char>(v & 0xff));
    }
    return path;
}

TEST(ProjectTransform, UtmPositionsAndRoundTripMatchTheTruth)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    varelto::truth::Block block;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(dir, block, error)) << error;

    Context ctx;
    // Choice 3 makes vexa_proj_init return before load_grid, so this test needs no geoid files.
    set_projection(ctx.get(), kUtm32, 3, 0.0);  // heights unchanged
    for (const auto &im : block.images) add_photo_at(ctx, im.lat, im.lon);
    ASSERT_EQ(vexa_proj_init(ctx.get()), 1);
    for (const auto &im : block.images) {
        const double geo[3] = {im.lat, im.lon, im.centre[2]};
        double prj[3], back[3];
        vexa_proj_trans(geo, prj);
        EXPECT_NEAR(prj[0], im.centre[0], 1e-3) << im.name;
        EXPECT_NEAR(prj[1], im.centre[1], 1e-3) << im.name;
        // Exact equality holds because PROJ is never given the height and the offset added to it
        // is 0.
        EXPECT_EQ(prj[2], im.centre[2]) << im.name;
        vexa_proj_rev_trans(prj, back);
        // A billionth of a degree of latitude is about 0.1 mm on the ground.
        EXPECT_NEAR(back[0], im.lat, 1e-9);
        EXPECT_NEAR(back[1], im.lon, 1e-9);
        EXPECT_NEAR(back[2], im.centre[2], 1e-9);
    }
    vexa_proj_free();

    // A constant offset is added forwards and taken off backwards.
    set_projection(ctx.get(), kUtm32, 3, 12.5);
    // The offset is copied into the transform at initialisation, so a changed egmdelta takes
    // effect only through another call.
    ASSERT_EQ(vexa_proj_init(ctx.get()), 1);
    const double geo[3] = {block.images[0].lat, block.images[0].lon, 100.0};
    double prj[3], back[3];
    vexa_proj_trans(geo, prj);
    EXPECT_DOUBLE_EQ(prj[2], 112.5);
    vexa_proj_rev_trans(prj, back);
    EXPECT_NEAR(back[2], 100.0, 1e-12);
    vexa_proj_free();
}

TEST(ProjectTransform, Egm96UndulationAtTheOriginAndAgainstGeographicLib)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    REQUIRE_INSTALLED_GEOID();
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    varelto::truth::Origin origin;
    std::string error;
    ASSERT_TRUE(varelto::truth::read_origin(dir, origin, error)) << error;

    GeoidFolder folder(installed_geoids());
    Context ctx;
    set_projection(ctx.get(), kUtm32, 1);  // egm96-15, read without a stand-in
    // Two photos 0.01 degrees to either side put the origin in the middle of the loaded window, so
    // the lookup below stays inside it.
    add_photo_at(ctx, origin.lat0 - 0.01, origin.lon0 - 0.01);
    add_photo_at(ctx, origin.lat0 + 0.01, origin.lon0 + 0.01);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_proj_init(ctx.get()), 1);
    const std::string line = testing::internal::GetCapturedStderr();
    // load_grid prints a line whenever it substitutes another grid, so empty output shows that
    // egm96-15 itself was read.
    EXPECT_EQ(line, "");

    const double geo[3] = {origin.lat0, origin.lon0, 0.0};
    double prj[3], back[3];
    vexa_proj_trans(geo, prj);
    EXPECT_NEAR(prj[0], origin.E0, 1e-3);
    EXPECT_NEAR(prj[1], origin.N0, 1e-3);
    // The input height is 0, so the projected height is the undulation itself.
    EXPECT_NEAR(prj[2], origin.egm96_undulation, 2e-3);
    vexa_proj_rev_trans(prj, back);
    EXPECT_NEAR(back[2], 0.0, 1e-9);
    vexa_proj_free();

    // A grid that is not installed: egm96-15 stands in, with a line naming both.
    if (!std::ifstream(installed_geoids() + "/egm84-15.pgm").good()) {
        // Choice 0 names egm84-15. The two photos are still in the context, so the substitute is
        // loaded for the same window.
        set_projection(ctx.get(), kUtm32, 0);
        testing::internal::CaptureStderr();
        ASSERT_EQ(vexa_proj_init(ctx.get()), 1);
        const std::string standIn = testing::internal::GetCapturedStderr();
        EXPECT_NE(standIn.find("egm84-15"), std::string::npos) << standIn;
        EXPECT_NE(standIn.find("using egm96-15"), std::string::npos) << standIn;
        vexa_proj_free();
    }

    // The whole grid, point by point, against GeographicLib's bilinear Geoid:
    // random places, both sides of 0 and 180 degrees, and the poles.
    GeographicLib::Geoid peer("egm96-15", installed_geoids(), false);
    // The null window loads the whole grid, which the places below need because they spread over
    // the globe. From here the geoid functions are called directly, without the projection.
    ASSERT_EQ(varelto::geoid_init("egm96-15", nullptr), 1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
    std::vector<std::pair<double, double>> places = {{-90, 0},    {-90, 37.3}, {90, 12},    {0, 0},
                                                     {12.3, -0.01}, {12.3, 0.01}, {-45, 179.99}, {-45, -179.99},
                                                     {-89.9, 180}, {33, -180}};
    for (int i = 0; i < 2000; ++i) places.emplace_back(lat(rng), lon(rng));
    // Both sides interpolate the same file, so the tolerance has to cover rounding only.
    for (const auto &[la, lo] : places)
        EXPECT_NEAR(varelto::geoid_height(la, lo), peer(la, lo), 1e-9) << la << " " << lo;
    varelto::geoid_free();
}

TEST(GeoidGrid, WindowsMatchGeographicLibAcrossMeridiansAndPoles)
{
    ScratchDir dir;
    // Neighbouring random samples are unrelated, so picking a wrong row or column shows up as a
    // difference far above the tolerance, which a smooth real geoid could hide.
    write_grid(dir, "synthetic", 1, 11);
    GeographicLib::Geoid peer("synthetic", dir.path().string(), false);
    GeoidFolder folder(dir.path().string());

    // The window is what gets loaded; the lat and lon bounds span the positions then looked up,
    // which may be only part of it.
    struct Case {
        const char *what;
        double window[4];  // west, east, south, north
        double lat0, lat1, lon0, lon1;  // positions looked up inside
    };
    // The 180 degree case has the form load_grid produces from photos on both sides of the
    // meridian: the smallest and largest longitudes, -179.6 and 179.4, span nearly the full
    // circle.
    const Case cases[] = {
        {"across 0 degrees", {-2.5, 1.5, 10.2, 13.7}, 10.2, 13.7, -2.5, 1.5},
        {"across 180 degrees (photos at both ends)", {-179.6, 179.4, -3, 3}, -3, 3, 179.4, 180.0},
        {"one position", {7.3, 7.3, -20.6, -20.6}, -20.6, -20.6, 7.3, 7.3},
        {"south pole", {-10, 10, -90, -88.2}, -90, -88.2, -10, 10},
        {"north pole", {100, 120, 88.5, 90}, 88.5, 90, 100, 120},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(varelto::geoid_init("synthetic", c.window), 1) << c.what;
        for (int i = 0; i <= 8; ++i)
            for (int j = 0; j <= 8; ++j) {
                // Nine steps per axis include both edges: for the south pole case, i = 0 gives
                // -90, i = 1 gives -89.775 and i = 8 gives -88.2. In the one position case the 81
                // lookups coincide.
                const double la = c.lat0 + (c.lat1 - c.lat0) * i / 8, lo = c.lon0 + (c.lon1 - c.lon0) * j / 8;
                EXPECT_NEAR(varelto::geoid_height(la, lo), peer(la, lo), 1e-9) << c.what << ": " << la << " " << lo;
            }
    }
    // Outside the window the missing samples read 0: far away only Offset.
    ASSERT_EQ(varelto::geoid_init("synthetic", cases[0].window), 1);
    EXPECT_DOUBLE_EQ(varelto::geoid_height(-60, 100), -108.0);
    varelto::geoid_free();
    // A bare lookup cannot tell a missing grid from a zero undulation, which is why the transform
    // checks its own grid flag before using one.
    EXPECT_EQ(varelto::geoid_height(12, 0), 0.0);  // no grid: no undulation

    // Files that are not a grid load nothing.
    std::ofstream(dir.file("text.pgm")) << "P2\n360 181\n65535\n";
    // This header ends before the dimensions.
    std::ofstream(dir.file("short.pgm")) << "P5\n# Offset -108\n";
    // The header promises 360 * 181 * 2 = 130320 bytes of samples, but 1000 follow.
    std::ofstream(dir.file("cut.pgm")) << "P5\n360 181\n65535\n" << std::string(1000, '\1');
    // Rows run south from the north pole, so latitude 1 is row 89 and starts 89 * 720 = 64080
    // bytes into the samples, well past the end of the cut file.
    const double window[4] = {0, 1, 0, 1};
    for (const char *bad : {"text", "short", "cut", "absent"}) EXPECT_EQ(varelto::geoid_init(bad, window), 0) << bad;
}

TEST(ProjectTransform, MissingGridOrProjectionFailsWithALine)
{
    ScratchDir empty;
    // With an empty folder the substitute is absent too, so load_grid keeps the requested name and
    // its failure line mentions egm84-15.
    GeoidFolder folder(empty.path().string());
    Context ctx;
    add_photo_at(ctx, 46.6, 6.65);
    struct Case {
        const char *what, *args;
        int useegm;
        const char *says;
    };
    // Each row ends vexa_proj_init at a different point: reading the grid, naming the grid, and
    // creating the projection, which comes first.
    const Case cases[] = {
        {"no grid", kUtm32, 0, "egm84-15"},
        {"useegm outside 0..3", kUtm32, 7, "useegm 7"},
        {"a projection PROJ rejects", "+proj=nowhere +zone=99", 3, "not accepted"},
    };
    for (const Case &c : cases) {
        set_projection(ctx.get(), c.args, c.useegm);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_proj_init(ctx.get()), 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
        const double geo[3] = {46.6, 6.65, 700};
        double prj[3];
        vexa_proj_trans(geo, prj);
        // A failed initialisation releases the projection even if PROJ had accepted it, and
        // without one the transform sets all three outputs to HUGE_VAL.
        EXPECT_EQ(prj[2], HUGE_VAL) << c.what;  // never a silent zero undulation
        // Calling this after a failure is allowed, since release() skips pointers that are already
        // null.
        vexa_proj_free();
    }
}

}  // namespace
