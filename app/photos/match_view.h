// The match viewer's arithmetic: two photos side by side in a client area,
// their common scales, where a match's ends fall and which match a click
// picks.
#pragma once

#include <vector>

struct MatchViewLayout {
    double scaleX = 1.0, scaleY = 1.0;  // picture pixels per photo pixel
    int half = 0;                        // the width of one half
    int leftW = 0, leftH = 0, rightW = 0, rightH = 0;  // drawn sizes
    bool usable = false;                 // false when a photo has no size
};

// Client area w x h, the two decoded photos' sizes.
MatchViewLayout LayoutMatchView(int w, int h, int leftW, int leftH, int rightW, int rightH);

// A match in photo pixels, truncated to whole pixels.
struct ViewMatch {
    int lx, ly, rx, ry;
};

struct ScreenPoint {
    int x, y;
};
ScreenPoint MatchLeftPoint(const MatchViewLayout &layout, const ViewMatch &m);
ScreenPoint MatchRightPoint(const MatchViewLayout &layout, const ViewMatch &m);

// The first match whose end on the clicked side (x <= half: left) lies
// less than 4 pixels from the click in both directions; -1 for none.
int MatchAt(const MatchViewLayout &layout, const std::vector<ViewMatch> &matches, int x, int y);
