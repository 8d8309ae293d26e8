#include <gtest/gtest.h>

#include "dialogs/dom_edit_geometry.h"

namespace {

// Ground to pixels truncates towards zero; the span limit is 4096 pixels
// between the extreme columns or rows, inclusive.
TEST(DomEditGeometry, PixelPolygonAndRegionLimit)
{
    dom_t dom{};
    dom.x0 = 1000.0, dom.y0 = 2000.0, dom.cell = 0.1;
    const std::vector<int32_t> px = DomPixelPolygon(dom, {{1000.05, 2000.05}, {1001.0, 2000.25}, {999.95, 2001.0}});
    EXPECT_EQ(px, (std::vector<int32_t>{0, 0, 10, 2, 0, 10}));  // -0.5 truncates to 0

    struct Case {
        std::vector<int32_t> pixels;
        bool tooLarge;
    } cases[] = {
        {{0, 0, 4096, 0, 4096, 4096}, false},
        {{0, 0, 4097, 0, 4097, 10}, true},
        {{10, 5, 20, 4101, 15, 4102}, true},
        {{10, 6, 20, 4101, 15, 4102}, false},
        {{-2000000000, 0, 2000000000, 0, 0, 1}, true},  // no overflow
    };
    for (const Case &c : cases) EXPECT_EQ(DomRegionTooLarge(c.pixels), c.tooLarge) << c.pixels[0] << "," << c.pixels[2];
}

// Frames at y = 5, 160, 315; the hit test is inclusive of the frame's bounds
// and misses the gaps between and beside the thumbnails.
TEST(DomEditGeometry, ThumbnailFramesAndHits)
{
    std::vector<ThumbnailFrame> frames;
    for (int k = 0; k < 3; ++k) frames.push_back(ThumbnailFrameAt(k));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(frames[k].x0, 5);
        EXPECT_EQ(frames[k].x1, 155);
        EXPECT_EQ(frames[k].y0, 5 + 155 * k);
        EXPECT_EQ(frames[k].y1, frames[k].y0 + 150);
    }
    struct Hit {
        int x, y, want;
    } hits[] = {
        {5, 5, 0},    {155, 155, 0}, {80, 157, -1}, {80, 160, 1}, {80, 315, 2}, {80, 465, 2},
        {80, 466, -1}, {4, 200, -1}, {156, 200, -1}, {80, 4, -1},
    };
    for (const Hit &h : hits) EXPECT_EQ(HitThumbnail(frames, h.x, h.y), h.want) << h.x << "," << h.y;
}

// The preview is mirrored: the region's first row (its south edge) is drawn
// at the bottom of the panel, its last at the top.
TEST(DomEditGeometry, PreviewVertexMirrorsRows)
{
    const DomPreviewPoint south = PreviewVertex(100, 50, 100, 50, 200, 2.0, 2.0);
    const DomPreviewPoint north = PreviewVertex(300, 250, 100, 50, 200, 2.0, 2.0);
    EXPECT_EQ(south.x, 5);
    EXPECT_EQ(south.y, 405);
    EXPECT_EQ(north.x, 405);
    EXPECT_EQ(north.y, 5);
}

}  // namespace
