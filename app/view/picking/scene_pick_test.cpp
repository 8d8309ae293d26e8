// The pick rules on their own: the strict 16-pixel square and circle, the
// segment rule measured from the nearer end, the two-sided ray-triangle test;
// the measured objects under the cursor in their order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "frame/view_flags.h"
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

namespace {

// An engine context of its own, the view flags restored at the end.
struct PickContext {
    vexa_t *ctx = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
    bool flags[kViewFlags];
    PickContext()
    {
        vexa_init(ctx);
        std::copy(viewFlags, viewFlags + kViewFlags, flags);
    }
    ~PickContext()
    {
        std::copy(flags, flags + kViewFlags, viewFlags);
        vexa_final(ctx);
        std::free(ctx);
    }
    int Ground(double x, double y, double z)
    {
        wpt_t p{};
        p.x = x, p.y = y, p.z = z;
        return vexa_insert_gpt(ctx, &p);
    }
};

}  // namespace

// Window coordinates are the world's x and y here (identity window matrix).
TEST(ScenePick, MeasuredObjectsInOrderByTheSegmentRule)
{
    PickContext c;
    vexa_t *ctx = c.ctx;
    const int a = c.Ground(100, 100, 5), b = c.Ground(200, 100, 6), e = c.Ground(300, 100, 7);
    const int p = c.Ground(100, 300, 1), q = c.Ground(200, 300, 2), r = c.Ground(150, 400, 3);
    const int point = vexa_insert_point(ctx, a);
    const int line[] = {b, e}, outline[] = {p, q, r};
    const int lineId = vexa_insert_line(ctx, 2, line);
    const int plineId = vexa_insert_pline(ctx, 3, outline);
    const int surfaceId = vexa_insert_surface(ctx, 3, outline);
    ASSERT_GT(point * lineId * plineId * surfaceId, 0);
    wpt_t tie{};
    tie.x = 100, tie.y = 100, tie.z = 9, tie.coord = 1;
    const int tieId = vexa_insert_wpt(ctx, &tie);
    ASSERT_GT(tieId, 0);

    std::fill(viewFlags, viewFlags + kViewFlags, false);
    for (int flag : {2, 10, 11, 13, 15}) viewFlags[flag] = true;
    struct Case {
        const char *name;
        double x, y;
        std::vector<int> off;  // flags cleared for this case
        int id, kind;
        double z;  // of the position written, NaN: left alone
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"the point object before the tie point on it", 110, 100, {}, point, 11, 5},
        {"the tie point without point objects", 110, 100, {15}, tieId, 2, 9},
        {"16 px from a tie point misses", 116, 100, {15}, 0, 0, none},
        {"16 px from a line hits", 250, 116, {}, lineId, 6, none},
        {"just past 16 px misses", 250, 116.01, {}, 0, 0, none},
        {"beyond the end, within 16 px of it, misses", 310, 105, {}, 0, 0, none},
        {"a polyline's first segment", 150, 310, {}, plineId, 8, none},
        {"a surface's closing segment", 125 + 8.94, 350 - 4.47, {}, surfaceId, 9, none},
        {"lines not shown", 250, 110, {10}, 0, 0, none},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (int flag : k.off) viewFlags[flag] = false;
        int kind = 0;
        double position[3] = {-1, -1, -1};
        EXPECT_EQ(PickObjectAt(ctx, osg::Matrixd(), k.x, k.y, &kind, position), k.id);
        EXPECT_EQ(kind, k.kind);
        EXPECT_EQ(position[2], std::isnan(k.z) ? -1 : k.z);
        for (int flag : k.off) viewFlags[flag] = true;
    }
}
