// The engine's entry to Triangle's constrained Delaunay triangulation: the
// points go to the library scaled into the unit square and come back as the
// caller gave them. Triangle's header stays in this file.

#include "triangle_output.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "vexa/store.h"
#include "vexa/tinstore.h"

#include <triangle.h>  // after vexa.h: it defines `vertex` and `triangle` as types

extern "C" void vexa_trianglulate(const char *switches, struct triangulateio *in, struct triangulateio *out,
                                  struct triangulateio *vorout)
{
    if (!switches || !in || !out) return;
    const int n = in->numberofpoints;
    REAL *p = in->pointlist;
    double minx = DBL_MAX, miny = DBL_MAX, maxx = -DBL_MAX, maxy = -DBL_MAX;
    for (int i = 0; p && i < n; ++i) {
        minx = std::fmin(minx, p[2 * i]);
        maxx = std::fmax(maxx, p[2 * i]);
        miny = std::fmin(miny, p[2 * i + 1]);
        maxy = std::fmax(maxy, p[2 * i + 1]);
    }
    const double s = std::fmin(1 / (maxx - minx), 1 / (maxy - miny));
    // Triangle ends the process on fewer than three points or points that
    // coincide; such input gets no triangles instead.
    if (!p || n < 3 || !std::isfinite(s) || !(s > 0)) {
        out->numberoftriangles = 0;
        out->trianglelist = nullptr;
        return;
    }
    for (int i = 0; i < n; ++i) {
        p[2 * i] = (p[2 * i] - minx) * s;
        p[2 * i + 1] = (p[2 * i + 1] - miny) * s;
    }
    triangulate(const_cast<char *>(switches), in, out, vorout);
    for (int i = 0; i < n; ++i) {
        p[2 * i] = p[2 * i] / s + minx;
        p[2 * i + 1] = p[2 * i + 1] / s + miny;
    }
}

void varelto::free_triangle_output(triangulateio &out)
{
    std::free(out.pointlist);
    std::free(out.pointattributelist);
    std::free(out.pointmarkerlist);
    std::free(out.trianglelist);
    std::free(out.triangleattributelist);
    std::free(out.neighborlist);
    std::free(out.segmentlist);
    std::free(out.segmentmarkerlist);
    std::free(out.edgelist);
    std::free(out.edgemarkerlist);
    out = triangulateio{};
}
