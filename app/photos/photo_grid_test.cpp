// The navigator's grid arithmetic and hit test, and the Change Dir rewrite.
#include <tuple>

#include <gtest/gtest.h>

#include "photos/photo_grid.h"
#include "photos/photo_paths.h"

namespace {

TEST(PhotoGrid, LaysOutColumnsAndCellsForClientWidths)
{
    struct Case {
        int width, columns, thumbWidth, thumbHeight, gap;
        std::vector<int> lefts;  // of the first cells of row 0
    };
    const Case cases[] = {
        {800, 5, 150, 112, 8, {8, 166, 324}},
        {300, 1, 160, 120, 70, {70}},
        {1000, 6, 157, 117, 8, {8, 173}},
        {100, 1, 84, 63, 8, {8}},
        {0, 1, 1, 1, -0, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        const GridLayout grid = LayOutGrid(c.width, 12);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.thumbWidth, c.thumbWidth);
        EXPECT_EQ(grid.thumbHeight, c.thumbHeight);
        EXPECT_EQ(grid.gap, c.gap);
        EXPECT_EQ(grid.rows, (12 + c.columns - 1) / c.columns);
        ASSERT_EQ(grid.cells.size(), 12u);
        for (size_t i = 0; i < c.lefts.size(); ++i) EXPECT_EQ(grid.cells[i].left, c.lefts[i]) << i;
        // Rows start at 8 and follow at cell height + 8.
        const GridCell &second = grid.cells[static_cast<size_t>(c.columns)];
        EXPECT_EQ(grid.cells[0].top, 8);
        EXPECT_EQ(second.top, 8 + c.thumbHeight + 8);
        EXPECT_EQ(second.left, grid.cells[0].left);
        EXPECT_EQ(grid.cells[0].right - grid.cells[0].left, c.thumbWidth);
    }
    EXPECT_TRUE(LayOutGrid(800, 0).cells.empty());
    EXPECT_EQ(LayOutGrid(800, 0).rows, 0);
}

TEST(PhotoGrid, HitsCellsWithTheirEdgesAndMissesTheGaps)
{
    const GridLayout grid = LayOutGrid(800, 7);  // cells 150 x 112, gap 8, rows at 8 and 128
    struct Case {
        int x, y, cell;
    };
    const Case cases[] = {
        {8, 8, 0},      {158, 120, 0},  // the right and bottom edges belong to the cell
        {159, 50, -1},  {165, 50, -1},  // the gap between columns
        {166, 50, 1},   {50, 121, -1},  // the gap between rows
        {50, 128, 5},   {200, 200, 6},
        {400, 200, -1},  // beyond the last photo
        {3, 3, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(HitGridCell(grid.cells, c.x, c.y), c.cell) << c.x << "," << c.y;
}

TEST(PhotoPaths, MovesPhotosBelowTheirCommonFolder)
{
    MovedPhotoPaths moved = MovePhotoPaths({"F/a/b/1.jpg", "F/a/b/sub/2.jpg"}, "F/x", 259);
    EXPECT_TRUE(moved.tooLong.empty());
    EXPECT_EQ(moved.paths, (std::vector<std::string>{"F/x/1.jpg", "F/x/sub/2.jpg"}));

    // A sibling folder whose name starts with the common folder's is outside it.
    moved = MovePhotoPaths({"F/a/b/1.jpg", "F/a/b/sub/2.jpg", "F/a/b2/3.jpg"}, "F/x/", 259);
    EXPECT_EQ(moved.paths, (std::vector<std::string>{"F/x/b/1.jpg", "F/x/b/sub/2.jpg", "F/x/b2/3.jpg"}));
    EXPECT_EQ(CommonPhotoFolder({"F/a/b/1.jpg", "F/a/b2/3.jpg"}), "F/a");

    // Absolute paths, one photo, and no common folder at all.
    EXPECT_EQ(MovePhotoPaths({"/data/set/1.jpg"}, "/copy", 259).paths, std::vector<std::string>{"/copy/1.jpg"});
    EXPECT_EQ(CommonPhotoFolder({"/a/1.jpg", "/b/2.jpg"}), "");
    EXPECT_EQ(MovePhotoPaths({"/a/1.jpg", "/b/2.jpg"}, "/x", 259).paths,
              (std::vector<std::string>{"/a/1.jpg", "/b/2.jpg"}));
    EXPECT_EQ(CommonPhotoFolder({"1.jpg", "2.jpg"}), "");
    EXPECT_EQ(CommonPhotoFolder({}), "");
}

TEST(PhotoPaths, RefusesANewPathLongerThanTheFieldByName)
{
    const std::string folder = "/" + std::string(245, 'l');
    const MovedPhotoPaths moved = MovePhotoPaths({"/d/short.jpg", "/d/a-longer-name.jpg"}, folder, 259);
    EXPECT_EQ(moved.tooLong, folder + "/a-longer-name.jpg");
    // Nothing is moved: the old paths stay, none cut.
    EXPECT_EQ(moved.paths, (std::vector<std::string>{"/d/short.jpg", "/d/a-longer-name.jpg"}));
}

}  // namespace

#include "photos/calib_board.h"

namespace {

TEST(CalibBoard, CentresTheGridAndMarksFourDots)
{
    const BoardLayout board = LayOutBoard(520, 290, 0);
    EXPECT_EQ(board.columns, 21);
    EXPECT_EQ(board.rows, 12);
    EXPECT_EQ(board.markerColumn, 7);
    EXPECT_EQ(board.markerRow, 3);
    EXPECT_EQ(board.originX, 20);
    EXPECT_EQ(board.originY, 13);
    ASSERT_EQ(board.dots.size(), 21u * 12u);
    std::vector<std::tuple<int, int, int>> marked;
    for (const BoardDot &dot : board.dots) {
        EXPECT_EQ(dot.x, 20 + 24 * dot.column);
        EXPECT_EQ(dot.y, 13 + 24 * dot.row);
        if (dot.level) marked.emplace_back(dot.column, dot.row, dot.level);
    }
    const std::vector<std::tuple<int, int, int>> expected = {{7, 3, 2}, {7, 7, 1}, {13, 3, 1}, {13, 7, 1}};
    EXPECT_EQ(marked, expected);

    // Narrower than seven pitches: the markers fall outside and are not drawn.
    const BoardLayout narrow = LayOutBoard(130, 290, 0);
    EXPECT_EQ(narrow.columns, 5);
    EXPECT_EQ(narrow.markerColumn, -1);
    int rings = 0;
    for (const BoardDot &dot : narrow.dots) rings += dot.level != 0;
    EXPECT_EQ(rings, 0);

    // The fine board: 6 mm pitch, no markers.
    const BoardLayout fine = LayOutBoard(520, 290, 1);
    EXPECT_EQ(fine.columns, 86);
    EXPECT_EQ(fine.radius, 1);
    for (const BoardDot &dot : fine.dots) EXPECT_EQ(dot.level, 0);
    EXPECT_TRUE(LayOutBoard(0, 0, 0).dots.empty());
}

}  // namespace
