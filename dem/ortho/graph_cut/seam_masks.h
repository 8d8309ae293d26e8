// Internal steps of the graph-cut label maps, open to the tests.
#pragma once

#include "dem.h"

namespace varelto::dem {

// Cells of context around the overlap of two orthos in a seam graph.
constexpr int kSeamMargin = 8;
// Terminal capacity of a cell inside one ortho's mask: more than the four
// edge capacities a cell can have together.
constexpr float kSeamTerminal = 10000.0f;
// Added to an edge that touches a cell outside either mask.
constexpr float kSeamMaskPenalty = 1000.0f;
// Reduced orthos of the seam cut: the largest photo side at most this.
constexpr int kSeamMaxSide = 400;

// One vertex per cell of the window (row by row) with its terminal
// capacities, and the edges to the right and lower neighbours weighted by
// the colour differences of a and b (8-bit RGB of one size, with their
// masks). g must hold width x height vertices and 4 x as many edges.
void mask_seam_graph(Graph &g, const Mat &a, const Matb &ma, const Mat &b, const Matb &mb);

// Cuts the seam between two reduced orthos whose corners in the tile's
// reduced frame are ca and cb: over their overlap, each cell stays in the
// mask of the side the cut gives it and is cleared in the other's.
void mask_seam_pair(ImgPoint ca, const Mat &a, Matb &ma, ImgPoint cb, const Mat &b, Matb &mb);

// Called with every seam graph once it is built and before it is cut (the
// benchmarks time the cuts of the real graphs); nullptr, the default, calls
// nothing. Set it from one thread while no masks are being made.
using SeamGraphObserver = void (*)(const Graph &g, void *user);
void set_seam_graph_observer(SeamGraphObserver observer, void *user);

}  // namespace varelto::dem
