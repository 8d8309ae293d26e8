/*
 * Copies the engine's stored objects into a scene layer, replacing its whole content.
 * RebuildObjectLayer picks the array and the closed flag from the layer number, ObjectSegments
 * resolves an object's point ids into pairs of positions, and OverlayGeometry turns positions into
 * a drawable with the origin taken off. The same origin has to go into the group's matrix, or the
 * layer would appear shifted by it.
 */
#include "view/overlays/object_layers.h"

#include <vector>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/LineWidth>
#include <osg/Point>

namespace {

const osg::Vec4 kStoredColour(0.0f, 0.0f, 1.0f, 1.0f);

}  // namespace

std::vector<osg::Vec3d> ObjectSegments(vexa_t *ctx, const geo_t &object, bool closed)
{
    std::vector<osg::Vec3d> out;
    if (!object.pts || object.npt <= 0) return out;
    const int n = object.npt;
    // Four points give three segments when open and four when closed; a single point gives none
    // when open.
    const int segments = closed ? n : n - 1;
    for (int i = 0; i < segments; ++i) {
        const wpt_t *a = vexa_get_gpt(ctx, object.pts[i]);
        const wpt_t *b = vexa_get_gpt(ctx, object.pts[(i + 1) % n]);
        // Dropping both ends together keeps the list even; GL_LINES pairs vertices purely by
        // position.
        if (!a || !b) continue;
        out.emplace_back(a->x, a->y, a->z);
        out.emplace_back(b->x, b->y, b->z);
    }
    return out;
}

void RebuildObjectLayer(vexa_t *ctx, int layer, osg::MatrixTransform *group, const osg::Vec3d &origin)
{
    if (!group) return;
    const geo_t *list = nullptr;
    int count = 0;
    bool closed = false;
    switch (layer) {
    case 10:
        list = ctx ? ctx->point : nullptr, count = ctx ? ctx->npoint : 0;
        break;
    case 11:
        list = ctx ? ctx->line : nullptr, count = ctx ? ctx->nline : 0;
        break;
    case 12:
        list = ctx ? ctx->pline : nullptr, count = ctx ? ctx->npline : 0;
        break;
    case 14:
        list = ctx ? ctx->surface : nullptr, count = ctx ? ctx->nsurface : 0, closed = true;
        break;
    case 15:
        list = ctx ? ctx->pile : nullptr, count = ctx ? ctx->npile : 0, closed = true;
        break;
    default:
        return;
    }
    // Reached only for a known layer, so other numbers leave the group untouched. A null ctx still
    // empties the group and moves it to the origin.
    group->removeChildren(0, group->getNumChildren());
    group->setMatrix(osg::Matrixd::translate(origin));
    if (!list || count <= 0) return;
    if (layer == 10) {
        std::vector<osg::Vec3d> points;
        for (int i = 0; i < count; ++i)
            if (const wpt_t *p = vexa_get_gpt(ctx, list[i].npt)) points.emplace_back(p->x, p->y, p->z);
        osg::ref_ptr<osg::Geometry> g = OverlayGeometry(points, origin, kStoredColour, GL_POINTS);
        g->getOrCreateStateSet()->setAttribute(new osg::Point(4.0f));
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        geode->addDrawable(g);
        group->addChild(geode);
        return;
    }
    // An object without a whole segment still gets a geode, with zero vertices, so child i stays
    // list[i].
    for (int i = 0; i < count; ++i) {
        osg::ref_ptr<osg::Geometry> g =
            OverlayGeometry(ObjectSegments(ctx, list[i], closed), origin, kStoredColour, GL_LINES);
        g->getOrCreateStateSet()->setAttributeAndModes(new osg::LineWidth(2.0f), osg::StateAttribute::ON);
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        geode->addDrawable(g);
        group->addChild(geode);
    }
}

osg::ref_ptr<osg::Geometry> OverlayGeometry(const std::vector<osg::Vec3d> &points, const osg::Vec3d &origin,
                                            const osg::Vec4 &colour, GLenum mode)
{
    osg::ref_ptr<osg::Vec3dArray> v = new osg::Vec3dArray;
    v->reserve(points.size());
    // Unlike the drawing strip, the differences stay in double precision.
    for (const osg::Vec3d &p : points) v->push_back(p - origin);
    osg::ref_ptr<osg::Vec4Array> c = new osg::Vec4Array;
    c->push_back(colour);
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    g->setVertexArray(v);
    g->setColorArray(c, osg::Array::BIND_OVERALL);
    g->addPrimitiveSet(new osg::DrawArrays(mode, 0, static_cast<GLsizei>(v->size())));
    g->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    return g;
}
