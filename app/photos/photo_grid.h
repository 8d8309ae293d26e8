// The navigator's grid: cell sizes and places for a client width, and which
// cell a point in virtual (unscrolled) coordinates hits. Plain arithmetic,
// no window.
#pragma once

#include <vector>

struct GridCell {
    int left = 0, top = 0, right = 0, bottom = 0;  // both edges belong to the cell
};

struct GridLayout {
    int columns = 1;
    int rows = 0;
    int thumbWidth = 160;
    int thumbHeight = 120;
    int gap = 0;  // horizontal space before, between and after the columns
    std::vector<GridCell> cells;
};

// Row pitch of the grid (one vertical scroll unit): cell height plus 8.
constexpr int kGridRowSpacing = 8;

// Cells for `count` thumbnails in a client area `width` pixels wide.
GridLayout LayOutGrid(int width, int count);

// The first cell containing (x, y), -1 when none does.
int HitGridCell(const std::vector<GridCell> &cells, int x, int y);
