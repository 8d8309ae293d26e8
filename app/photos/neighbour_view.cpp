/*
 * Pure geometry for the neighbour cells: layout, page buttons, the mapping between photo and cell
 * pixels, and the call that resamples a photo through it. No state is kept; the functions that
 * centre, zoom and pan change the transform passed in, and the marker and rendering functions read
 * it. Offsets are whole photo pixels added before scaling.
 */
#include "photos/neighbour_view.h"

#include "measure/image_view_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

NeighbourCells LayOutNeighbourCells(int w, int h)
{
    NeighbourCells c;
    c.width = static_cast<int>(w * 0.8);
    c.left = static_cast<int>(w * 0.1);
    // Each quarter above the page bar is split 9 to 1 into cell and gap. For h = 632 that is 135
    // and 15, so slots 1 and 5 both start at y = 165 and the fourth cell ends at 600.
    c.height = static_cast<int>(((h - kNeighbourPageBar) / kNeighbourCellsPerPage) * 0.9);
    c.gap = static_cast<int>(((h - kNeighbourPageBar) / 4.0) * 0.1);
    return c;
}

wxRect NeighbourCellRect(const NeighbourCells &c, int slot)
{
    return {c.left, (c.height + c.gap) * (slot % kNeighbourCellsPerPage) + c.gap, c.width, c.height};
}

// Rounds up: 9 photos give 12 / 4 = 3 pages.
int NeighbourPageCount(int photos) { return photos <= 0 ? 0 : (photos + 3) / kNeighbourCellsPerPage; }

wxRect NeighbourPageButton(int w, int h, int page) { return {w - 32 - 32 * page, h - 32, 24, 24}; }

int HitNeighbourPageButton(int w, int h, int pages, int x, int y)
{
    if (y <= h - kNeighbourPageBar || y >= h - 8) return -1;
    for (int k = 0; k < pages; ++k)
        if (w - 32 - 32 * k < x && x < w - 8 - 32 * k) return k;
    return -1;
}

wxPoint NeighbourMarkerInCell(const NeighbourTransform &t, double u, double v)
{
    return {static_cast<int>((t.offsetX + u) * t.scaleX), static_cast<int>((t.offsetY + v) * t.scaleY)};
}

bool NeighbourGrabsMarker(const NeighbourTransform &t, const wxRect &cell, double u, double v, const wxPoint &p)
{
    const int mx = static_cast<int>((t.offsetX + u) * t.scaleX + cell.x);
    const int my = static_cast<int>((t.offsetY + v) * t.scaleY + cell.y);
    return std::abs(mx - p.x) < 8 && std::abs(my - p.y) < 8;
}

wxRealPoint NeighbourPhotoPoint(const NeighbourTransform &t, const wxRect &cell, const wxPoint &p)
{
    // Inverts the marker mapping without truncating: cell.x 40, scale 2 and offset 10 turn p.x 100
    // into 30 - 10 = 20.
    return {(p.x - cell.x) / t.scaleX - t.offsetX, (p.y - cell.y) / t.scaleY - t.offsetY};
}

void CentreNeighbourView(NeighbourTransform &t, int cellWidth, int cellHeight, double u, double v)
{
    t.scaleX = t.scaleY = 1;
    // For a 320-pixel cell and u = 1000 the offset is -840, which puts the point at 160.
    t.offsetX = static_cast<int>(cellWidth / 2 - u);
    t.offsetY = static_cast<int>(cellHeight / 2 - v);
}

bool ZoomNeighbourView(NeighbourTransform &t, int dx, int dy, bool in)
{
    const double factor = in ? 2.0 : 0.5;
    const double sx = t.scaleX * factor, sy = t.scaleY * factor;
    const auto within = [](double s) { return s >= kNeighbourMinScale && s <= kNeighbourMaxScale; };
    // Both axes are checked before either is written, so a refused step leaves the transform
    // whole.
    if (!within(sx) || !within(sy)) return false;
    // Keeps dx / scale - offset constant: at dx 160 and offset -840, going from scale 1 to 2 gives
    // 80 - 160 - 840 = -920, and photo pixel 1000 stays there.
    t.offsetX = static_cast<int>(dx / sx - dx / t.scaleX + t.offsetX);
    t.offsetY = static_cast<int>(dy / sy - dy / t.scaleY + t.offsetY);
    t.scaleX = sx;
    t.scaleY = sy;
    return true;
}

void PanNeighbourView(NeighbourTransform &t, int dx, int dy)
{
    // Screen pixels become photo pixels: a 10-pixel drag at scale 2 shifts the offset by 5.
    t.offsetX = static_cast<int>(t.offsetX + dx / t.scaleX);
    t.offsetY = static_cast<int>(t.offsetY + dy / t.scaleY);
}

void RenderNeighbourView(const wxImage &source, wxImage &view, const NeighbourTransform &t)
{
    if (!source.IsOk() || !view.IsOk()) return;
    // The photo view's resampling, grey where the photo does not reach.
    static const uint8_t grey[3] = {100, 100, 100};
    ImageViewGeometry g;
    g.scaleX = t.scaleX;
    g.scaleY = t.scaleY;
    g.offsetX = t.offsetX;
    g.offsetY = t.offsetY;
    RenderImageView(source.GetData(), source.GetWidth(), source.GetHeight(), nullptr, view.GetData(), view.GetWidth(),
                    view.GetHeight(), g, grey);
}
