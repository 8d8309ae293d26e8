/*
 * Maps clicks and wheel steps onto the pair matrix and picks the look of its squares. Nothing here
 * keeps state: the caller owns the zoom and pan, and the hit test sizes its squares with the same
 * function as the drawing.
 */
#include "photos/pair_matrix.h"

#include <algorithm>
#include <cmath>

int PairSquareSide(double zoom) { return std::max(kPairCell, static_cast<int>(1.0 / zoom + 0.5)); }

PairSelection PairCellAt(const PairViewState &view, int x, int y, int photos, const std::vector<PairCellRef> &pairs)
{
    const double u = (x - view.panX) / view.zoom, v = (y - view.panY) / view.zoom;
    // At zoom 1 without pan, a click at (40, 5) gives a = 5 and b = 40, which is cell (0, 2).
    const double a = std::min(u, v), b = std::max(u, v);
    PairSelection s{static_cast<int>(std::floor(a / kPairCell)), static_cast<int>(std::floor(b / kPairCell))};
    const int q = PairSquareSide(view.zoom);
    // Enlarged squares overlap and later pairs are painted over earlier ones, so the backward
    // search finds the one on top.
    if (q > kPairCell)
        for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
            const double c = kPairCell * p->column, r = kPairCell * p->row;
            if (c <= a && a < c + q && r <= b && b < r + q) {
                s = {p->column, p->row};
                break;
            }
        }
    if (s.first < 0 || s.first >= photos || s.second < 0 || s.second >= photos || s.first == s.second) return {};
    return s;
}

void WheelZoom(PairViewState &view, int rotation, double cursorX, double cursorY)
{
    const double old = view.zoom;
    // The pan uses the clamped zoom, so at a limit the ratio is 1 and the view stays put.
    const double zoom = std::clamp(rotation < 1 ? old / 1.1 : old * 1.1, kPairZoomMin, kPairZoomMax);
    view.panX = cursorX - (cursorX - view.panX) * zoom / old;
    view.panY = cursorY - (cursorY - view.panY) * zoom / old;
    view.zoom = zoom;
}

bool PairBandVisible(int p, int start, int length) { return !(p + kPairCell < start || p > start + length - 1); }

PairColour PairCellColour(int nfeat, int nmatch)
{
    if (nfeat > nmatch) {
        const double share = std::min(1.0, nfeat / 1024.0);
        return {0, static_cast<unsigned char>(static_cast<int>(share * 255)), 0};
    }
    return {100, 100, 100};
}

unsigned char PairCellOpacity(double cellPixels)
{
    if (cellPixels >= 2) return 255;
    return cellPixels >= 0.5 ? 128 : 64;
}

double PairPanelScale(int w, int h) { return std::clamp(std::min(w, h) / 900.0, 1.0, 2.0); }
