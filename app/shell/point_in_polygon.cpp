#include "shell/point_in_polygon.h"

#include <limits>
#include <vector>

#include <vexa.h>

int IsPointInPolygon(double x, double y, int n, const double *xy)
{
    if (n <= 0 || !xy) return 0;
    double minx = std::numeric_limits<double>::max(), miny = minx;
    double maxx = std::numeric_limits<double>::lowest(), maxy = maxx;
    std::vector<point2d_t> pts(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double px = xy[2 * i], py = xy[2 * i + 1];
        pts[i].x = px;
        pts[i].y = py;
        if (px < minx) minx = px;
        if (px > maxx) maxx = px;
        if (py < miny) miny = py;
        if (py > maxy) maxy = py;
    }
    if (x < minx || x > maxx || y < miny || y > maxy) return 0;
    const point2d_t p{x, y};
    const polygon2d_t poly{n, pts.data()};
    return point_in_polygon2d(&p, &poly);
}
