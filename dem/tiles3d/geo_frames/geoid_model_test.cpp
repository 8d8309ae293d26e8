#include "tiles3d/geo_frames/geoid_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "test_support.h"
#include "tiles3d/geo_frames/coordinate_transformer.h"
#include "truth/truth.h"
#include "vexa/coordinates.h"

namespace tiles3d = varelto::tiles3d;

// Sets the engine's geoid folder and empties the converter's model around
// a test.
class Tiles3dGeoidTest : public testing::Test {
protected:
    void SetUp() override { tiles3d::geoid_model().clear(); }
    void TearDown() override
    {
        tiles3d::geoid_model().clear();
        vexa_set_data_folder(VEXA_DATA_GEOIDS, nullptr);
    }
};

// No model: no value and no correction. The EGM96 grid loaded on request
// from the engine's geoid folder gives the data set's undulation at its
// origin within 5 mm; a correction of orthometric source heights adds it.
TEST_F(Tiles3dGeoidTest, Egm96AtBlockSmallOrigin)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::truth::Origin o;
    std::string error;
    ASSERT_TRUE(varelto::truth::read_origin(varelto::test::shared_data_dir() / "block-small", o, error)) << error;
    EXPECT_FALSE(tiles3d::GeoidHeight(o.lat0, o.lon0).has_value());
    const auto ref = tiles3d::make_crs_reference("+proj=utm +zone=32 +datum=WGS84", {}, o.lon0, o.lat0, o.h0, 1, true);
    EXPECT_EQ(tiles3d::apply_geoid_correction(*ref, o.lat0, o.lon0, 700.0), 700.0);

    const std::string folder = varelto::test::deps_setting("VARELTO_GEOID_DIR");
    VARELTO_REQUIRE(!folder.empty(), "no installed geoid folder (deps.env)");
    vexa_set_data_folder(VEXA_DATA_GEOIDS, folder.c_str());
    char in_force[1024];
    ASSERT_GT(vexa_get_data_folder(VEXA_DATA_GEOIDS, in_force, sizeof in_force), 0);
    EXPECT_EQ(std::string(in_force), folder.back() == '/' ? folder : folder + "/");
    char tiny[4];
    EXPECT_EQ(vexa_get_data_folder(VEXA_DATA_GEOIDS, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(tiles3d::geoid_model().load("no-such-geoid"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no-such-geoid"), std::string::npos);
    EXPECT_FALSE(tiles3d::geoid_model().has_geoid());

    ASSERT_TRUE(tiles3d::geoid_model().load("egm96-15"));
    const std::optional<double> n = tiles3d::GeoidHeight(o.lat0, o.lon0);
    ASSERT_TRUE(n.has_value());
    std::printf("EGM96 at the origin: %.4f m (data set %.4f m)\n", *n, o.egm96_undulation);
    EXPECT_NEAR(*n, o.egm96_undulation, 5e-3);
    EXPECT_NEAR(*n, 49.824, 5e-3);

    // Beyond the poles or NaN: no value, and the failure line.
    for (const double lat : {100.0, std::nan("")}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tiles3d::GeoidHeight(lat, o.lon0).has_value()) << lat;
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[GeoidHeight] Failed to get geoid height at (", 0), 0u);
    }

    testing::internal::CaptureStderr();
    const double ellipsoidal = tiles3d::apply_geoid_correction(*ref, o.lat0, o.lon0, 700.0);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(ellipsoidal, 700.0 + *n);
    char line[128];
    std::snprintf(line, sizeof line, "[CoordinateTransformer] Geoid correction: orthometric=%.3f -> ellipsoidal=%.3f\n",
                  700.0, 700.0 + *n);
    EXPECT_EQ(printed, line);

    // Through ToLocalENU: the origin's orthometric height lands on the frame's origin.
    testing::internal::CaptureStderr();
    const std::array<double, 3> at_origin = tiles3d::ToLocalENU(*ref, {o.E0, o.N0, o.h0 - *n});
    testing::internal::GetCapturedStderr();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(at_origin[k], 0.0, 1e-6) << "axis " << k;

    // Ellipsoidal source heights (vertical datum 0) and a reference without
    // correction are left as they are.
    const auto plain = tiles3d::make_crs_reference("+proj=utm +zone=32 +datum=WGS84", {}, o.lon0, o.lat0, o.h0, 0, true);
    EXPECT_EQ(tiles3d::apply_geoid_correction(*plain, o.lat0, o.lon0, 700.0), 700.0);

    tiles3d::geoid_model().clear();
    EXPECT_FALSE(tiles3d::GeoidHeight(o.lat0, o.lon0).has_value());
}
