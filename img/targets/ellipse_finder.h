// Outline tracing and edge refinement of the ellipse target finder.
#pragma once

#include <cstdint>

#include "img.h"

namespace varelto::img {

// Traces the outlines of the foreground (nonzero) of `map` and replaces it
// with the label map: 0 off any outline, 2, 3, ... per outline in the order
// found. *out receives the records (C heap; each with its `pts`), null when
// no outline was started. Returns the number of outlines, -1 (map and *out
// untouched) when the heap is exhausted.
int trace_contours(int width, int height, int32_t *map, Ellipse **out);

// Moves (x, y) onto the ridge of the magnitude image across it: the ridge
// point within half a pixel per axis of (x, y), else the one within half a
// pixel of the neighbour that the step points into, else (x, y) itself;
// writes the column and row into xy.
void refine_edge_point(int width, int height, const uint16_t *magnitude, int x, int y, double xy[2]);

// The shape gate of an outline: every pixel at least 3 pixels inside the
// image, more than one row, and column span / row span strictly between 0.1
// and 10.
bool outline_plausible(const int32_t *pts, int npts, int width, int height);

// Whether a fit of this rms is accepted (below max_rms); a rejected one is
// reported as "rms=%.2f" on the standard output.
bool fit_accepted(double rms, int max_rms);

}  // namespace varelto::img
