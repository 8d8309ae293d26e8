#include "photos/neighbour_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

NeighbourCells LayOutNeighbourCells(int w, int h)
{
    NeighbourCells c;
    c.width = static_cast<int>(w * 0.8);
    c.left = static_cast<int>(w * 0.1);
    c.height = static_cast<int>(((h - kNeighbourPageBar) / kNeighbourCellsPerPage) * 0.9);
    c.gap = static_cast<int>(((h - kNeighbourPageBar) / 4.0) * 0.1);
    return c;
}

wxRect NeighbourCellRect(const NeighbourCells &c, int slot)
{
    return {c.left, (c.height + c.gap) * (slot % kNeighbourCellsPerPage) + c.gap, c.width, c.height};
}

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
    return {(p.x - cell.x) / t.scaleX - t.offsetX, (p.y - cell.y) / t.scaleY - t.offsetY};
}

void CentreNeighbourView(NeighbourTransform &t, int cellWidth, int cellHeight, double u, double v)
{
    t.scaleX = t.scaleY = 1;
    t.offsetX = static_cast<int>(cellWidth / 2 - u);
    t.offsetY = static_cast<int>(cellHeight / 2 - v);
}

bool ZoomNeighbourView(NeighbourTransform &t, int dx, int dy, bool in)
{
    const double factor = in ? 2.0 : 0.5;
    const double sx = t.scaleX * factor, sy = t.scaleY * factor;
    const auto within = [](double s) { return s >= kNeighbourMinScale && s <= kNeighbourMaxScale; };
    if (!within(sx) || !within(sy)) return false;
    t.offsetX = static_cast<int>(dx / sx - dx / t.scaleX + t.offsetX);
    t.offsetY = static_cast<int>(dy / sy - dy / t.scaleY + t.offsetY);
    t.scaleX = sx;
    t.scaleY = sy;
    return true;
}

void PanNeighbourView(NeighbourTransform &t, int dx, int dy)
{
    t.offsetX = static_cast<int>(t.offsetX + dx / t.scaleX);
    t.offsetY = static_cast<int>(t.offsetY + dy / t.scaleY);
}

void RenderNeighbourView(const wxImage &source, wxImage &view, const NeighbourTransform &t)
{
    if (!source.IsOk() || !view.IsOk()) return;
    const int sw = source.GetWidth(), sh = source.GetHeight();
    const int vw = view.GetWidth(), vh = view.GetHeight();
    // The source column of every view column and the source row of every
    // view row (-1 outside the photo): x depends on i only, y on j only.
    const auto lookup = [](int n, int size, double scale, int offset) {
        std::vector<int> index(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double x = i / scale - offset;
            index[static_cast<size_t>(i)] = x >= 0 && x <= size - 1 ? static_cast<int>(std::floor(x + 0.5)) : -1;
        }
        return index;
    };
    const std::vector<int> columns = lookup(vw, sw, t.scaleX, t.offsetX);
    const std::vector<int> rows = lookup(vh, sh, t.scaleY, t.offsetY);
    const unsigned char *src = source.GetData();
    unsigned char *dst = view.GetData();
    for (int j = 0; j < vh; ++j) {
        unsigned char *out = dst + static_cast<size_t>(j) * vw * 3;
        const int y = rows[static_cast<size_t>(j)];
        if (y < 0) {
            std::memset(out, 100, static_cast<size_t>(vw) * 3);
            continue;
        }
        const unsigned char *line = src + static_cast<size_t>(y) * sw * 3;
        for (int i = 0; i < vw; ++i, out += 3) {
            const int x = columns[static_cast<size_t>(i)];
            if (x < 0) {
                out[0] = out[1] = out[2] = 100;
            } else {
                const unsigned char *p = line + static_cast<size_t>(x) * 3;
                out[0] = p[0];
                out[1] = p[1];
                out[2] = p[2];
            }
        }
    }
}
