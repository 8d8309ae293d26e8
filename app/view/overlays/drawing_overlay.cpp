/*
 * Builds a fresh, unlit geode from the given vertices on every call and keeps no state. The origin
 * is subtracted in double precision, before the positions are narrowed to the float array.
 */
#include "view/overlays/drawing_overlay.h"

#include <osg/Geometry>
#include <osg/LineWidth>

osg::ref_ptr<osg::Geode> BuildDrawingStrip(const std::vector<ScenePoint> &vertices, const osg::Vec3d &origin)
{
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    if (vertices.size() < 2) return geode;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    // With origin (100, 200, 0) the vertex (104, 205, 3) is stored as (4, 5, 3), which floats hold
    // exactly.
    for (const ScenePoint &p : vertices) v->push_back(osg::Vec3d(p.x, p.y, p.z) - origin);
    osg::ref_ptr<osg::Vec4Array> c = new osg::Vec4Array;
    c->push_back(osg::Vec4(1.0f, 1.0f, 0.0f, 1.0f));
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    g->setVertexArray(v);
    g->setColorArray(c, osg::Array::BIND_OVERALL);
    g->addPrimitiveSet(new osg::DrawArrays(GL_LINE_STRIP, 0, static_cast<GLsizei>(v->size())));
    g->getOrCreateStateSet()->setAttributeAndModes(new osg::LineWidth(2.0f), osg::StateAttribute::ON);
    g->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    geode->addDrawable(g);
    return geode;
}
