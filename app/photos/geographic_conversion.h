// Latitude, longitude and height against the project's coordinates, through
// the engine's one transform, for the control-point dialogs. Angles are in
// degrees on both sides, as the engine's other callers pass them; heights
// follow the project's height correction.
#pragma once

#include <vexa.h>

// llh: latitude, longitude (degrees), height; xyz: project X, Y, Z. false
// when the project's transform cannot be built or gives no finite result
// (xyz then untouched).
bool ProjectFromGeographic(vexa_t *ctx, const double llh[3], double xyz[3]);
bool GeographicFromProject(vexa_t *ctx, const double xyz[3], double llh[3]);
