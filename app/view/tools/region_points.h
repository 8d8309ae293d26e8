// The region tools' window points on the map: the orthophoto edit's polygon
// and the elevation region, from the clicked window positions through the
// main camera, and the height of the plane an elevation region drawn in the
// 3D view lies on.
#pragma once

#include <vector>

#include <osg/Matrixd>

#include <dem.h>
#include <vexa.h>

#include "dialogs/dom_edit_geometry.h"
#include "view/picking/scene_point.h"

// `window`: view x projection x viewport window matrix of the main camera
// (row vectors). Each window point (x, y; origin lower left) goes back to
// its point on the near plane; in a 2D product view (`planView`, the
// orthographic camera looking down) that point's x and y are the map point.
// In the 3D view the ray from the near to the far plane is cut with the
// plane Z = `planeZ`; a ray running along the plane keeps the near point.
std::vector<GroundPoint> RegionMapPoints(const osg::Matrixd &window, const std::vector<ScenePoint> &vertices,
                                         bool planView, double planeZ);

// The height an elevation region drawn in the 3D view is laid on: the DSM's
// mid height when the DSM holds data, else the mean height of the tie points
// with a computed position, else 0.
double ElevationPlaneHeight(const vexa_t *ctx, const dsm_t *dsm);
