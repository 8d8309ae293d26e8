// Camera markers of the 3D view: a small sphere at the projection centre and
// a wire frustum of the photo's field of view, optionally with the photo's
// thumbnail on the frustum's base and its id as a label.
//
// The marker frame: projection centre at the origin, the frustum opening
// towards -z with its base in the plane z = -size, the image's top edge
// towards +y. Corners c0..c3 = (-W/2, +H/2), (+W/2, +H/2), (+W/2, -H/2),
// (-W/2, -H/2) with W = width * size / fx and H = height * size / fy.
#pragma once

#include <functional>

#include <osg/Geode>
#include <osg/MatrixTransform>
#include <osg/Matrixd>
#include <osg/ref_ptr>
#include <wx/image.h>

#include <vexa.h>

// A photo's marker in its own frame (nominal camera of the photo at
// `photoIndex` in the context's photo array); with a valid thumbnail also the
// picture on the base and the photo's id. Null when the index or its camera
// is not usable.
osg::ref_ptr<osg::Geode> BuildCameraMarker(vexa_t *ctx, int photoIndex, float size, const osg::Vec4 &colour,
                                           const wxImage &thumbnail);
// The same figure without picture and label (the recorded positions).
osg::ref_ptr<osg::Geode> BuildPosMarker(vexa_t *ctx, int photoIndex, float size, const osg::Vec4 &colour);

// Adds the figure in object coordinates to `geode` (sphere of size / 8 at the
// projection centre, frustum through direction_cos) and returns it.
// `camera` is width, height, fx, fy of the calibrated camera; `orientation`
// xs, ys, zs, phi, omega, kapa.
osg::ref_ptr<osg::Geode> AddOrientationMarker(osg::ref_ptr<osg::Geode> geode, const cam_param_t &camera,
                                              const double *orientation, float size, const osg::Vec4 &colour);

// Photos from which on the oriented cameras carry neither thumbnail nor label.
inline constexpr int kThumbnailPhotoLimit = 100;

// Layer 1's content: one transform (pose relative to `origin`) holding the
// marker of every oriented photo, in photo order; `group` takes the origin
// as its own transform. Below kThumbnailPhotoLimit photos in the project each
// marker shows `thumbnail(photo index)` (an invalid image: none); from the
// limit on, `thumbnail` is not asked.
void AddCameraMarkers(vexa_t *ctx, osg::MatrixTransform *group, const osg::Vec3d &origin, float size,
                      const osg::Vec4 &colour, const std::function<wxImage(int)> &thumbnail);

// The pose of a marker: marker-local p goes to R * p + S - origin, R from
// direction_cos(phi, omega, kapa) and S = (xs, ys, zs).
osg::Matrixd MarkerPose(const exori_t &orientation, const osg::Vec3d &origin);

// Frustum half extents of a camera at a marker size (w2, h2), as the
// markers compute them.
osg::Vec2f FrustumHalfExtents(int width, int height, double fx, double fy, float size);
