/*
 * Answers what the cursor points at in two ways: by projecting stored points and outlines into
 * window pixels, and by sending a ray from the eye through the layers' tiles. The two functions
 * taking a FrameScene first make sure that no job holds the context, then turn the cursor's y
 * upwards and build one world-to-window matrix for the helpers. Candidates are tried in a fixed
 * order under the shared view flags, and the first kind that hits ends the search. Tiles are
 * rejected by bounding sphere before their vertices or triangles are read.
 */
#include "view/picking/scene_pick.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PagedLOD>
#include <osg/Texture2D>
#include <scene/elevation_ramp.h>

#include "frame/view_flags.h"
#include "view/scene/frame_scene.h"

bool WithinPickTolerance(double dx, double dy)
{
    // The axis tests alone would accept a square: (11.4, 11.4) passes both but has length 16.12
    // and misses. A NaN offset fails every comparison and so is no hit.
    return std::fabs(dx) < kPickTolerance && std::fabs(dy) < kPickTolerance && std::hypot(dx, dy) < kPickTolerance;
}

bool SegmentHit(const osg::Vec2d &p, const osg::Vec2d &a, const osg::Vec2d &b)
{
    // Works from the three side lengths: the law of cosines gives the angle at the nearer end, and
    // near * sin(angle) is the distance to the line. For P (50, 16) and A (0, 0), B (100, 0), near
    // is 52.5 and the result is 16, still a hit.
    const double da = (p - a).length(), db = (p - b).length(), c = (b - a).length();
    const double near = da <= db ? da : db, far = da <= db ? db : da;
    // Must come before the division by near below; P exactly on an end is a hit even when A and B
    // coincide.
    if (near == 0) return true;
    if (c == 0) return false;
    // Rounding can push the quotient just past 1 for a P on the segment; acos would then give NaN
    // and the hit would be lost.
    const double cosine = std::clamp((near * near + c * c - far * far) / (2 * c * near), -1.0, 1.0);
    const double angle = std::acos(cosine);
    // An angle over 90 degrees puts P beyond the nearer end. P (101, 3) against (0, 0)-(100, 0)
    // has cosine -0.32 and misses although it is 3.2 px from B.
    if (angle > 1.5707963267949) return false;
    return near * std::sin(angle) <= kPickTolerance;
}

bool RayTriangle(const osg::Vec3d &eye, const osg::Vec3d &d, const osg::Vec3d &a, const osg::Vec3d &b,
                 const osg::Vec3d &c, double *t)
{
    const osg::Vec3d e1 = b - a, e2 = c - a;
    const osg::Vec3d p = d ^ e2;
    double det = e1 * p;
    // Rejects rays parallel to the plane and triangles without area, for which the division below
    // has no usable result.
    if (std::fabs(det) < 1e-9) return false;
    osg::Vec3d s = eye - a;
    // A triangle seen from its other face gives a negative det. Flipping s as well lets the range
    // tests below assume a positive det for both faces.
    if (det < 0) det = -det, s = -s;
    const double u = s * p;
    const osg::Vec3d q = s ^ e1;
    const double w = d * q;
    // u and w are barycentric coordinates still multiplied by det, hence the comparison with det
    // instead of 1. Edges count as inside, so a ray through a shared edge can hit both neighbours.
    if (u < 0 || u > det || w < 0 || u + w > det) return false;
    // q was built from the sign-corrected s: t keeps its sign either way.
    *t = (e2 * q) / det;
    // The sign of t is not tested: a triangle behind the eye also returns true, and the caller has
    // to reject it.
    return true;
}

int PickTiePoint(vexa_t *ctx, const osg::Matrixd &window, double cx, double cy, ScenePoint *out)
{
    if (!ctx) return 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &p = ctx->wpt[i];
        if (!p.coord) continue;
        const osg::Vec3d at = osg::Vec3d(p.x, p.y, p.z) * window;
        // The first match wins, not the closest: a point 10 px away hides a later one 2 px away.
        if (!WithinPickTolerance(at.x() - cx, at.y() - cy)) continue;
        *out = {p.id, 2, p.x, p.y, p.z};
        return p.id;
    }
    return 0;
}

