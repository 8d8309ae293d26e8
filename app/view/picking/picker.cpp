/*
 * Finds what lies under a window position by walking the scene on the CPU. PickHits starts a
 * Picker at the camera's children; the visitor chooses among LOD children, drops geodes whose
 * layer is excluded or whose box is out of reach, and tests the rest as points or as triangles.
 * Point layers are measured in pixels from the cursor, other layers by a ray through it. Both ways
 * end in Record, which collects every accepted hit, and PickHits finally sorts them from near to
 * far.
 */
#include "view/picking/picker.h"

#include <algorithm>
#include <cmath>

#include <osg/Camera>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Image>
#include <osg/LOD>
#include <osg/NodeVisitor>
#include <osg/PagedLOD>
#include <osg/Texture2D>

namespace {

bool Finite(const osg::Vec3d &p) { return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z()); }

// The 2D texture with an image in unit 0 of a state set, if any.
const osg::Texture2D *TextureOf(const osg::StateSet *state)
{
    if (!state) return nullptr;
    const auto *texture =
        dynamic_cast<const osg::Texture2D *>(state->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
    return texture && texture->getImage() ? texture : nullptr;
}

// Keeps references to the two callbacks, so it must not outlive the call that passed them.
// Children that are switched off are not visited.
class Picker : public osg::NodeVisitor {
public:
    Picker(const osg::Camera &camera, double x, double y, double tolerance, const PickLayerOf &layerOf,
           const PickUsesTolerance &usesTolerance)
        : osg::NodeVisitor(TRAVERSE_ACTIVE_CHILDREN), x_(x), y_(y), tolerance_(tolerance), layerOf_(layerOf),
          usesTolerance_(usesTolerance)
    {
        // OSG multiplies a point from the left, so this product applies view, projection and
        // viewport in that order and takes world coordinates to pixels, with the depth from 0 to
        // 1.
        window_ = camera.getViewMatrix() * camera.getProjectionMatrix() *
                  camera.getViewport()->computeWindowMatrix();
        const osg::Matrixd unproject = osg::Matrixd::inverse(window_);
        // The cursor at depths 0 and 1, taken back to the world, gives the two ends of the pick
        // ray.
        near_ = osg::Vec3d(x, y, 0) * unproject;
        const osg::Vec3d far = osg::Vec3d(x, y, 1) * unproject;
        segment_ = (far - near_).length();
        direction_ = far - near_;
        // For a ray of no length the direction stays zero; the determinant in Intersect is then 0
        // and no triangle is hit.
        if (direction_.length() > 0) direction_.normalize();
        eye_ = osg::Vec3d() * osg::Matrixd::inverse(camera.getViewMatrix());
    }

    std::vector<PickHit> hits;

    void apply(osg::PagedLOD &node) override { apply(static_cast<osg::LOD &>(node)); }
    // A nested camera has a view and projection of its own, for which window_ would not hold, so
    // its subtree is left out. This is also why PickHits visits the children of the main camera
    // and not the camera itself.
    void apply(osg::Camera &) override {}

    // The children the renderer would draw from here.
    void apply(osg::LOD &lod) override
    {
        const osg::Matrixd toWorld = osg::computeLocalToWorld(getNodePath());
        const osg::Vec3d centre = osg::Vec3d(lod.getCenter()) * toWorld;
        double d = (centre - eye_).length();
        // In this mode the ranges are in pixels: the centre and a point one radius away are
        // projected, and twice their distance is the size. Points 50 pixels apart give 100.
        if (lod.getRangeMode() == osg::LOD::PIXEL_SIZE_ON_SCREEN) {
            const double r = lod.getRadius() >= 0 ? lod.getRadius() : lod.getBound().radius();
            const osg::Vec3d a = osg::Vec3d(centre.x() + r, centre.y(), centre.z()) * window_;
            const osg::Vec3d b = centre * window_;
            d = 2 * std::hypot(a.x() - b.x(), a.y() - b.y());
        }
        // The numbers of children and ranges can differ, so only indexes valid for both are looked
        // at.
        const unsigned n = std::min(lod.getNumChildren(), static_cast<unsigned>(lod.getNumRanges()));
        bool visited = false;
        // A range includes its minimum but not its maximum: with 0 to 100 and 100 to 500, a value
        // of 100 picks just the second. Where ranges overlap, each matching child is visited.
        for (unsigned i = 0; i < n; ++i)
            if (lod.getMinRange(i) <= d && d < lod.getMaxRange(i)) {
                lod.getChild(i)->accept(*this);
                visited = true;
            }
        if (!visited && lod.getNumChildren() > 0) lod.getChild(lod.getNumChildren() - 1)->accept(*this);
    }

    void apply(osg::Geode &geode) override
    {
        const osg::NodePath &path = getNodePath();
        // A negative layer excludes the geode; without a callback nothing can be picked.
        const int layer = layerOf_ ? layerOf_(path) : -1;
        if (layer < 0) return;
        const osg::Matrixd toWorld = osg::computeLocalToWorld(path);
        const osg::Matrixd toWindow = toWorld * window_;
        if (!OnScreen(geode.getBoundingBox(), toWindow)) return;
        const bool points = usesTolerance_ && usesTolerance_(layer);
        for (unsigned i = 0; i < geode.getNumDrawables(); ++i) {
            const osg::Geometry *g = geode.getDrawable(i)->asGeometry();
            if (!g) continue;
            const osg::Array *array = g->getVertexArray();
            const auto *doubles = dynamic_cast<const osg::Vec3dArray *>(array);
            const auto *floats = dynamic_cast<const osg::Vec3Array *>(array);
            if (!doubles && !floats) continue;
            // Indexes from count upwards are skipped below, so a bad index cannot read past the
            // vertex array.
            const unsigned count = array->getNumElements();
            const auto world = [&](unsigned k) {
                return (doubles ? (*doubles)[k] : osg::Vec3d((*floats)[k])) * toWorld;
            };
            for (unsigned s = 0; s < g->getNumPrimitiveSets(); ++s) {
                const osg::PrimitiveSet *set = g->getPrimitiveSet(s);
                if (points) {
                    if (set->getMode() != GL_POINTS) continue;
                    for (unsigned k = 0; k < set->getNumIndices(); ++k)
                        if (set->index(k) < count) Record(world(set->index(k)), layer, true);
                    continue;
                }
                // The callback receives positions within the set; set->index turns them into
                // vertex numbers.
                ForEachTriangle(*set, [&](unsigned a, unsigned b, unsigned c) {
                    const unsigned ia = set->index(a), ib = set->index(b), ic = set->index(c);
                    if (ia >= count || ib >= count || ic >= count) return;
                    double u = 0, v = 0, t = 0;
                    if (!Intersect(world(ia), world(ib), world(ic), &u, &v, &t)) return;
                    // A see-through texel does not stop the ray, so what shows through it can be
                    // picked instead.
                    if (Transparent(*g, path, ia, ib, ic, u, v)) return;
                    Record(near_ + direction_ * t, layer, false);
                });
            }
        }
    }

private:
    // The screen pre-test on the slightly enlarged bounding box: false when
    // its window rectangle cannot reach the pick square. A box that does not
    // project cleanly (a corner behind the eye) is always tested.
    bool OnScreen(const osg::BoundingBox &box, const osg::Matrixd &toWindow) const
    {
        if (!box.valid()) return true;
        double largest = 1;
        for (double v : {box.xMin(), box.xMax(), box.yMin(), box.yMax(), box.zMin(), box.zMax()})
            largest = std::max(largest, std::fabs(v));
        // The margin grows with the largest coordinate, as rounding errors do: about 0.48 at
        // 1,000,000, and never below the value for 1.
        const double e = 4 * 1.1920929e-07 * largest;
        double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
        for (int k = 0; k < 8; ++k) {
            // The three bits of k choose the minimum or maximum for each axis; k = 5 takes the
            // largest x, the smallest y and the largest z.
            const osg::Vec3d corner((k & 1 ? box.xMax() + e : box.xMin() - e),
                                    (k & 2 ? box.yMax() + e : box.yMin() - e),
                                    (k & 4 ? box.zMax() + e : box.zMin() - e));
            const osg::Vec3d p = corner * toWindow;
            // Written as a negated range so that a depth that is not a number also counts as not
            // projecting cleanly.
            if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !(p.z() >= 0 && p.z() <= 1)) return true;
            minX = std::min(minX, p.x()), maxX = std::max(maxX, p.x());
            minY = std::min(minY, p.y()), maxY = std::max(maxY, p.y());
        }
        // The box rectangle and the pick square overlap or touch. With x 100 and tolerance 5, a
        // box from 105 on is tested and one from 106 on is rejected.
        return minX <= x_ + tolerance_ && x_ - tolerance_ <= maxX && minY <= y_ + tolerance_ && y_ - tolerance_ <= maxY;
    }

    // The set's triangles as index triples into the set.
    template <class F>
    static void ForEachTriangle(const osg::PrimitiveSet &set, const F &triangle)
    {
        const unsigned n = set.getNumIndices();
        switch (set.getMode()) {
        case GL_TRIANGLES:
            // Leftover indexes that fill no triangle are ignored: 8 indexes give 2 triangles.
            for (unsigned m = 0; 3 * m + 2 < n; ++m) triangle(3 * m, 3 * m + 1, 3 * m + 2);
            break;
        case GL_TRIANGLE_STRIP:
            // The winding alternates along a strip, which does not matter because Intersect
            // accepts either face.
            for (unsigned k = 2; k < n; ++k) triangle(k - 2, k - 1, k);
            break;
        case GL_TRIANGLE_FAN:
        case GL_POLYGON:
            for (unsigned k = 2; k < n; ++k) triangle(0, k - 1, k);
            break;
        case GL_QUADS:
            for (unsigned m = 0; 4 * m + 3 < n; ++m) {
                triangle(4 * m, 4 * m + 1, 4 * m + 2);
                triangle(4 * m, 4 * m + 2, 4 * m + 3);
            }
            break;
        case GL_QUAD_STRIP:
            for (unsigned m = 0; 2 * m + 3 < n; ++m) {
                // A quad strip stores its corners in pairs, so the way round the first quad is 0,
                // 1, 3, 2, and it is split along 0 to 3.
                triangle(2 * m, 2 * m + 1, 2 * m + 3);
                triangle(2 * m, 2 * m + 3, 2 * m + 2);
            }
            break;
        default:
            break;
        }
    }

    // The pick ray from the near point against ABC (either face), within
    // the near-to-far segment.
    bool Intersect(const osg::Vec3d &a, const osg::Vec3d &b, const osg::Vec3d &c, double *u, double *v,
                   double *t) const
    {
        const osg::Vec3d e1 = b - a, e2 = c - a;
        const osg::Vec3d p = direction_ ^ e2;
        const double det = e1 * p;
        // The ray runs parallel to the triangle, or the triangle has no area. Only the size of the
        // determinant is tested, not its sign, so back faces count as well.
        if (std::fabs(det) < 1e-14) return false;
        const osg::Vec3d s = near_ - a;
        *u = (s * p) / det;
        if (*u < 0 || *u > 1) return false;
        const osg::Vec3d q = s ^ e1;
        *v = (direction_ * q) / det;
        // u and v are the weights of B and C; 0.7 and 0.5 are each in range, but their sum of 1.2
        // lies outside the triangle.
        if (*v < 0 || *u + *v > 1) return false;
        *t = (e2 * q) / det;
        return *t >= 0 && *t <= segment_;
    }

    // Whether the texel at the hit is fully transparent (alpha below 0.1).
    // The texture is the geometry's own, else the deepest one on the path.
    static bool Transparent(const osg::Geometry &g, const osg::NodePath &path, unsigned ia, unsigned ib, unsigned ic,
                            double u, double v)
    {
        const auto *coords = dynamic_cast<const osg::Vec2Array *>(g.getTexCoordArray(0));
        // Without usable texture coordinates for all three corners the triangle counts as solid.
        if (!coords || std::max({ia, ib, ic}) >= coords->size()) return false;
        const osg::Texture2D *texture = TextureOf(g.getStateSet());
        // The path is walked from the geode up towards the root and stops at the first texture
        // found.
        for (auto node = path.rbegin(); !texture && node != path.rend(); ++node)
            texture = TextureOf((*node)->getStateSet());
        if (!texture) return false;
        const float fu = static_cast<float>(u), fv = static_cast<float>(v);
        // With u 0.25 and v 0.5 the corners weigh 0.25, 0.25 and 0.5.
        const osg::Vec2 at = (*coords)[ia] * (1 - fu - fv) + (*coords)[ib] * fu + (*coords)[ic] * fv;
        return texture->getImage()->getColor(at).a() < 0.1f;
    }

    void Record(const osg::Vec3d &position, int layer, bool points)
    {
        const osg::Vec3d p = position * window_;
        // Hits outside the near and far planes are dropped. Keeping out values that are not finite
        // also gives the sort in PickHits a consistent order.
        if (!Finite(p) || p.z() < 0 || p.z() > 1) return;
        const double distance = std::hypot(p.x() - x_, p.y() - y_);
        // Only points need this check, since a triangle hit lies on the ray through the cursor.
        if (points && distance > tolerance_) return;
        PickHit hit;
        hit.world = hit.local = position;
        hit.heightKnown = true;
        hit.layer = layer;
        hit.depth = p.z();
        hit.pixelDistance = distance;
        hits.push_back(hit);
    }

    double x_, y_, tolerance_;
    const PickLayerOf &layerOf_;
    const PickUsesTolerance &usesTolerance_;
    osg::Matrixd window_;
    osg::Vec3d near_, direction_, eye_;
    double segment_ = 0;
};

}  // namespace

std::vector<PickHit> PickHits(osg::Camera *camera, double x, double y, double tolerance,
                              const PickLayerOf &layerOf, const PickUsesTolerance &usesTolerance)
{
    // The Picker constructor uses the viewport without checking it.
    if (!camera || !camera->getViewport()) return {};
    Picker picker(*camera, x, y, tolerance, layerOf, usesTolerance);
    for (unsigned i = 0; i < camera->getNumChildren(); ++i) camera->getChild(i)->accept(picker);
    // A smaller depth is nearer to the eye. At equal depth the hit closer to the cursor comes
    // first, and full ties keep the order in which the scene was walked.
    std::stable_sort(picker.hits.begin(), picker.hits.end(), [](const PickHit &a, const PickHit &b) {
        return a.depth != b.depth ? a.depth < b.depth : a.pixelDistance < b.pixelDistance;
    });
    return picker.hits;
}
