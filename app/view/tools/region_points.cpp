/*
 * Turns window points into ground points with the inverse of the camera's window matrix. In the 3D
 * view each point is slid along its pixel's ray to a given height, which ElevationPlaneHeight
 * supplies from the DSM or the tie points. The two functions share no state; the caller passes the
 * height from one to the other.
 */
#include "view/tools/region_points.h"

#include <cmath>

std::vector<GroundPoint> RegionMapPoints(const osg::Matrixd &window, const std::vector<ScenePoint> &vertices,
                                         bool planView, double planeZ)
{
    const osg::Matrixd back = osg::Matrixd::inverse(window);
    std::vector<GroundPoint> points;
    points.reserve(vertices.size());
    for (const ScenePoint &v : vertices) {
        const osg::Vec3d near = osg::Vec3d(v.x, v.y, 0.0) * back;
        GroundPoint p{near.x(), near.y()};
        if (!planView) {
            const osg::Vec3d far = osg::Vec3d(v.x, v.y, 1.0) * back;
            const double dz = far.z() - near.z();
            if (dz != 0.0 && std::isfinite(dz)) {
                // The plane's place along the ray: near z 1000, far z 0 and planeZ 750 give t =
                // 0.25, a quarter of the way.
                const double t = (planeZ - near.z()) / dz;
                p.x = near.x() + (far.x() - near.x()) * t;
                p.y = near.y() + (far.y() - near.y()) * t;
            }
        }
        points.push_back(p);
    }
    return points;
}

double ElevationPlaneHeight(const vexa_t *ctx, const dsm_t *dsm)
{
    // A minimum above the maximum marks a DSM without data, so the tie points decide.
    if (dsm && dsm->nx * dsm->ny > 0 && dsm->minh <= dsm->maxh) return 0.5 * (double(dsm->minh) + double(dsm->maxh));
    double sum = 0;
    int n = 0;
    for (int i = 0; ctx && i < ctx->nwpt; ++i)
        if (ctx->wpt[i].coord) sum += ctx->wpt[i].z, ++n;
    return n ? sum / n : 0.0;
}
