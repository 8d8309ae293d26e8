// The geometry of the neighbour-image panel without a window: the cells of
// a client size, the page buttons, a cell's photo-to-screen transform with
// its zoom, pan and centring, the marker's hit test, and the resampling of
// a photo into a cell's picture.
#pragma once

#include <wx/gdicmn.h>
#include <wx/image.h>

// Four cells per page, stacked at one x above a 32-pixel page bar.
constexpr int kNeighbourCellsPerPage = 4;
constexpr int kNeighbourPageBar = 32;

struct NeighbourCells {
    int width = 200, height = 150;  // every cell's size
    int left = 20;                  // every cell's x
    int gap = 20;                   // space above each cell
};
NeighbourCells LayOutNeighbourCells(int clientWidth, int clientHeight);
// The rectangle of slot i (at position i mod 4 on its page).
wxRect NeighbourCellRect(const NeighbourCells &cells, int slot);

// Page buttons: page 1's at the right end of the bar, each further page 32
// pixels to the left.
int NeighbourPageCount(int photos);
wxRect NeighbourPageButton(int clientWidth, int clientHeight, int page);
// The page whose button holds (x, y), or -1.
int HitNeighbourPageButton(int clientWidth, int clientHeight, int pages, int x, int y);

// Photo pixel (x, y) shows at cell pixel ((x + offsetX) * scaleX,
// (y + offsetY) * scaleY).
struct NeighbourTransform {
    int offsetX = 0, offsetY = 0;
    double scaleX = 1, scaleY = 1;
};
// The zoom stays within 1/64 ... 64 screen pixels per photo pixel.
constexpr double kNeighbourMinScale = 1.0 / 64, kNeighbourMaxScale = 64;

// The marker at photo position (u, v) in cell pixels (truncated).
wxPoint NeighbourMarkerInCell(const NeighbourTransform &t, double u, double v);
// Whether a press at panel point p grabs the marker of the cell: less than
// 8 pixels from it in x and in y.
bool NeighbourGrabsMarker(const NeighbourTransform &t, const wxRect &cell, double u, double v, const wxPoint &p);
// The photo position under panel point p.
wxRealPoint NeighbourPhotoPoint(const NeighbourTransform &t, const wxRect &cell, const wxPoint &p);
// Zoom 1 with (u, v) in the middle of the cell.
void CentreNeighbourView(NeighbourTransform &t, int cellWidth, int cellHeight, double u, double v);
// One wheel step at cell point (dx, dy): doubles (in) or halves the zoom
// keeping the photo point under it; false, nothing changed, at the limit.
bool ZoomNeighbourView(NeighbourTransform &t, int dx, int dy, bool in);
// Moves the photo with the pointer by (dx, dy) screen pixels.
void PanNeighbourView(NeighbourTransform &t, int dx, int dy);

// Resamples the source into the view (its size stays), nearest neighbour,
// grey (100, 100, 100) where the photo does not reach.
void RenderNeighbourView(const wxImage &source, wxImage &view, const NeighbourTransform &t);
