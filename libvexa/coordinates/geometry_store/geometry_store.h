// Single measured objects and points written into the project's geometry data
// file, in step with the edits held by the context; the computations of
// lengths, planes, areas and stockpile volumes store their results here too.
#pragma once

#include "vexa/records.h"

namespace varelto {

// The kinds of measured objects as the program numbers them.
enum class GeoKind : int { line = 1, pline = 2, curve = 3, surface = 4, pile = 5, point = 6 };

// The object of that kind and id held by the context, or NULL.
geo_t *find_geo(vexa_t *ctx, GeoKind kind, int id);

// Stores what a computation derived for the object (line, polyline, curve,
// surface or pile): its main row is updated (point counts, the six fitted
// parameters at twelve decimals, rms, length, area and volume at six); a
// pile's parameter row gets its type, nine parameters, fill and excavation at
// six decimals; a surface's or pile's triangles, and a pile's extra vertices,
// replace the stored ones. One transaction: false, with a line naming `op`
// on stderr, when the file cannot be opened or any statement fails (the
// object's tables missing among them), and then the file is as it was.
bool store_computed(vexa_t *ctx, GeoKind kind, const geo_t &g, const char *op);

}  // namespace varelto
