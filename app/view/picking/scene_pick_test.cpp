// The pick rules on their own: the strict 16-pixel square and circle, the
// segment rule measured from the nearer end, the two-sided ray-triangle test.
#include <gtest/gtest.h>

#include "view/picking/scene_pick.h"

TEST(ScenePick, ToleranceSegmentAndTriangleRules)
{
    struct Near {
        double dx, dy;
        bool hit;
    };
    for (const Near &c : {Near{15.9, 0, true}, Near{16, 0, false}, Near{0, -15.99, true}, Near{11.3, 11.3, true},
                          Near{11.4, 11.4, false}, Near{-16, 0, false}})
        EXPECT_EQ(WithinPickTolerance(c.dx, c.dy), c.hit) << c.dx << "," << c.dy;

    struct Seg {
        osg::Vec2d p;
        bool hit;
    };
    const osg::Vec2d a(0, 0), b(100, 0);
    for (const Seg &c : {Seg{{50, 16}, true}, Seg{{50, 16.01}, false}, Seg{{0, 0}, true}, Seg{{-1, 0}, false},
                         Seg{{101, 3}, false}, Seg{{99, -15}, true}})
        EXPECT_EQ(SegmentHit(c.p, a, b), c.hit) << c.p.x() << "," << c.p.y();

    // A ray down -Z through the unit triangle, from either face.
    const osg::Vec3d A(0, 0, 0), B(1, 0, 0), C(0, 1, 0);
    double t = 0;
    ASSERT_TRUE(RayTriangle(osg::Vec3d(0.2, 0.2, 5), osg::Vec3d(0, 0, -1), A, B, C, &t));
    EXPECT_DOUBLE_EQ(t, 5);
    ASSERT_TRUE(RayTriangle(osg::Vec3d(0.2, 0.2, 5), osg::Vec3d(0, 0, -1), A, C, B, &t));
    EXPECT_DOUBLE_EQ(t, 5);
    // The whole line counts: a triangle behind the origin has a negative t.
    ASSERT_TRUE(RayTriangle(osg::Vec3d(0.2, 0.2, 5), osg::Vec3d(0, 0, 2), A, B, C, &t));
    EXPECT_DOUBLE_EQ(t, -2.5);
    EXPECT_FALSE(RayTriangle(osg::Vec3d(0.8, 0.8, 5), osg::Vec3d(0, 0, -1), A, B, C, &t));
    EXPECT_FALSE(RayTriangle(osg::Vec3d(0.2, 0.2, 5), osg::Vec3d(1, 0, 0), A, B, C, &t));  // parallel
}
