// The kinds of measured object that the measurement panel edits and that the
// lists and dialogs pass when they open one: one table read by all of them.
#pragma once

#include <vexa.h>

enum MeasureKindId : int {
    kMeasureTiePoint = 0,
    kMeasurePointObject = 1,
    kMeasureControlPoints = 2,
    kMeasureLine = 3,
    kMeasureCurve = 4,
    kMeasurePolyline = 5,
    kMeasureSurface = 6,
    kMeasurePile = 7,
    kMeasureScaleBar = 8,
};

struct MeasureKind {
    int kind;
    const char *name;      // shown through the translation catalogue
    int selectionKind;     // SceneSelection kind of the edited object
    int addCode;           // SceneChange codes: add, update, remove
    int updateCode;
    int removeCode;
    bool tiePoints;        // edits tie points (track file), else ground points
    // The object's record (kinds 1, 3 to 7), null for the others.
    geo_t *(*object)(vexa_t *ctx, int id);
    // The computation after an apply (kinds 3 to 7), null for none.
    int (*recompute)(vexa_t *ctx, int id);
};

// The kind's row; null outside 0 to 8.
const MeasureKind *FindMeasureKind(int kind);
