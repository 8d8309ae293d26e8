// The plan area and the volume above a base of a point set triangulated in
// plan.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "dem.h"
#include <triangle.h>  // after the engine's headers: it defines `vertex` and `triangle` as types

namespace varelto::dem {
namespace {

// Triangle's output lists, released when this goes.
struct TriangleOutput {
    triangulateio io{};
    ~TriangleOutput()
    {
        for (void *p : {static_cast<void *>(io.pointlist), static_cast<void *>(io.pointattributelist),
                        static_cast<void *>(io.pointmarkerlist), static_cast<void *>(io.trianglelist),
                        static_cast<void *>(io.triangleattributelist), static_cast<void *>(io.neighborlist),
                        static_cast<void *>(io.segmentlist), static_cast<void *>(io.segmentmarkerlist),
                        static_cast<void *>(io.edgelist), static_cast<void *>(io.edgemarkerlist)})
            std::free(p);
    }
};

}  // namespace
}  // namespace varelto::dem

extern "C" int cal_volume(int count, const float *points, double *base, double *top, double *area, double *volume)
{
    using namespace varelto::dem;
    if (count < 3 || !points || (!area && !volume)) return 0;
    double lower = 1e32, upper = -1e32;
    for (int i = 0; i < count; ++i) {
        lower = std::min(lower, double{points[3 * i + 2]});
        upper = std::max(upper, double{points[3 * i + 2]});
    }
    if (base) lower = std::max(lower, *base);
    if (top) upper = std::min(upper, *top);
    std::vector<double> xy;
    std::vector<double> z;
    for (int i = 0; i < count; ++i) {
        const double h = points[3 * i + 2];
        if (!(h >= lower && h <= upper)) continue;
        // A point without a plan position cannot be triangulated.
        if (!std::isfinite(points[3 * i]) || !std::isfinite(points[3 * i + 1])) continue;
        xy.push_back(points[3 * i]);
        xy.push_back(points[3 * i + 1]);
        z.push_back(h);
    }
    double sum_area = 0, sum_volume = 0;
    if (z.size() > 2) {
        triangulateio in{};
        in.numberofpoints = static_cast<int>(z.size());
        in.pointlist = xy.data();
        TriangleOutput out;
        // No quality switch: Triangle adds no points, so every corner is a
        // kept point.
        char switches[] = "NQz";
        vexa_trianglulate(switches, &in, &out.io, nullptr);
        const int n = static_cast<int>(z.size());
        for (int t = 0; t < out.io.numberoftriangles && out.io.trianglelist; ++t) {
            const int *c = out.io.trianglelist + 3 * t;
            if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= n || c[1] >= n || c[2] >= n) continue;
            auto side = [&](int i, int j) {
                return std::hypot(xy[2 * c[i]] - xy[2 * c[j]], xy[2 * c[i] + 1] - xy[2 * c[j] + 1]);
            };
            const double a = side(0, 1), b = side(1, 2), e = side(2, 0), s = (a + b + e) / 2;
            const double A = std::sqrt(std::max(0.0, (s - a) * (s - b) * (s - e) * s));
            sum_area += A;
            sum_volume += A * ((z[c[0]] + z[c[1]] + z[c[2]]) / 3 - lower);
        }
    }
    if (area) *area = sum_area;
    if (volume) *volume = sum_volume;
    if (base) *base = lower;
    if (top) *top = upper;
    return 1;
}
