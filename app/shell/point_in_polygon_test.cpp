#include "shell/point_in_polygon.h"

#include <gtest/gtest.h>

TEST(IsPointInPolygon, Table)
{
    // A square with a notch: (0,0) (10,0) (10,10) (5,5) (0,10).
    const double notch[] = {0, 0, 10, 0, 10, 10, 5, 5, 0, 10};
    struct Case {
        double x, y;
        int n;
        const double *xy;
        int expected;
    };
    const Case cases[] = {
        {1, 1, 0, notch, 0},      // no vertices
        {0, 0, 0, nullptr, 0},
        {2, 2, 5, notch, 1},      // inside
        {10, 5, 5, notch, 3},     // on an edge
        {5, 0, 5, notch, 3},
        {0, 0, 5, notch, 3},      // on a vertex
        {11, 5, 5, notch, 0},     // outside the box
        {5, -0.5, 5, notch, 0},
        {5, 8, 5, notch, 2},      // in the notch: in the box, outside the polygon
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsPointInPolygon(c.x, c.y, c.n, c.xy), c.expected) << c.x << "," << c.y << " n=" << c.n;
}
