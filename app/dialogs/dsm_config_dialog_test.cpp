// The DSM dialog's rules: pre-fills, the data-source switch, the read-back
// into the product request and the look-at of "From model".
#include <cmath>

#include <gtest/gtest.h>
#include <osg/Matrixd>

#include "dialogs/dsm_config_dialog.h"

namespace {

// Uses level 2, so the cell factor is 4 and the hole factor 16 x 4 = 64. The ribbon's search
// factor of 1024 is independent of the level.
TEST(DsmDialogRules, PrefillAndSourceSwitch)
{
    const double g = 0.0123456;
    const DsmPrefillTexts ribbon = DsmPrefill(g, 2, 1024.0);
    EXPECT_EQ(ribbon.ground, wxString::Format("%.6f", 4 * g));
    EXPECT_EQ(ribbon.search, wxString::Format("%.3f", 1024 * g));
    EXPECT_EQ(ribbon.hole, wxString::Format("%.3f", 64 * g));

    EXPECT_EQ(DsmSearchRadiusForSource(0, g, 2), wxString::Format("%.6f", 1024 * g));
    EXPECT_FALSE(DsmMethodEnabled(0));
    EXPECT_EQ(DsmSearchRadiusForSource(1, g, 2), wxString::Format("%.6f", 64 * g));
    // A fixed text rather than a computed one: 16 x 2^3 x 0.05 = 6.4, which also pins the six
    // decimals.
    EXPECT_EQ(DsmSearchRadiusForSource(1, 0.05, 3), "6.400000");
    EXPECT_TRUE(DsmMethodEnabled(1));
}

TEST(DsmDialogRules, ReadBack)
{
    DsmFields f;
    f.ground = "0.2";
    f.search = "12.5";
    // The trailing unit checks that reading stops after the leading number; the "x" among the
    // centre texts checks that a text without a number reads as 0.
    f.hole = "3.2m";
    const char *const normal[] = {"0.1", "-0.2", "0.97"}, *const up[] = {"0", "1", "0"},
                      *const centre[] = {"10", "20", "x"};
    for (int i = 0; i < 3; ++i) {
        f.normal[i] = normal[i];
        f.up[i] = up[i];
        f.centre[i] = centre[i];
    }
    f.source = 0;
    f.methodItem = 2;
    prd_job_t r{};
    ApplyDsmFields(f, r);
    EXPECT_DOUBLE_EQ(r.dsm_cell, 0.2);
    EXPECT_DOUBLE_EQ(r.search_radius, 12.5);
    EXPECT_DOUBLE_EQ(r.fill_radius, 3.2);
    // One value from the middle of each vector shows that normal, up and centre land in their own
    // group of three.
    EXPECT_DOUBLE_EQ(r.proj2, -0.2);
    EXPECT_DOUBLE_EQ(r.proj5, 1.0);
    EXPECT_DOUBLE_EQ(r.proj8, 20.0);
    EXPECT_DOUBLE_EQ(r.proj9, 0.0);
    EXPECT_EQ(r.dsm_source, 0);
    EXPECT_EQ(r.grid_method, 3);
    for (int item : {-1, 4, 9}) EXPECT_EQ(DsmMethodOfItem(item), 1);
}

// "From model" on three cameras equals the scene graph's own look-at.
TEST(DsmDialogRules, FromModelIsTheViewersLookAt)
{
    using V = osg::Vec3d;
    // The second camera has large coordinates and an up vector that is neither unit nor
    // perpendicular to the view. The third carries a scale of 2, so a transpose could not stand in
    // for the inverse: its eye comes out at (0, 0, 50).
    const osg::Matrixd views[] = {
        osg::Matrixd::lookAt(V(10, -20, 30), V(0, 0, 0), V(0, 0, 1)),
        osg::Matrixd::lookAt(V(500123.25, 5400456.5, 812.0), V(500100.0, 5400400.0, 120.0), V(0.3, 0.9, 0.1)),
        osg::Matrixd::scale(2.0, 2.0, 2.0) * osg::Matrixd::lookAt(V(0, 0, 100), V(1, 1, 0), V(0, 1, 0)),
    };
    for (const osg::Matrixd &view : views) {
        osg::Vec3d eye, centre, up;
        // The distance 1.0 matches the default that LookAtOfView uses below.
        view.getLookAt(eye, centre, up, 1.0);
        const LookAt look = LookAtOfView(view.ptr());
        for (int i = 0; i < 3; ++i) {
            // The tolerance grows with the coordinate: about 0.0054 at y = 5400456.5.
            EXPECT_NEAR(look.eye[i], eye[i], 1e-9 * (1 + std::fabs(eye[i])));
            EXPECT_NEAR(look.centre[i], centre[i], 1e-9 * (1 + std::fabs(centre[i])));
            EXPECT_NEAR(look.up[i], up[i], 1e-12);
        }
        wxString n[3], u[3], c[3];
        FromModelTexts(look, n, u, c);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(n[i], wxString::Format("%.6f", eye[i] - centre[i]));
            EXPECT_EQ(c[i], wxString::Format("%.4f", centre[i]));
        }
    }
}

}  // namespace
