// What the drawing tools store: the placed vertices as ground points and a
// measured object in the engine and the project's geometry file, all or
// nothing.
#pragma once

#include <vector>

#include <vexa.h>

#include "view/picking/scene_point.h"
#include "view/selection/scene_change.h"

enum class StoreOutcome {
    kStored,
    kNothing,     // too few vertices for the shape, or a mode that stores nothing
    kBusy,        // a job holds the context: nothing stored, the vertices stay
    kWriteFailed  // a write failed: what was added left memory and the file again
};

// Stores the vertices as the object of drawing mode 5 to 9 (line, polyline,
// curve, surface, pile); `closing` (polyline, curve) repeats the first vertex
// at the end. Ground points with the vertices' positions, the object, its
// rows, its derived values (not for a curve). On success `change` is the
// object's add record.
StoreOutcome StoreDrawnObject(vexa_t *ctx, int mode, const std::vector<ScenePoint> &vertices, bool closing,
                              SceneChange *change);

// The point tool's click: one ground point at the hit and one point object on
// it; `change` carries the point object's id.
StoreOutcome StorePointObject(vexa_t *ctx, const ScenePoint &hit, SceneChange *change);
