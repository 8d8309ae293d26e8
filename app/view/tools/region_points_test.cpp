// The region tools' window points on the map through real camera matrices:
// straight down in a plan view, on the chosen plane in the 3D view.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>
#include <osg/Camera>
#include <osg/Viewport>

#include "view/tools/region_points.h"

namespace {

osg::Matrixd WindowOf(const osg::Matrixd &view, const osg::Matrixd &projection)
{
    osg::ref_ptr<osg::Viewport> viewport = new osg::Viewport(0, 0, 800, 600);
    return view * projection * viewport->computeWindowMatrix();
}

TEST(RegionPoints, PlanViewAndPlaneOfTheThreeDView)
{
    const std::vector<ScenePoint> clicks = {{0, 0, 10, 20}, {0, 0, 790, 35}, {0, 0, 400, 580}};
    // A plan view over map coordinates far from zero, as the products are.
    const osg::Vec3d centre(500000.0, 5000000.0, 900.0);
    const osg::Matrixd down = osg::Matrixd::lookAt(centre + osg::Vec3d(0, 0, 500), centre, osg::Vec3d(0, 1, 0));
    const osg::Matrixd ortho = osg::Matrixd::ortho(-400, 400, -300, 300, 1, 1000);
    const std::vector<GroundPoint> plan = RegionMapPoints(WindowOf(down, ortho), clicks, true, 123.0);
    ASSERT_EQ(plan.size(), clicks.size());
    for (size_t i = 0; i < clicks.size(); ++i) {
        EXPECT_NEAR(plan[i].x, centre.x() - 400 + clicks[i].x, 1e-6);
        EXPECT_NEAR(plan[i].y, centre.y() - 300 + clicks[i].y, 1e-6);
    }

    // An oblique perspective view: each point lies on its pixel's ray at the
    // plane's height, for planes above and below the camera's target.
    const osg::Matrixd oblique =
        osg::Matrixd::lookAt(centre + osg::Vec3d(-300, -400, 350), centre, osg::Vec3d(0, 0, 1));
    const osg::Matrixd window = WindowOf(oblique, osg::Matrixd::perspective(30.0, 800.0 / 600.0, 1.0, 5000.0));
    for (const double z : {0.0, 750.0, 900.0}) {
        SCOPED_TRACE(z);
        const std::vector<GroundPoint> ground = RegionMapPoints(window, clicks, false, z);
        ASSERT_EQ(ground.size(), clicks.size());
        for (size_t i = 0; i < clicks.size(); ++i) {
            const osg::Vec3d back = osg::Vec3d(ground[i].x, ground[i].y, z) * window;
            EXPECT_NEAR(back.x(), clicks[i].x, 1e-5);
            EXPECT_NEAR(back.y(), clicks[i].y, 1e-5);
        }
    }

    // A horizontal view ray runs along a plane: the near point stays.
    const osg::Matrixd level = osg::Matrixd::lookAt(centre, centre + osg::Vec3d(0, 100, 0), osg::Vec3d(0, 0, 1));
    const osg::Matrixd side = WindowOf(level, osg::Matrixd::ortho(-400, 400, -300, 300, 1, 1000));
    const std::vector<ScenePoint> middle = {{0, 0, 100, 300}, {0, 0, 700, 300}, {0, 0, 400, 300}};
    const std::vector<GroundPoint> along = RegionMapPoints(side, middle, false, 50.0);
    for (size_t i = 0; i < middle.size(); ++i) {
        EXPECT_TRUE(std::isfinite(along[i].x) && std::isfinite(along[i].y));
        EXPECT_NEAR(along[i].x, centre.x() - 400 + middle[i].x, 1e-6);
    }
}

TEST(RegionPoints, PlaneHeightFromTheDsmElseTheTiePoints)
{
    const auto owned = std::make_unique<vexa_t>();
    vexa_t &ctx = *owned;
    wpt_t points[3]{};
    points[0].z = 740, points[0].coord = 1;
    points[1].z = 1000, points[1].coord = 0;  // not computed: left out
    points[2].z = 760, points[2].coord = 1;
    ctx.wpt = points;
    ctx.nwpt = 3;
    dsm_t dsm{};
    dsm.nx = dsm.ny = 1;
    dsm.minh = 700, dsm.maxh = 820;
    EXPECT_DOUBLE_EQ(ElevationPlaneHeight(&ctx, &dsm), 760.0);
    dsm.minh = 3.4e38f, dsm.maxh = -3.4e38f;  // a DSM without data
    EXPECT_DOUBLE_EQ(ElevationPlaneHeight(&ctx, &dsm), 750.0);
    EXPECT_DOUBLE_EQ(ElevationPlaneHeight(&ctx, nullptr), 750.0);
    ctx.nwpt = 0;
    EXPECT_DOUBLE_EQ(ElevationPlaneHeight(&ctx, nullptr), 0.0);
}

}  // namespace
