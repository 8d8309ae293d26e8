// Distance measuring and profile-line picking without a window: the picked
// point, the height lookup in an elevation raster, the raster frame, the
// readout of two points and the rules of the profile line's vertices.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <wx/string.h>

#include <dem.h>
#include <vexa.h>

// One picked point of distance measuring (tool mode 15) or of a profile
// line (tool mode 16).
struct DistancePick {
    double world[3] = {0, 0, 0};  // project coordinates
    double local[3] = {0, 0, 0};  // coordinates of the layer hit (DSM, DTM: map x, y)
    bool heightKnown = true;      // false for an orthophoto hit without a height
    int layer = -1;               // scene layer hit: 2, 3, 4, 5, 6, 8, 9; -1 none
};

// The most vertices a profile line holds.
inline constexpr size_t kMaxProfileVertices = 256;
// The largest tile read from the database for one lookup (4096 x 4096).
inline constexpr long long kMaxLookupCells = 16777216;

// The height of the raster at map position (X, Y): from the tile's grid when
// it is in memory, else read from the product database for this lookup
// alone. False outside the tiles, on no data (-32768), a tile of more than
// `kMaxLookupCells` or a database that does not open. `ctx` is the engine
// context whose product databases hold the raster.
bool SampleElevationIn(vexa_t *ctx, const dsm_t *record, double X, double Y, double &height);
// The same in the program's engine context.
bool SampleElevation(const dsm_t *record, double X, double Y, double &height);

// Whether the raster's frame is the plain one (map x, y are project x, y).
bool HasPlainFrame(const dsm_t *record);
// Project coordinates of the raster's map position (X, Y) at height h.
void RasterToWorld(const dsm_t *record, double X, double Y, double h, double world[3]);

// The prompt after the second point of a distance: six lines.
wxString DistanceReadout(const DistancePick &a, const DistancePick &b);

// Whether a profile line takes `pick` as its next vertex: not beyond
// `kMaxProfileVertices`, not at the last vertex's x, y.
bool AcceptsProfileVertex(const std::vector<DistancePick> &vertices, const DistancePick &pick);

// The label of picked vertex i: "A", then "B" (mode 15) or 2, 3, ... (mode 16).
wxString PickLabel(int mode, size_t i);

// Where the prompt box's lower-left corner goes in a viewport of vw x vh:
// `points` vertex positions p (viewport pixels); box qw x qh; margin mx, my
// (16 DIP scaled to the viewport).
void PromptBoxCorner(double vw, double vh, double qw, double qh, double mx, double my,
                     const std::vector<std::pair<double, double>> &points, double *x, double *y);

// The prompt of profile-line picking (translated).
wxString LinePickPrompt();
