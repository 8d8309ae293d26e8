#include "tiles3d/geo_frames/enu_frame.h"

#include <GeographicLib/Geocentric.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support.h"
#include "truth/truth.h"

namespace tiles3d = varelto::tiles3d;

namespace {

// x y z of one point through gdaltransform (GDAL's own PROJ pipeline).
bool Tiles3dGdalEcef(double lon, double lat, double h, double xyz[3])
{
    char command[256];
    std::snprintf(command, sizeof command,
                  "echo '%.12f %.12f %.6f' | gdaltransform -s_srs EPSG:4979 -t_srs EPSG:4978", lon, lat, h);
    FILE *pipe = popen(command, "r");
    if (!pipe) return false;
    const int read = std::fscanf(pipe, "%lf %lf %lf", &xyz[0], &xyz[1], &xyz[2]);
    pclose(pipe);
    return read == 3;
}

}  // namespace

// The matrix's fixed cases: the equator at the prime meridian and the pole,
// and the origin line on the standard error stream.
TEST(Tiles3dEnuFrame, FixedCasesAndTrace)
{
    double m[16];
    testing::internal::CaptureStderr();
    tiles3d::transform_c(0, 0, 0, m);
    const std::string trace = testing::internal::GetCapturedStderr();
    const double expected[16] = {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 6378137, 0, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], expected[i], 1e-15) << "value " << i;
    EXPECT_EQ(trace,
              "[transform_c] lon=0.0000000000 lat=0.0000000000 h=0.000 -> ECEF translation: x=6378137.0000000000 "
              "y=0.0000000000 z=0.0000000000\n");

    testing::internal::CaptureStderr();
    tiles3d::transform_c(0, 90, 0, m);
    testing::internal::GetCapturedStderr();
    const double polar = tiles3d::kWgs84A * tiles3d::kWgs84OneMinusE2 / std::sqrt(tiles3d::kWgs84OneMinusE2);
    EXPECT_NEAR(m[12], 0, 1e-6);
    EXPECT_NEAR(m[13], 0, 1e-6);
    EXPECT_NEAR(m[14], polar, 1e-6);
    EXPECT_NEAR(m[14], 6356752.314, 1e-3);
    EXPECT_EQ(m[15], 1);

    // The list and the matrix hold the same values; its inverse undoes it.
    const std::vector<double> values = tiles3d::enu_frame_values(6.65, 46.6, 750);
    const tiles3d::Matrix4 f = tiles3d::enu_frame_matrix(6.65, 46.6, 750);
    ASSERT_EQ(values.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(values[i], f.m[i]);
    const tiles3d::Matrix4 one = tiles3d::ecef_to_enu_matrix(6.65, 46.6, 750) * f;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(one(r, c), r == c ? 1.0 : 0.0, r < 3 && c == 3 ? 1e-8 : 1e-15);
}

// At block-small's origin the frame's origin is GDAL's earth-centred point
// (EPSG:4979 -> 4978) within a millimetre, and its up column the direction
// in which a metre of height moves it.
TEST(Tiles3dEnuFrame, OriginAgreesWithGdal)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_TOOL("gdaltransform");
    varelto::truth::Origin o;
    std::string error;
    ASSERT_TRUE(varelto::truth::read_origin(varelto::test::shared_data_dir() / "block-small", o, error)) << error;
    double m[16];
    testing::internal::CaptureStderr();
    tiles3d::transform_c(o.lon0, o.lat0, o.h0, m);
    testing::internal::GetCapturedStderr();
    double gdal[3], above[3];
    ASSERT_TRUE(Tiles3dGdalEcef(o.lon0, o.lat0, o.h0, gdal));
    ASSERT_TRUE(Tiles3dGdalEcef(o.lon0, o.lat0, o.h0 + 1000, above));
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(m[12 + k], gdal[k], 1e-3) << "axis " << k;
        EXPECT_NEAR(m[8 + k], (above[k] - gdal[k]) / 1000, 1e-9) << "axis " << k;
    }
}

// geodetic_to_ecef against GeographicLib's Geocentric, over the globe.
TEST(Tiles3dEnuFrame, GeodeticToEcefAgreesWithGeographicLib)
{
    const struct {
        double lon, lat, h;
    } cases[] = {{0, 0, 0},        {6.650004043339594, 46.60000269901087, 750}, {-120, -45, 10000},
                 {180, 89.999, -50}, {-179.5, -90, 0},  {45, 30, 8848},  {123.456, -0.001, -430}};
    const GeographicLib::Geocentric &wgs84 = GeographicLib::Geocentric::WGS84();
    for (const auto &c : cases) {
        double x, y, z;
        wgs84.Forward(c.lat, c.lon, c.h, x, y, z);
        const std::array<double, 3> ours = tiles3d::geodetic_to_ecef(c.lon, c.lat, c.h);
        EXPECT_NEAR(ours[0], x, 1e-6) << c.lon << " " << c.lat;
        EXPECT_NEAR(ours[1], y, 1e-6) << c.lon << " " << c.lat;
        EXPECT_NEAR(ours[2], z, 1e-6) << c.lon << " " << c.lat;
    }
}
