// The photo view's geometry, resampling and hit tests without a display.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "measure/image_view_geometry.h"

namespace image_view_geometry_test {

TEST(ImageViewGeometry, FitCentresThePhotoOnWholeWindowPixels)
{
    const ImageViewGeometry g = FitImageView(500, 400, 4000, 3000);
    EXPECT_DOUBLE_EQ(g.scaleX, 0.1245);
    EXPECT_DOUBLE_EQ(g.scaleY, 373.0 / 3000);
    EXPECT_NEAR(g.offsetX, 8.032, 5e-4);
    EXPECT_NEAR(g.offsetY, 108.579, 5e-4);
    // The photo covers 498 x 373 window pixels, centred.
    EXPECT_NEAR(g.ToWindowX(4000) - g.ToWindowX(0), 498, 1e-9);
    EXPECT_NEAR(g.ToWindowY(3000) - g.ToWindowY(0), 373, 1e-9);
    EXPECT_NEAR(g.ToWindowX(0) + g.ToWindowX(4000), 500, 1e-9);
    EXPECT_NEAR(g.ToWindowY(0) + g.ToWindowY(3000), 400, 1e-9);
    // Without a photo: identity.
    const ImageViewGeometry none = FitImageView(500, 400, 0, 0);
    EXPECT_EQ(none.scaleX, 1.0);
    EXPECT_EQ(none.offsetY, 0.0);
}

TEST(ImageViewGeometry, WheelKeepsThePhotoPointUnderThePointerWithoutLimit)
{
    ImageViewGeometry g = FitImageView(1280, 800, 2000, 1500);
    const double X = 377, Y = 211;
    const double x = g.ToPhotoX(X), y = g.ToPhotoY(Y);
    const double s = g.scaleX;
    for (int notch : {1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}) {
        ZoomImageView(g, notch * 120, X, Y);
        EXPECT_NEAR(g.ToPhotoX(X), x, 1e-9);
        EXPECT_NEAR(g.ToPhotoY(Y), y, 1e-9);
    }
    EXPECT_DOUBLE_EQ(g.scaleX, s / 32);
    ZoomImageView(g, 0, X, Y);  // zero halves
    EXPECT_DOUBLE_EQ(g.scaleX, s / 64);

    // A pan moves the photo with the pointer.
    ImageViewGeometry p;
    p.scaleX = p.scaleY = 4;
    PanImageView(p, 8, -12);
    EXPECT_DOUBLE_EQ(p.offsetX, 2);
    EXPECT_DOUBLE_EQ(p.offsetY, -3);
    // Centring puts the photo point at the window's middle.
    CentreImageView(p, 640, 480, 100.25, 50.5, 4, 4);
    EXPECT_DOUBLE_EQ(p.ToWindowX(100.25), 320);
    EXPECT_DOUBLE_EQ(p.ToWindowY(50.5), 240);
}

TEST(ImageViewGeometry, RenderBlendsTheMaskAndShowsBackgroundBeyondTheHalfPixel)
{
    // A 4 x 2 photo: row 0 black, row 1 white; the mask white in row 0, black in row 1.
    const int W = 4, H = 2;
    std::vector<uint8_t> photo(W * H * 3), mask(W * H * 3);
    for (int i = 0; i < W * 3; ++i) {
        photo[static_cast<size_t>(i)] = 0, photo[static_cast<size_t>(W * 3 + i)] = 255;
        mask[static_cast<size_t>(i)] = 255, mask[static_cast<size_t>(W * 3 + i)] = 0;
    }
    ImageViewGeometry g;
    g.scaleX = g.scaleY = 4;  // photo x = X / 4 - 1: window columns 0..3 lie left of the photo
    g.offsetX = g.offsetY = 1;
    const int w = 4 * (W + 2), h = 4 * (H + 2);
    std::vector<uint8_t> view(static_cast<size_t>(w * h * 3), 7);
    RenderImageView(photo.data(), W, H, mask.data(), view.data(), w, h, g, kImageViewBackground);
    const auto at = [&](int X, int Y, int c) { return view[static_cast<size_t>((Y * w + X) * 3 + c)]; };
    EXPECT_EQ(at(4, 4, 0), 76) << "mask 255 over 0";
    EXPECT_EQ(at(4, 8, 2), 178) << "mask 0 over 255";
    EXPECT_EQ(BlendMaskChannel(255, 0), 76);
    EXPECT_EQ(BlendMaskChannel(0, 255), 178);
    // Column X = 3 is photo x = -0.25 (nearest pixel 0): background. X = 4 is x = 0.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(at(3, 5, c), kImageViewBackground[c]);
    // Last column: x = W - 1 at X = 16; X = 17 is x = 3.25 > W - 1: background.
    EXPECT_EQ(at(16, 5, 0), 76);
    EXPECT_EQ(at(17, 5, 0), kImageViewBackground[0]);
    EXPECT_EQ(at(5, 13, 1), kImageViewBackground[1]);  // y = 2.25
    // Without a mask the photo's channels are copied.
    RenderImageView(photo.data(), W, H, nullptr, view.data(), w, h, g, kImageViewBackground);
    EXPECT_EQ(at(4, 4, 0), 0);
    EXPECT_EQ(at(9, 8, 1), 255);
}

TEST(ImageViewGeometry, TargetEllipseWithEqualAxesIsACircle)
{
    const auto points = TargetEllipsePoints(50, 40, 0.3, 12, 12);
    ASSERT_EQ(points.size(), 361u);  // 360 chords
    for (const PhotoPoint &p : points) EXPECT_NEAR(std::hypot(p.x - 50, p.y - 40), 12, 1e-9);
    EXPECT_NEAR(points.front().x, points.back().x, 1e-12);
    // An ellipse: the farthest point from the centre lies a away along the angle.
    const auto e = TargetEllipsePoints(0, 0, 0, 10, 6);
    double far = 0;
    for (const PhotoPoint &p : e) far = std::max(far, std::hypot(p.x, p.y));
    EXPECT_NEAR(far, 10, 1e-9);
    EXPECT_NEAR(e[90].x, 8, 1e-9);  // focus at c = 8; r(90) = p = b^2 / a
    EXPECT_NEAR(e[90].y, 3.6, 1e-9);
}

TEST(ImageViewGeometry, PickReachTiesAndMenuHit)
{
    struct Case {
        double dx, dy, scale;
        bool picked;
    } cases[] = {
        {7, 2, 1, true},    {6, 5, 1, false},   {2.4, 0, 4, true},    {1.3, 1.3, 4, false},
        {39.9, 0, 0.25, true}, {20, 20.1, 0.25, false},
    };
    for (const Case &c : cases) {
        const std::vector<ViewObservation> list = {{5, 9, 100 + c.dx, 200 + c.dy}};
        EXPECT_EQ(PickObservation(list, 100, 200, c.scale, c.scale), c.picked ? 0 : -1)
            << c.dx << "," << c.dy << " at zoom " << c.scale;
        EXPECT_EQ(MenuHitObservation(list, 100, 200, c.scale, c.scale), c.picked ? 0 : -1);
    }
    // Two points at distance 3: the pick takes the first, the menu the last.
    const std::vector<ViewObservation> ties = {{1, 11, 103, 200}, {2, 12, 100, 197}, {3, 13, 150, 150}};
    EXPECT_EQ(PickObservation(ties, 100, 200, 1, 1), 0);
    EXPECT_EQ(MenuHitObservation(ties, 100, 200, 1, 1), 1);
    // A nearer later one wins the pick.
    const std::vector<ViewObservation> nearer = {{1, 11, 103, 200}, {2, 12, 101, 200}};
    EXPECT_EQ(PickObservation(nearer, 100, 200, 1, 1), 1);
}

TEST(ImageViewGeometry, GrabAndHoverReachSixteenWindowPixels)
{
    ImageViewGeometry g;
    g.scaleX = g.scaleY = 4;
    g.offsetX = -100, g.offsetY = -50;  // mark (110, 60) at window (40, 40)
    EXPECT_TRUE(NearImageMark(g, 110, 60, 40 + 10, 40 + 5)) << "15 window px: grab";
    EXPECT_FALSE(NearImageMark(g, 110, 60, 40 + 10, 40 + 6)) << "16 window px: pan";
    EXPECT_TRUE(NearImageMark(g, 110, 60, 40 - 15.9, 40));
}

TEST(ImageViewGeometry, MaskVerticesClampToThePhoto)
{
    const PhotoPoint a = ClampMaskVertex(-3.5, -0.1, 1000, 750);
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 0);
    const PhotoPoint b = ClampMaskVertex(1000, 800.2, 1000, 750);
    EXPECT_EQ(b.x, 999);
    EXPECT_EQ(b.y, 749);
    const PhotoPoint c = ClampMaskVertex(999.5, 3.25, 1000, 750);
    EXPECT_EQ(c.x, 999.5);
    EXPECT_EQ(c.y, 3.25);
}

