// Point-in-polygon test of the image view and the 3D view's polygon selection.
#pragma once

#include <vector>

#include <vexa.h>

// xy holds n vertices as consecutive (x, y) pairs. 0 when the point lies
// outside the vertices' bounding box; otherwise the engine's classification:
// 0 nothing, 1 inside, 2 outside, 3 on an edge or vertex. Callers treat
// exactly 1 as inside.
int IsPointInPolygon(double x, double y, int n, const double *xy);

// The same test with the polygon prepared once, for many points.
class PolygonTest {
public:
    PolygonTest(int n, const double *xy);
    int Classify(double x, double y) const;

private:
    std::vector<point2d_t> points_;
    double minx_ = 0, miny_ = 0, maxx_ = -1, maxy_ = -1;
};
