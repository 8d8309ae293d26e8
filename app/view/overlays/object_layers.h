// The stored measured objects' scene layers, rebuilt whole from the
// engine's arrays: 10 point objects, 11 lines, 12 polylines, 14 surfaces,
// 15 piles.
#pragma once

#include <vector>

#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/Vec3d>
#include <osg/Vec4>

#include <vexa.h>

// Empties the layer's group and fills it again: one geode per object in
// array order (point objects: one geode for all, blue points of size 4 over
// the positions of their ground points; a point object without its ground
// point is left out), lines and polylines as segments between consecutive
// points, surfaces and piles as closed rings, blue, width 2, a segment only
// where both ground points exist. Vertices relative to `origin`, which
// becomes the group's transform. Other layers: nothing.
void RebuildObjectLayer(vexa_t *ctx, int layer, osg::MatrixTransform *group, const osg::Vec3d &origin);

// The segment pairs of an object's ground points (closed: the last back to
// the first), as double positions; pairs with an unknown point left out.
std::vector<osg::Vec3d> ObjectSegments(vexa_t *ctx, const geo_t &object, bool closed);

// One unlit geometry of one colour over the points (relative to `origin`),
// drawn as `mode`.
osg::ref_ptr<osg::Geometry> OverlayGeometry(const std::vector<osg::Vec3d> &points, const osg::Vec3d &origin,
                                            const osg::Vec4 &colour, GLenum mode);