TEST(ImageViewGeometry, ToolModeTable)
{
    using In = ImageToolInput;
    struct Row {
        int from;
        In input;
        int to;
    } rows[] = {
        {kToolIdle, In::mark, kToolMark},         {kToolPick, In::mark, kToolMark},
        {kToolMask, In::mark, kToolMark},         {kToolIdle, In::showPoints, kToolPick},
        {kToolPick, In::showPoints, kToolPick},   {kToolMark, In::showPoints, kToolMark},
        {kToolPick, In::hidePoints, kToolIdle},   {kToolMark, In::hidePoints, kToolMark},
        {kToolIdle, In::hidePoints, kToolIdle},   {kToolMark, In::drawMask, kToolMask},
        {kToolPick, In::drawMask, kToolMask},     {kToolMask, In::finish, kToolIdle},
        {kToolMask, In::cancel, kToolIdle},       {kToolIdle, In::grabMark, kToolDragMark},
        {kToolMark, In::grabMark, kToolMark},     {kToolDragMark, In::release, kToolIdle},
        {kToolMark, In::release, kToolMark},      {kToolPick, In::release, kToolPick},
    };
    for (const Row &r : rows)
        EXPECT_EQ(NextImageTool(r.from, r.input), r.to) << "from " << r.from << " input " << static_cast<int>(r.input);
    EXPECT_EQ(CursorOfImageTool(kToolIdle), ImageToolCursor::arrow);
    EXPECT_EQ(CursorOfImageTool(kToolMark), ImageToolCursor::mark);
    EXPECT_EQ(CursorOfImageTool(kToolDragMark), ImageToolCursor::mark);
    EXPECT_EQ(CursorOfImageTool(kToolPick), ImageToolCursor::question);
    EXPECT_EQ(CursorOfImageTool(kToolMask), ImageToolCursor::polygon);
    EXPECT_EQ(CursorOfImageTool(7), ImageToolCursor::keep);
}

}  // namespace image_view_geometry_test
