/*
 * Fits two photos into one client area and maps match ends to screen points. MatchAt uses the same
 * two mappings as the drawing, so clicks and dots agree.
 */
#include "photos/match_view.h"

#include <algorithm>
#include <cstdlib>

MatchViewLayout LayoutMatchView(int w, int h, int leftW, int leftH, int rightW, int rightH)
{
    MatchViewLayout l;
    l.half = w / 2;
    // Returning here avoids a division by zero; half is already set.
    if (leftW <= 0 || leftH <= 0 || rightW <= 0 || rightH <= 0) return l;
    // For 808 x 604 and two 4000 x 3000 photos the scales are 0.1 and 0.2, each photo is drawn 400
    // x 600, and half is 404.
    l.scaleX = (w - 8.0) / (leftW + rightW);
    l.scaleY = (h - 4.0) / std::max(leftH, rightH);
    l.leftW = static_cast<int>(leftW * l.scaleX), l.leftH = static_cast<int>(leftH * l.scaleY);
    l.rightW = static_cast<int>(rightW * l.scaleX), l.rightH = static_cast<int>(rightH * l.scaleY);
    l.usable = true;
    return l;
}

ScreenPoint MatchLeftPoint(const MatchViewLayout &l, const ViewMatch &m)
{
    return {static_cast<int>(m.lx * l.scaleX + 2), static_cast<int>(m.ly * l.scaleY + 2)};
}

ScreenPoint MatchRightPoint(const MatchViewLayout &l, const ViewMatch &m)
{
    return {static_cast<int>(m.rx * l.scaleX + l.half + 2), static_cast<int>(m.ry * l.scaleY + 2)};
}

int MatchAt(const MatchViewLayout &l, const std::vector<ViewMatch> &matches, int x, int y)
{
    for (size_t i = 0; i < matches.size(); ++i) {
        const ScreenPoint p = x <= l.half ? MatchLeftPoint(l, matches[i]) : MatchRightPoint(l, matches[i]);
        if (std::abs(p.x - x) < 4 && std::abs(p.y - y) < 4) return static_cast<int>(i);
    }
    return -1;
}
