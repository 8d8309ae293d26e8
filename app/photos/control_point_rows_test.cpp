// The control-point list's cells and names, and the latitude, longitude and
// height conversion, checked against GDAL's own transform program.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <vexa.h>

#include "photos/control_point_rows.h"
#include "photos/geographic_conversion.h"
#include "test_support.h"

namespace {

// An engine context of its own for one test.
struct OwnContext {
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    OwnContext() { vexa_init(ctx); }
    ~OwnContext()
    {
        vexa_final(ctx);
        safe_free(ctx);
    }
};

int AddWorldPoint(vexa_t *ctx, int coord, double x, double y, double z)
{
    wpt_t w{};
    w.type = 3;
    w.coord = coord;
    w.x = x, w.y = y, w.z = z;
    return vexa_insert_wpt(ctx, &w);
}

TEST(ControlPointRows, DifferencesOnlyForComputedPoints)
{
    OwnContext own;
    vexa_t *ctx = own.ctx;
    const int computed = AddWorldPoint(ctx, 1, 100.5, 200.25, 30.125);
    const int uncomputed = AddWorldPoint(ctx, 0, 1, 2, 3);
    ASSERT_EQ(vexa_insert_ctrl(ctx, computed, "GCP01", 2, 100.0, 200.0, 30.0), 0);
    ASSERT_EQ(vexa_insert_ctrl(ctx, uncomputed, "CHK01", 3, 10.0, 20.0, 30.0), 1);
    ASSERT_EQ(vexa_insert_ctrl(ctx, 9999, "\xc3\x84rger", 0, -1.0, -2.0, -3.0), 2);  // no world point

    struct Row {
        int index;
        ControlPointCells cells;
    };
    const Row rows[] = {
        {0, {"GCP01", "Plane&Elevation", "0.5000", "0.2500", "0.1250", "100.5000", "200.2500", "30.1250", "100.0000",
             "200.0000", "30.0000"}},
        {1, {"CHK01", "Reference", "", "", "", "", "", "", "10.0000", "20.0000", "30.0000"}},
        {2, {wxString::FromUTF8("\xc3\x84rger"), "Plane", "", "", "", "", "", "", "-1.0000", "-2.0000", "-3.0000"}},
    };
    for (const Row &row : rows) {
        const ControlPointCells cells = ControlPointRow(ctx, row.index);
        for (size_t c = 0; c < cells.size(); ++c) EXPECT_EQ(cells[c], row.cells[c]) << "row " << row.index << " cell " << c;
    }
    EXPECT_EQ(ControlPointRow(ctx, 3)[0], "");
    EXPECT_EQ(ControlTypeListText(1), "Elevation");
    EXPECT_EQ(std::string(ControlTypeChoiceTexts()[1]), "Height");
}

TEST(ControlPointRows, NamesFitSixtyThreeBytes)
{
    EXPECT_TRUE(ControlNameFits(wxString(63, 'a')));
    EXPECT_FALSE(ControlNameFits(wxString(64, 'a')));
    // 31 two-byte characters fit, 32 do not; one more byte on top of 62 fits.
    const wxString umlaut = wxString::FromUTF8("\xc3\xa4");
    wxString name;
    for (int i = 0; i < 31; ++i) name += umlaut;
    EXPECT_TRUE(ControlNameFits(name));
    EXPECT_TRUE(ControlNameFits(name + "a"));
    EXPECT_FALSE(ControlNameFits(name + umlaut));
}

// CHK01 of block-small to latitude and longitude by GDAL's gdaltransform,
// then back to E, N through the project's transform, and the other way.
TEST(GeographicConversion, AgreesWithGdalWithinAMillimetre)
{
    VARELTO_REQUIRE_TOOL("gdaltransform");
    const double E = 320022.2113, N = 5163377.2962, h = 741.3426;  // check.txt, CHK01
    char command[256];
    std::snprintf(command, sizeof command,
                  "echo '%.4f %.4f %.4f' | gdaltransform -s_srs EPSG:32632 -t_srs EPSG:4326 -output_xy", E, N, h);
    FILE *pipe = popen(command, "r");
    ASSERT_NE(pipe, nullptr);
    double lon = 0, lat = 0;
    const int read = std::fscanf(pipe, "%lf %lf", &lon, &lat);
    pclose(pipe);
    ASSERT_EQ(read, 2);
    ASSERT_NEAR(lat, 46.6, 0.1);  // GDAL's traditional order: longitude first
    ASSERT_NEAR(lon, 6.65, 0.1);

    OwnContext own;
    vexa_t *ctx = own.ctx;
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs");
    ctx->projcfg.useegm = 3;  // ellipsoidal heights in the project
    ctx->projcfg.egmdelta = 0;
    const double llh[3] = {lat, lon, h};
    double xyz[3] = {};
    ASSERT_TRUE(ProjectFromGeographic(ctx, llh, xyz));
    EXPECT_NEAR(xyz[0], E, 1e-3);
    EXPECT_NEAR(xyz[1], N, 1e-3);
    EXPECT_NEAR(xyz[2], h, 1e-9);
    const double en[3] = {E, N, h};
    double back[3] = {};
    ASSERT_TRUE(GeographicFromProject(ctx, en, back));
    EXPECT_NEAR(back[0], lat, 1e-8);  // about a millimetre
    EXPECT_NEAR(back[1], lon, 1e-8);
    EXPECT_NEAR(back[2], h, 1e-9);

    // A projection the transform refuses converts nothing.
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "+proj=nonsense");
    double untouched[3] = {1, 2, 3};
    EXPECT_FALSE(ProjectFromGeographic(ctx, llh, untouched));
    EXPECT_EQ(untouched[0], 1);
}

}  // namespace
