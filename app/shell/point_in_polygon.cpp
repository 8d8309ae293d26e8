/*
 * Classifies points in two stages: a bounding-box check settles distant points cheaply, and the
 * engine's point_in_polygon2d decides the rest. The constructor copies the vertices, so the
 * caller's array is not needed afterwards.
 */
#include "shell/point_in_polygon.h"

#include <limits>

PolygonTest::PolygonTest(int n, const double *xy)
{
    if (n <= 0 || !xy) return;
    minx_ = miny_ = std::numeric_limits<double>::max();
    // lowest(), because min() is the smallest positive double and would spoil all-negative
    // coordinates.
    maxx_ = maxy_ = std::numeric_limits<double>::lowest();
    points_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double px = xy[2 * i], py = xy[2 * i + 1];
        points_[i].x = px;
        points_[i].y = py;
        if (px < minx_) minx_ = px;
        if (px > maxx_) maxx_ = px;
        if (py < miny_) miny_ = py;
        if (py > maxy_) maxy_ = py;
    }
}

int PolygonTest::Classify(double x, double y) const
{
    if (points_.empty()) return 0;
    // The box includes its border, so points on an outer edge still reach the engine.
    if (x < minx_ || x > maxx_ || y < miny_ || y > maxy_) return 0;
    const point2d_t p{x, y};
    const polygon2d_t poly{static_cast<int>(points_.size()), const_cast<point2d_t *>(points_.data())};
    return point_in_polygon2d(&p, &poly);
}

int IsPointInPolygon(double x, double y, int n, const double *xy) { return PolygonTest(n, xy).Classify(x, y); }
