#include "tiles3d/geo_frames/coordinate_transformer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tiles3d/geo_frames/corner_fit.h"
#include "truth/truth.h"

namespace tiles3d = varelto::tiles3d;

namespace {

constexpr const char *kTiles3dUtm32 = "+proj=utm +zone=32 +datum=WGS84";

// E, N, h points into the topocentric frame at the origin through PROJ's
// own pipeline (gdaltransform -ct), one line per point.
std::vector<std::array<double, 3>> Tiles3dProjTopocentric(const std::vector<std::array<double, 3>> &points,
                                                          const varelto::truth::Origin &o,
                                                          const varelto::test::ScratchDir &dir)
{
    const std::string input = dir.file("points.txt");
    {
        std::ofstream out(input);
        out.precision(17);
        for (const auto &p : points) out << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
    }
    char command[1024];
    std::snprintf(command, sizeof command,
                  "gdaltransform -ct '+proj=pipeline +step +inv +proj=utm +zone=32 +ellps=WGS84 +step +proj=cart "
                  "+ellps=WGS84 +step +proj=topocentric +ellps=WGS84 +lon_0=%.15g +lat_0=%.15g +h_0=%.15g' < '%s'",
                  o.lon0, o.lat0, o.h0, input.c_str());
    std::vector<std::array<double, 3>> out;
    if (FILE *pipe = popen(command, "r")) {
        std::array<double, 3> q{};
        while (std::fscanf(pipe, "%lf %lf %lf", &q[0], &q[1], &q[2]) == 3) out.push_back(q);
        pclose(pipe);
    }
    return out;
}

struct Tiles3dBlockSmall {
    varelto::truth::Origin origin;
    std::vector<std::array<double, 3>> points;  // every 68th truth point, E, N, h (1,013)
};

bool Tiles3dLoadBlockSmall(Tiles3dBlockSmall &out, std::string &error)
{
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    varelto::truth::Block block;
    if (!varelto::truth::read_origin(dir, out.origin, error) || !varelto::truth::load_block(dir, block, error))
        return false;
    for (size_t i = 0; i < block.points.size(); i += 68)
        out.points.push_back({block.points[i].x, block.points[i].y, block.points[i].z});
    return true;
}

}  // namespace

// A reference of kind 3 from the UTM text with the origin as its offset
// moves the truth points, given in the data set's local frame, into the
// frame at the origin as PROJ's topocentric conversion does.
TEST(Tiles3dGeoReference, CrsReferenceAgreesWithProjTopocentric)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_TOOL("gdaltransform");
    Tiles3dBlockSmall data;
    std::string error;
    ASSERT_TRUE(Tiles3dLoadBlockSmall(data, error)) << error;
    ASSERT_GE(data.points.size(), 1000u);
    const varelto::truth::Origin &o = data.origin;
    varelto::test::ScratchDir dir;
    const std::vector<std::array<double, 3>> proj = Tiles3dProjTopocentric(data.points, o, dir);
    ASSERT_EQ(proj.size(), data.points.size());

    const auto ref = tiles3d::make_crs_reference(kTiles3dUtm32, {o.E0, o.N0, o.h0}, o.lon0, o.lat0, o.h0);
    ASSERT_EQ(ref->valid, 1);
    EXPECT_EQ(ref->kind, tiles3d::kGeoCrs);
    double worst = 0;
    for (size_t i = 0; i < data.points.size(); ++i) {
        const std::array<double, 3> local = {data.points[i][0] - o.E0, data.points[i][1] - o.N0,
                                             data.points[i][2] - o.h0};
        const std::array<double, 3> ours = tiles3d::ToLocalENU(*ref, local);
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(ours[k] - proj[i][k]));
    }
    std::printf("ToLocalENU against PROJ's topocentric: %zu points, largest difference %.3g m\n", proj.size(), worst);
    EXPECT_LT(worst, 1e-3);
    // Without geoid correction the geoid is never asked.
    EXPECT_EQ(tiles3d::apply_geoid_correction(*ref, o.lat0, o.lon0, 123.0), 123.0);
}