namespace {

osg::Matrixd WindowMatrix(const osg::Camera &camera)
{
    // OSG multiplies row vectors from the left, so the matrices apply in reading order. The
    // viewport is dereferenced unchecked; callers test it first.
    return camera.getViewMatrix() * camera.getProjectionMatrix() * camera.getViewport()->computeWindowMatrix();
}

// Whether the ray passes the node's bounding sphere (world coordinates).
bool RayPassesSphere(const osg::Vec3d &eye, const osg::Vec3d &d, const osg::Vec3d &m, double r)
{
    const osg::Vec3d v = m - eye;
    const double along = v * d;
    // Pythagoras without a square root; d must have unit length. With v = (3, 0, 4) and d = (0, 0,
    // 1), 25 <= 16 + r * r holds from r = 3. Squaring along also lets spheres behind the eye pass.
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
        // Only the centre goes through the layer's transform; the radius is used as stored, which
        // presumes a transform that does not enlarge.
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
                // Counts from 1 across the children already visited, last child first. If the last
                // child holds 100 vertices, index 4 of the one before it becomes 105, so the
                // number depends on which levels are loaded.
                const int number = 1 + visited + static_cast<int>(i);
                *out = {number, 3, world.x(), world.y(), world.z()};
                return number;
            }
            visited += static_cast<int>(v->size());
        }
    }
    return 0;
}

// The textured model of layer 9: the nearest triangle hit in front of the
// eye, per drawable the first hit nearer than the best so far; a tile's
// coarser children are passed over once a finer one was hit. Triangles come
// from the drawables' triangle sets (the tiles share corners by index).
bool PickTextured(osg::Group *layer, const osg::Vec3d &eye, const osg::Vec3d &d, osg::Vec3d *hit)
{
    const osg::Matrixd toWorld = layer->getWorldMatrices().empty() ? osg::Matrixd() : layer->getWorldMatrices()[0];
    // The ray in the tiles' own coordinates (an affine map keeps the
    // distance parameter along it): the vertices are used as stored.
    const osg::Matrixd toLocal = osg::Matrixd::inverse(toWorld);
    // The eye is a point and takes the full matrix; the direction takes only the 3x3 part, since a
    // translation must not bend it. With a layer moved by (1000, 2000, 0), eye (1000, 2000, 10)
    // becomes (0, 0, 10) and d stays the same.
    const osg::Vec3d eyeLocal = eye * toLocal, dLocal = osg::Matrixd::transform3x3(d, toLocal);
    // Shared by all tiles, so a later tile replaces the hit only with a nearer one.
    double best = DBL_MAX;
    bool found = false;
    for (unsigned t = 0; t < layer->getNumChildren(); ++t) {
        auto *tile = dynamic_cast<osg::PagedLOD *>(layer->getChild(t));
        if (!tile) continue;
        const osg::BoundingSphere bound = tile->getBound();
        if (!RayPassesSphere(eye, d, osg::Vec3d(bound.center()) * toWorld, bound.radius())) continue;
        for (int c = static_cast<int>(tile->getNumChildren()) - 1; c >= 0; --c) {
            const osg::Geode *geode = tile->getChild(c)->asGeode();
            if (!geode || geode->getNumDrawables() == 0) continue;
            bool hitHere = false;
            for (unsigned k = 0; k < geode->getNumDrawables(); ++k) {
                const osg::Geometry *g = geode->getDrawable(k)->asGeometry();
                const auto *v = g ? dynamic_cast<const osg::Vec3dArray *>(g->getVertexArray()) : nullptr;
                if (!v) continue;
                bool done = false;
                for (unsigned s = 0; s < g->getNumPrimitiveSets() && !done; ++s) {
                    const osg::PrimitiveSet *set = g->getPrimitiveSet(s);
                    if (set->getMode() != GL_TRIANGLES) continue;
                    // Written as i + 2 < count because the count is unsigned: an empty set ends at
                    // once and an incomplete last triple is ignored.
                    for (unsigned i = 0; i + 2 < set->getNumIndices() && !done; i += 3) {
                        const unsigned a = set->index(i), b = set->index(i + 1), e = set->index(i + 2);
                        if (a >= v->size() || b >= v->size() || e >= v->size()) continue;
                        double along = 0;
                        // RayTriangle accepts the whole line, so hits behind the eye are dropped
                        // here: from an eye at z = 10 looking down, a triangle at z = 20 gives
                        // -10, one at z = 1 gives 9.
                        if (!RayTriangle(eyeLocal, dLocal, (*v)[a], (*v)[b], (*v)[e], &along) ||
                            along < 0 || along >= best)
                            continue;
                        best = along;
                        *hit = (eyeLocal + dLocal * along) * toWorld;
                        found = hitHere = done = true;
                    }
                }
            }
            if (hitHere) break;
        }
    }
    return found;
}

}  // namespace

