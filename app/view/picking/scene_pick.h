// What lies under a window position of the 3D view: tie points and dense
// points within 16 pixels of their projection, the model surface along the
// eye ray, the map plane of a 2D product view.
#pragma once

#include <osg/Matrixd>
#include <osg/Vec3d>

#include <dem.h>
#include <vexa.h>

#include "view/picking/scene_point.h"

namespace osg {
class Group;
}

struct FrameScene;

// Pick tolerance in window pixels.
inline constexpr double kPickTolerance = 16.0;

// Whether a projected point (dx, dy) away from the cursor is a hit: every
// bound strict.
bool WithinPickTolerance(double dx, double dy);

// The segment rule: P within 16 px of the projected segment AB, measured
// from the nearer end; a P beyond that end never hits.
bool SegmentHit(const osg::Vec2d &p, const osg::Vec2d &a, const osg::Vec2d &b);

// Ray (eye, d) against the triangle ABC, both faces; t along d when hit.
bool RayTriangle(const osg::Vec3d &eye, const osg::Vec3d &d, const osg::Vec3d &a, const osg::Vec3d &b,
                 const osg::Vec3d &c, double *t);

// The first tie point in array order (computed positions only) whose
// projection through `window` (view x projection x viewport window; y up) lies
// within the tolerance of (cx, cy). Its id, 0 when none.
int PickTiePoint(vexa_t *ctx, const osg::Matrixd &window, double cx, double cy, ScenePoint *out);

// The point under the mouse at (x, y) (window pixels, y downwards) of the
// scene as shown: tie points, dense points, the textured model, the map plane
// of a 2D view (with the height of a shown DTM, else DSM). 0 when nothing (and
// while a job holds the context).
int PickScenePoint(FrameScene &scene, vexa_t *ctx, double x, double y, ScenePoint *out);

// The measured object or point under the mouse at window position (cx, cy)
// (y upwards) through `window`, the shown kinds in this order: point objects
// (kind 11, `position` its ground point), lines (6), polylines (8), curves
// (7), surfaces (9, closed outlines), stockpiles (10) by the segment rule
// (`position` left alone), tie points (2, `position` the point). Kinds are
// `SelectionKind`s. The object's or tie point's id; 0 when none.
int PickObjectAt(vexa_t *ctx, const osg::Matrixd &window, double cx, double cy, int *kind, double position[3]);

// Select mode's pick at (x, y) (window pixels, y downwards): the object or
// point of `PickObjectAt`, else a shown dense point (kind 3, its running
// number in its tile). -1 when nothing; 0, outputs untouched, while a job
// holds the context.
int PickMeasuredObject(FrameScene &scene, vexa_t *ctx, double x, double y, int *kind, double position[3]);

// The height of a 2D DSM or DTM view at map point (X, Y), read back from the
// colour of the displayed level of the tile that holds it (`layer`: one
// paged node per tile of `record`, in tile order), with the plug-in's ramp
// and range; 0 for a colour off the ramp. Written only when a displayed tile
// holds the point.
void HeightFromColorRamp(const dsm_t &record, osg::Group *layer, double X, double Y, double *height);
