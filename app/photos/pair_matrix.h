// The geometry of the image-pair matrix: a triangle of 16-unit cells, the
// cell (c, r) with c < r for the pair of photo indices c and r; window
// position = view position x zoom + pan. Plain arithmetic for the pair view.
#pragma once

#include <vector>

inline constexpr int kPairCell = 16;
inline constexpr double kPairZoomMin = 0.01;
inline constexpr double kPairZoomMax = 100.0;

struct PairViewState {
    double zoom = 1.0;
    double panX = 0, panY = 0;
};

// A pair as the matrix draws it: the lower and the higher photo index.
struct PairCellRef {
    int column, row;
};

struct PairSelection {
    int first = -1, second = -1;
    bool Valid(int photos) const { return first >= 0 && first < second && second < photos; }
};

// The side of a drawn pair square in view units: never thinner than one
// pixel.
int PairSquareSide(double zoom);

// The cell a click at window (x, y) selects: a point above the diagonal
// counts for the mirrored cell below it; at zooms where squares are wider
// than cells the pairs (searched last to first) are hit by their squares.
// No selection (-1, -1) on the diagonal or outside the photo range.
PairSelection PairCellAt(const PairViewState &view, int x, int y, int photos, const std::vector<PairCellRef> &pairs);

// One wheel step: rotation above 0 zooms in by 1.1, anything else out; the
// zoom stays within 0.01 .. 100 and the view point under the cursor stays
// there.
void WheelZoom(PairViewState &view, int rotation, double cursorX, double cursorY);

// Whether a 16-unit band at view position p lies in the visible range
// [start, start + length).
bool PairBandVisible(int p, int start, int length);

// The colour of a pair cell: shades of green by its matches when it has
// more than the project's minimum, grey otherwise.
struct PairColour {
    unsigned char red, green, blue;
};
PairColour PairCellColour(int nfeat, int nmatch);
// The opacity of the pair squares at a cell side of p pixels.
unsigned char PairCellOpacity(double cellPixels);

// The scale of the matrix's side panels on a display whose client area is
// w x h: min(w, h) / 900 clamped to 1..2.
double PairPanelScale(int w, int h);
