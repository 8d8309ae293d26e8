// The navigator's grid arithmetic (integer divisions truncate).
#include "photos/photo_grid.h"

#include <algorithm>

// Turns a client width and a photo count into cell rectangles, and finds the cell that holds a
// point in the same unscrolled coordinates. At width 800, (800 + 8) / 158 gives 5 columns, (800 -
// 48) / 5 a thumbnail width of 150, and (800 - 750) / 6 a gap of 8.
GridLayout LayOutGrid(int width, int count)
{
    GridLayout grid;
    grid.columns = std::max(1, (width + 8) / 158);
    grid.thumbWidth = std::clamp((width - (8 * grid.columns + 8)) / grid.columns, 1, 160);
    grid.thumbHeight = std::max(1, (3 * grid.thumbWidth) / 4);
    grid.gap = (width - grid.thumbWidth * grid.columns) / (grid.columns + 1);
    count = std::max(0, count);
    // Rounds up: 12 photos in 5 columns take 3 rows.
    grid.rows = (count + grid.columns - 1) / grid.columns;
    grid.cells.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int c = i % grid.columns, r = i / grid.columns;
        GridCell &cell = grid.cells[static_cast<size_t>(i)];
        cell.left = (c + 1) * grid.gap + c * grid.thumbWidth;
        cell.top = (grid.thumbHeight + kGridRowSpacing) * r + 8;
        cell.right = cell.left + grid.thumbWidth;
        cell.bottom = cell.top + grid.thumbHeight;
    }
    return grid;
}

int HitGridCell(const std::vector<GridCell> &cells, int x, int y)
{
    for (size_t i = 0; i < cells.size(); ++i) {
        const GridCell &c = cells[i];
        if (c.left <= x && x <= c.right && c.top <= y && y <= c.bottom) return static_cast<int>(i);
    }
    return -1;
}
