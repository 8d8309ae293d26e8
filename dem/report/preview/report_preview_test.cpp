#include "report/preview/report_preview.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "testing/report_scene.h"
#include "vexa/cameras.h"

namespace varelto::dem {
namespace {

using test::ReportScene;

std::array<int, 3> pixel(const Mat &m, int u, int v)
{
    const uint8_t *p = m.data + (size_t(v) * m.width + u) * 3;
    return {p[0], p[1], p[2]};
}

TEST(ReportPreview, CornersOfABlockAreCentredAndTheAreaIsTheHull)
{
    ReportScene s;  // photos at the corners of 100 x 50, in order
    const std::string png = s.dir.file("preview.png");
    double area = -1;
    draw_report_preview(s.ctx, png.c_str(), &area);
    EXPECT_NEAR(area, 5000, 1e-9);
    Mat m;
    vexa_init_image(&m);
    ASSERT_EQ(vexa_load_image(&m, png.c_str()), 1);
    ASSERT_EQ(m.width, 600);
    ASSERT_EQ(m.height, 600);
    const std::array<int, 3> green = {0, 255, 0}, cyan = {0, 255, 255}, grey = {100, 100, 100};
    // The flight line runs 425 -> 425 -> 175 -> 175 along the block's edges
    // (half-width 2): disc pixels three away across a line are the photo's
    // colour; the middle of each edge is the line's.
    const int discs[4][2] = {{50, 425}, {550, 425}, {550, 175}, {50, 175}};
    const int clear[4][2] = {{0, 3}, {3, 2}, {3, -2}, {0, -3}};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pixel(m, discs[i][0] + clear[i][0], discs[i][1] + clear[i][1]), green) << i;
    EXPECT_EQ(pixel(m, 300, 425), cyan);
    EXPECT_EQ(pixel(m, 550, 300), cyan);
    EXPECT_EQ(pixel(m, 50, 300), grey);  // no line closes the block
    EXPECT_EQ(pixel(m, 10, 10), grey);
    vexa_free_image(&m);
}

TEST(ReportPreview, DegeneratePositionSets)
{
    struct Case {
        const char *what;
        std::vector<std::array<double, 2>> xy;
        int u, v;  // where the first disc lies (its pixel 3 below is clear of lines)
    } cases[] = {
        {"none", {}, -1, -1},
        {"one", {{5, 5}}, 300, 300},
        {"two equal", {{5, 5}, {5, 5}}, 300, 300},
        {"three equal", {{5, 5}, {5, 5}, {5, 5}}, 300, 300},
        {"on a horizontal line", {{0, 7}, {10, 7}, {30, 7}}, 50, 300},
        {"on a slanted line", {{0, 0}, {10, 10}, {20, 20}, {5, 5}}, 50, 550},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReportScene s;
        for (int i = 0; i < s.ctx->npht; ++i) s.ctx->pht[i].scale = 0;
        for (const auto &p : c.xy) s.add_photo(p[0], p[1], 100, 1);
        const std::string png = s.dir.file("p.png");
        double area = -1;
        draw_report_preview(s.ctx, png.c_str(), &area);
        EXPECT_EQ(area, 0.0);
        Mat m;
        vexa_init_image(&m);
        ASSERT_EQ(vexa_load_image(&m, png.c_str()), 1);
        if (c.u >= 0) EXPECT_EQ(pixel(m, c.u, c.v + 3), (std::array<int, 3>{0, 255, 0}));
        else EXPECT_EQ(pixel(m, 300, 300), (std::array<int, 3>{100, 100, 100}));
        vexa_free_image(&m);
    }
}

TEST(ReportPreview, PosOnlyPhotosAreRedAndInvalidOnesLeftOut)
{
    ReportScene s;
    s.ctx->poscfg.usepos = 1;
    s.ctx->pht[1].scale = 0;
    s.ctx->pht[1].pos = s.ctx->pht[1].ori;  // (100, 0): x valid, y zero -> not a position
    s.ctx->pht[2].scale = 0;
    s.ctx->pht[2].pos = s.ctx->pht[2].ori;  // (100, 50)
    const std::vector<PreviewPosition> p = preview_positions(s.ctx);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_TRUE(p[0].oriented);
    EXPECT_FALSE(p[1].oriented);
    EXPECT_EQ(p[1].x, 100);
    EXPECT_EQ(p[1].y, 50);
    EXPECT_NEAR(positions_area(p), 2500, 1e-9);
}

}  // namespace
}  // namespace varelto::dem