// Over a 100 m box around the origin the fitted affine map stays within a
// millimetre of the reference at every point; the vertex pass applies it
// only while a valid reference is installed.
TEST(Tiles3dGeoReference, CornerFitOverHundredMetreBox)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::truth::Origin o;
    std::string error;
    ASSERT_TRUE(varelto::truth::read_origin(varelto::test::shared_data_dir() / "block-small", o, error)) << error;
    const auto ref = tiles3d::make_crs_reference(kTiles3dUtm32, {o.E0, o.N0, o.h0}, o.lon0, o.lat0, o.h0);
    ASSERT_EQ(ref->valid, 1);
    const std::array<double, 3> lo = {-30, -45, -20}, hi = {70, 55, 80};
    const tiles3d::AffineRows x = tiles3d::fit_corner_affine(*ref, lo, hi);
    double worst = 0;
    std::vector<float> vertices;
    std::vector<std::array<double, 3>> expected;
    for (int i = 0; i <= 10; ++i)
        for (int j = 0; j <= 10; ++j)
            for (int k = 0; k <= 10; ++k) {
                const std::array<double, 3> p = {lo[0] + i * 10.0, lo[1] + j * 10.0, lo[2] + k * 10.0};
                const std::array<double, 3> exact = tiles3d::ToLocalENU(*ref, p);
                const std::array<double, 3> fitted = tiles3d::apply_affine(x, p);
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(fitted[c] - exact[c]));
                vertices.insert(vertices.end(), {float(p[0]), float(p[1]), float(p[2])});
                expected.push_back(exact);
            }
    std::printf("corner fit over the box: largest difference %.3g m\n", worst);
    EXPECT_LT(worst, 1e-3);
    EXPECT_GT(worst, 0.0);  // the map is not affine: a fit, not a copy

    tiles3d::clear_geo_reference();
    std::vector<float> untouched = vertices;
    EXPECT_FALSE(tiles3d::map_vertices_to_local_enu(untouched.data(), untouched.size() / 3));
    EXPECT_EQ(untouched, vertices);

    tiles3d::set_geo_reference(ref);
    ASSERT_TRUE(tiles3d::map_vertices_to_local_enu(vertices.data(), vertices.size() / 3));
    tiles3d::clear_geo_reference();
    worst = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(double(vertices[3 * i + c]) - expected[i][c]));
    EXPECT_LT(worst, 1e-3);
}

// References that are not valid print the warning and give their input;
// the slot holds what is installed until it is cleared.
TEST(Tiles3dGeoReference, InvalidReferenceAndSlot)
{
    const std::array<double, 3> p = {1.5, -2.25, 300.125};
    tiles3d::CoordinateTransformer empty;
    testing::internal::CaptureStderr();
    const std::array<double, 3> same = tiles3d::ToLocalENU(empty, p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[CoordinateTransformer] Warning: ToLocalENU called without geo reference\n");
    EXPECT_EQ(same, p);

    testing::internal::CaptureStderr();
    const auto bad = tiles3d::make_crs_reference("+proj=nonsense +zone=99", {}, 0, 0, 0);
    const std::array<double, 3> also_same = tiles3d::ToLocalENU(*bad, p);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad->valid, 0);
    EXPECT_NE(printed.find("[CoordinateTransformer] Warning: ToLocalENU called without geo reference\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(also_same, p);
    // A definition is never read from a file.
    varelto::test::ScratchDir dir;
    {
        std::ofstream(dir.file("utm.prj")) << kTiles3dUtm32;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(tiles3d::make_crs_reference(dir.file("utm.prj"), {}, 0, 0, 0)->valid, 0);
    testing::internal::GetCapturedStderr();

    // Kind 2: offset, the frame into earth-centred coordinates, then the
    // east-north-up matrix; the frame of the same place gives the shifted point.
    const auto local =
        tiles3d::make_local_frame_reference(tiles3d::enu_frame_matrix(6.65, 46.6, 700), {10, 20, 30}, 6.65, 46.6, 700);
    const std::array<double, 3> moved = tiles3d::ToLocalENU(*local, p);
    EXPECT_NEAR(moved[0], p[0] + 10, 1e-6);
    EXPECT_NEAR(moved[1], p[1] + 20, 1e-6);
    EXPECT_NEAR(moved[2], p[2] + 30, 1e-6);

    tiles3d::clear_geo_reference();
    EXPECT_EQ(tiles3d::get_geo_reference(), nullptr);
    std::weak_ptr<tiles3d::CoordinateTransformer> watch = local;
    tiles3d::set_geo_reference(local);
    EXPECT_EQ(tiles3d::get_geo_reference(), local);
    tiles3d::clear_geo_reference();
    EXPECT_EQ(tiles3d::get_geo_reference(), nullptr);
    EXPECT_EQ(watch.use_count(), 1);  // only the test's own reference is left
}
