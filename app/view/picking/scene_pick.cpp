#include "view/picking/scene_pick.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PagedLOD>

#include "frame/view_flags.h"
#include "view/scene/frame_scene.h"

bool WithinPickTolerance(double dx, double dy)
{
    return std::fabs(dx) < kPickTolerance && std::fabs(dy) < kPickTolerance && std::hypot(dx, dy) < kPickTolerance;
}

bool SegmentHit(const osg::Vec2d &p, const osg::Vec2d &a, const osg::Vec2d &b)
{
    const double da = (p - a).length(), db = (p - b).length(), c = (b - a).length();
    const double near = da <= db ? da : db, far = da <= db ? db : da;
    if (near == 0) return true;
    if (c == 0) return false;
    const double cosine = std::clamp((near * near + c * c - far * far) / (2 * c * near), -1.0, 1.0);
    const double angle = std::acos(cosine);
    if (angle > 1.5707963267949) return false;
    return near * std::sin(angle) <= kPickTolerance;
}

bool RayTriangle(const osg::Vec3d &eye, const osg::Vec3d &d, const osg::Vec3d &a, const osg::Vec3d &b,
                 const osg::Vec3d &c, double *t)
{
    const osg::Vec3d e1 = b - a, e2 = c - a;
    const osg::Vec3d p = d ^ e2;
    double det = e1 * p;
    if (std::fabs(det) < 1e-9) return false;
    osg::Vec3d s = eye - a;
    if (det < 0) det = -det, s = -s;
    const double u = s * p;
    const osg::Vec3d q = s ^ e1;
    const double w = d * q;
    if (u < 0 || u > det || w < 0 || u + w > det) return false;
    // q was built from the sign-corrected s: t keeps its sign either way.
    *t = (e2 * q) / det;
    return true;
}

int PickTiePoint(vexa_t *ctx, const osg::Matrixd &window, double cx, double cy, ScenePoint *out)
{
    if (!ctx) return 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &p = ctx->wpt[i];
        if (!p.coord) continue;
        const osg::Vec3d at = osg::Vec3d(p.x, p.y, p.z) * window;
        if (!WithinPickTolerance(at.x() - cx, at.y() - cy)) continue;
        *out = {p.id, 2, p.x, p.y, p.z};
        return p.id;
    }
    return 0;
}

namespace {

osg::Matrixd WindowMatrix(const osg::Camera &camera)
{
    return camera.getViewMatrix() * camera.getProjectionMatrix() * camera.getViewport()->computeWindowMatrix();
}

// Whether the ray passes the node's bounding sphere (world coordinates).
bool RayPassesSphere(const osg::Vec3d &eye, const osg::Vec3d &d, const osg::Vec3d &m, double r)
{
    const osg::Vec3d v = m - eye;
    const double along = v * d;
    return v.length2() <= along * along + r * r;
}

// The dense points of layer 3: the first vertex within the tolerance, its
// running number in its tile.
int PickDense(osg::Group *layer, const osg::Matrixd &window, const osg::Vec3d &eye, const osg::Vec3d &d, double cx,
              double cy, ScenePoint *out)
{
    const osg::Matrixd toWorld = layer->getWorldMatrices().empty() ? osg::Matrixd() : layer->getWorldMatrices()[0];
    for (unsigned t = 0; t < layer->getNumChildren(); ++t) {
        auto *tile = dynamic_cast<osg::PagedLOD *>(layer->getChild(t));
        if (!tile) continue;
        const osg::BoundingSphere bound = tile->getBound();
        if (!RayPassesSphere(eye, d, osg::Vec3d(bound.center()) * toWorld, bound.radius())) continue;
        int visited = 0;
        for (int c = static_cast<int>(tile->getNumChildren()) - 1; c >= 0; --c) {
            const osg::Geode *geode = tile->getChild(c)->asGeode();
            if (!geode || geode->getNumDrawables() == 0) continue;
            const osg::Geometry *g = geode->getDrawable(0)->asGeometry();
            const auto *v = g ? dynamic_cast<const osg::Vec3dArray *>(g->getVertexArray()) : nullptr;
            if (!v) continue;
            for (size_t i = 0; i < v->size(); ++i) {
                const osg::Vec3d world = (*v)[i] * toWorld;
                const osg::Vec3d at = world * window;
                if (!WithinPickTolerance(at.x() - cx, at.y() - cy)) continue;
                const int number = 1 + visited + static_cast<int>(i);
                *out = {number, 3, world.x(), world.y(), world.z()};
                return number;
            }
            visited += static_cast<int>(v->size());
        }
    }
    return 0;
}

}  // namespace

int PickScenePoint(FrameScene &scene, vexa_t *ctx, double x, double y, ScenePoint *out)
{
    if (!ctx || !scene.viewer || vexa_thread_finish(ctx)) return 0;
    const osg::Camera &camera = *scene.viewer->getCamera();
    if (!camera.getViewport()) return 0;
    const osg::Matrixd window = WindowMatrix(camera);
    const double cx = x, cy = camera.getViewport()->height() - y;
    if (viewFlags[2])
        if (const int id = PickTiePoint(ctx, window, cx, cy, out)) return id;
    const osg::Vec3d eye = osg::Vec3d() * osg::Matrixd::inverse(camera.getViewMatrix());
    const osg::Matrixd unproject = osg::Matrixd::inverse(window);
    const osg::Vec3d nearPoint = osg::Vec3d(cx, cy, 0) * unproject;
    osg::Vec3d d = nearPoint - eye;
    if (d.length() > 0) d.normalize();
    if (viewFlags[3])
        if (const int n = PickDense(scene.layerGroups[kLayerDense].get(), window, eye, d, cx, cy, out)) return n;
    if (viewFlags[8] || viewFlags[6] || viewFlags[7] || spectralMode) {
        *out = {0, 0, nearPoint.x(), nearPoint.y(), 0};
        return 1;
    }
    return 0;
}