void HeightFromColorRamp(const dsm_t &record, osg::Group *layer, double X, double Y, double *height)
{
    if (!layer || !record.tiles) return;
    // Child k and record.tiles[k] are paired by index, so the loop stays within the shorter of the
    // two; a negative product counts as no tiles.
    const unsigned tiles = std::min(layer->getNumChildren(), static_cast<unsigned>(std::max(0, record.nx * record.ny)));
    for (unsigned k = 0; k < tiles; ++k) {
        const auto *tile = dynamic_cast<const osg::PagedLOD *>(layer->getChild(k));
        if (!tile) continue;
        // The finest level loaded: the last child with a textured drawable.
        const osg::Image *image = nullptr;
        for (int c = static_cast<int>(tile->getNumChildren()) - 1; c >= 0 && !image; --c) {
            const osg::Geode *geode = tile->getChild(c)->asGeode();
            if (!geode || geode->getNumDrawables() == 0) continue;
            const osg::StateSet *state = geode->getDrawable(0)->getStateSet();
            const auto *texture = state ? dynamic_cast<const osg::Texture2D *>(
                                              state->getTextureAttribute(0, osg::StateAttribute::TEXTURE))
                                        : nullptr;
            // Only square pictures qualify, because ramp_texel below is given a single side
            // length.
            if (texture && texture->getImage() && texture->getImage()->s() == texture->getImage()->t())
                image = texture->getImage();
        }
        int column = 0, row = 0;
        // The pixel is read below as three bytes, so other formats are passed over. A tile that
        // does not contain (X, Y) also moves on to the next, leaving `height` untouched.
        if (!image || image->getPixelFormat() != GL_RGB || image->getDataType() != GL_UNSIGNED_BYTE ||
            !qvb_scene::ramp_texel(record.tiles[k], image->s(), X, Y, &column, &row))
            continue;
        const unsigned char *px = image->data(column, row);
        double lowest = 0, highest = 0;
        qvb_scene::ramp_range(record, &lowest, &highest);
        // The bytes are scaled to 0..1 for the ramp; over a range of 10 to 90, pure green reads
        // back as 50.
        qvb_scene::ramp_height(px[0] / 255.0f, px[1] / 255.0f, px[2] / 255.0f, lowest, highest, height);
        return;
    }
}

int PickObjectAt(vexa_t *ctx, const osg::Matrixd &window, double cx, double cy, int *kind, double position[3])
{
    if (!ctx) return 0;
    const osg::Vec2d cursor(cx, cy);
    // Returns null, with `at` unset, when the id has no ground point; callers must test the result
    // before using the coordinates.
    const auto projected = [&](int gptId, osg::Vec2d *at) {
        const wpt_t *p = vexa_get_gpt(ctx, gptId);
        if (!p) return static_cast<const wpt_t *>(nullptr);
        const osg::Vec3d w = osg::Vec3d(p->x, p->y, p->z) * window;
        *at = osg::Vec2d(w.x(), w.y());
        return p;
    };
    if (viewFlags[15])
        for (int i = 0; i < ctx->npoint; ++i) {
            osg::Vec2d at;
            const wpt_t *p = projected(ctx->point[i].npt, &at);
            if (!p || !WithinPickTolerance(at.x() - cx, at.y() - cy)) continue;
            *kind = 11;
            position[0] = p->x, position[1] = p->y, position[2] = p->z;
            return ctx->point[i].id;
        }
    struct Chains {
        int flag, kind;
        const geo_t *list;
        int count;
        bool closed;
    };
    // The order of this list decides which kind wins where outlines overlap. Each entry pairs a
    // view flag with the kind reported, and the two do not run in parallel.
    for (const Chains &c : {Chains{10, 6, ctx->line, ctx->nline, false}, Chains{11, 8, ctx->pline, ctx->npline, false},
                            Chains{12, 7, ctx->curve, ctx->ncurve, false},
                            Chains{13, 9, ctx->surface, ctx->nsurface, true},
                            Chains{14, 10, ctx->pile, ctx->npile, false}}) {
        if (!viewFlags[c.flag] || !c.list) continue;
        for (int i = 0; i < c.count; ++i) {
            const geo_t &g = c.list[i];
            if (!g.pts) continue;
            // Three points give two segments when open and three when closed, the last running
            // from point 2 back to 0 through the modulo. With npt 0 the loop never runs, so the
            // modulo never divides by zero.
            const int segments = c.closed ? g.npt : g.npt - 1;
            for (int j = 0; j < segments; ++j) {
                osg::Vec2d a, b;
                // An unresolved end drops only the segments that touch it; the rest of the outline
                // can still be hit.
                if (!projected(g.pts[j], &a) || !projected(g.pts[(j + 1) % g.npt], &b)) continue;
                if (!SegmentHit(cursor, a, b)) continue;
                *kind = c.kind;
                return g.id;
            }
        }
    }
    if (viewFlags[2]) {
        ScenePoint hit;
        if (const int id = PickTiePoint(ctx, window, cx, cy, &hit)) {
            *kind = 2;
            position[0] = hit.x, position[1] = hit.y, position[2] = hit.z;
            return id;
        }
    }
    return 0;
}

