// The neighbour panel's geometry: cells, page buttons, the marker's grab
// distance, the zoom's limits and the resampling.
#include <cmath>

#include <gtest/gtest.h>

#include "photos/neighbour_view.h"

namespace {

TEST(NeighbourView, CellsOfA400By600Client)
{
    const NeighbourCells cells = LayOutNeighbourCells(400, 600);
    EXPECT_EQ(cells.width, 320);
    EXPECT_EQ(cells.height, 127);
    const int tops[] = {14, 155, 296, 437};
    for (int slot = 0; slot < 9; ++slot) {
        const wxRect r = NeighbourCellRect(cells, slot);
        EXPECT_EQ(r.x, 40) << slot;
        EXPECT_EQ(r.y, tops[slot % 4]) << slot;
        EXPECT_EQ(r.GetSize(), wxSize(320, 127)) << slot;
    }
}

TEST(NeighbourView, NinePhotosGiveThreePageButtonsFromTheRight)
{
    ASSERT_EQ(NeighbourPageCount(9), 3);
    EXPECT_EQ(NeighbourPageCount(0), 0);
    EXPECT_EQ(NeighbourPageCount(4), 1);
    struct Press {
        int x, y, page;
    };
    const Press presses[] = {
        {380, 580, 0},  // page 1 at the right end
        {348, 580, 1}, {316, 580, 2},
        {284, 580, -1},  // left of page 3: no button
        {380, 596, -1},  // below the buttons
        {380, 560, -1},  // above the bar
    };
    for (const Press &p : presses) EXPECT_EQ(HitNeighbourPageButton(400, 600, 3, p.x, p.y), p.page) << p.x << "," << p.y;
    EXPECT_EQ(NeighbourPageButton(400, 600, 0), wxRect(368, 568, 24, 24));
}

TEST(NeighbourView, APressSevenPixelsFromTheMarkerGrabsItEightPans)
{
    NeighbourTransform t;
    const wxRect cell(40, 14, 320, 127);
    CentreNeighbourView(t, cell.width, cell.height, 1234.4, 876.7);
    const wxPoint marker = cell.GetTopLeft() + NeighbourMarkerInCell(t, 1234.4, 876.7);
    EXPECT_EQ(marker, wxPoint(40 + 160, 14 + 63));
    for (const wxPoint d : {wxPoint(7, 0), wxPoint(0, -7), wxPoint(-7, 7)})
        EXPECT_TRUE(NeighbourGrabsMarker(t, cell, 1234.4, 876.7, marker + d)) << d.x << "," << d.y;
    for (const wxPoint d : {wxPoint(8, 0), wxPoint(0, -8), wxPoint(3, 8)})
        EXPECT_FALSE(NeighbourGrabsMarker(t, cell, 1234.4, 876.7, marker + d)) << d.x << "," << d.y;
    // A drop maps back onto the photo.
    const wxRealPoint dropped = NeighbourPhotoPoint(t, cell, marker + wxPoint(10, -5));
    EXPECT_DOUBLE_EQ(dropped.x, 160 + 10 - t.offsetX);
    EXPECT_DOUBLE_EQ(dropped.y, 63 - 5 - t.offsetY);
}

TEST(NeighbourView, TenWheelStepsEachWayEndWithinTheClamp)
{
    for (const bool in : {true, false}) {
        NeighbourTransform t;
        CentreNeighbourView(t, 320, 127, 2000, 1500);
        const wxRealPoint before = NeighbourPhotoPoint(t, wxRect(0, 0, 320, 127), wxPoint(100, 50));
        int steps = 0;
        for (int i = 0; i < 10; ++i) steps += ZoomNeighbourView(t, 100, 50, in);
        EXPECT_EQ(steps, 6) << in;  // 2^6 = 64
        EXPECT_DOUBLE_EQ(t.scaleX, in ? 64.0 : 1.0 / 64) << in;
        EXPECT_EQ(t.scaleX, t.scaleY);
        // The photo point under the pointer stays there, but for the whole
        // photo pixels each step's offset is cut to (one per step).
        const wxRealPoint after = NeighbourPhotoPoint(t, wxRect(0, 0, 320, 127), wxPoint(100, 50));
        EXPECT_NEAR(after.x, before.x, steps) << in;
        EXPECT_NEAR(after.y, before.y, steps) << in;
        // Far past the old unlimited zoom, the offsets stay sane.
        EXPECT_LT(std::abs(t.offsetX), 1 << 20) << in;
    }
}

TEST(NeighbourView, ResamplingIsTheNearestPixelAndGreyOutside)
{
    // A 5 x 4 photo whose pixel (x, y) holds (x, y, 7).
    wxImage photo(5, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) photo.SetRGB(x, y, x, y, 7);
    wxImage view(12, 10);
    struct Case {
        NeighbourTransform t;
    };
    const Case cases[] = {{{0, 0, 1, 1}}, {{2, 1, 1, 1}}, {{-1, 0, 2, 2}}, {{1, 1, 0.5, 0.5}}, {{0, 0, 3, 1.5}}};
    for (const Case &c : cases) {
        RenderNeighbourView(photo, view, c.t);
        for (int j = 0; j < view.GetHeight(); ++j)
            for (int i = 0; i < view.GetWidth(); ++i) {
                const double x = i / c.t.scaleX - c.t.offsetX, y = j / c.t.scaleY - c.t.offsetY;
                const bool inside = x >= 0 && x <= 4 && y >= 0 && y <= 3;
                const int ex = inside ? static_cast<int>(std::floor(x + 0.5)) : 100;
                const int ey = inside ? static_cast<int>(std::floor(y + 0.5)) : 100;
                ASSERT_EQ(view.GetRed(i, j), ex) << i << "," << j;
                ASSERT_EQ(view.GetGreen(i, j), ey) << i << "," << j;
                ASSERT_EQ(view.GetBlue(i, j), inside ? 7 : 100) << i << "," << j;
            }
    }
    // An invalid photo leaves the view as it is.
    view.SetRGB(0, 0, 1, 2, 3);
    RenderNeighbourView(wxImage(), view, {});
    EXPECT_EQ(view.GetRed(0, 0), 1);
}

}  // namespace