int PickMeasuredObject(FrameScene &scene, vexa_t *ctx, double x, double y, int *kind, double position[3])
{
    // Has to precede any read of the context's arrays. The 0 means busy, unlike the -1 for finding
    // nothing, so callers must keep the two apart.
    if (ctx && vexa_thread_finish(ctx)) return 0;
    if (!ctx || !scene.viewer || !scene.viewer->getCamera()->getViewport()) return -1;
    const osg::Camera &camera = *scene.viewer->getCamera();
    const osg::Matrixd window = WindowMatrix(camera);
    // The cursor's y runs downwards, the window matrix's upwards: in a viewport 100 high, y = 30
    // becomes 70.
    const double cx = x, cy = camera.getViewport()->height() - y;
    if (const int id = PickObjectAt(ctx, window, cx, cy, kind, position)) return id;
    if (viewFlags[3] && scene.layerGroups[kLayerDense]) {
        const osg::Vec3d eye = osg::Vec3d() * osg::Matrixd::inverse(camera.getViewMatrix());
        // Window depth 0 unprojects to the near plane, so the ray runs from the eye through the
        // cursor's point there. It is normalised next because the sphere test needs a unit vector.
        osg::Vec3d d = osg::Vec3d(cx, cy, 0) * osg::Matrixd::inverse(window) - eye;
        if (d.length() > 0) d.normalize();
        ScenePoint hit;
        if (const int n = PickDense(scene.layerGroups[kLayerDense].get(), window, eye, d, cx, cy, &hit)) {
            *kind = 3;
            position[0] = hit.x, position[1] = hit.y, position[2] = hit.z;
            return n;
        }
    }
    return -1;
}

int PickScenePoint(FrameScene &scene, vexa_t *ctx, double x, double y, ScenePoint *out)
{
    // The null test on ctx comes first so that vexa_thread_finish is never called without a
    // context.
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
    osg::Vec3d surface;
    if (viewFlags[5] && scene.layerGroups[kLayerTex] && PickTextured(scene.layerGroups[kLayerTex].get(), eye, d, &surface)) {
        *out = {0, 0, surface.x(), surface.y(), surface.z()};
        return 1;
    }
    // The near plane point's x and y serve as the map position, which holds as long as the view
    // looks straight down with parallel rays. The height starts at 0 and stays so unless a readout
    // finds a tile.
    if (viewFlags[8] || viewFlags[6] || viewFlags[7] || spectralMode) {
        *out = {0, 0, nearPoint.x(), nearPoint.y(), 0};
        if (spectralMode) return 1;
        // The map point in the record's own plane: the layer's transform
        // carries the origin its tiles are relative to, so world it is.
        const auto readout = [&](int layer, const dsm_t *record) {
            osg::MatrixTransform *group = scene.layerGroups[layer].get();
            if (!group || !record) return;
            HeightFromColorRamp(*record, group, nearPoint.x(), nearPoint.y(), &out->z);
        };
        // The DTM takes precedence when both flags are set. The result is 1 even if no height was
        // read, since the map position itself is valid.
        if (viewFlags[7])
            readout(kLayerDtm, scene.dtm);
        else if (viewFlags[6])
            readout(kLayerDsm, scene.dsm);
        return 1;
    }
    return 0;
}
