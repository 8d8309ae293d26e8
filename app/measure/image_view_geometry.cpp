/*
 * Maps between photo and window pixels and builds the view's picture from that mapping. Fitting,
 * zooming, panning and centring only change the scales and offsets of an ImageViewGeometry;
 * RenderImageView then turns these into one source index per window column and row and copies or
 * blends the pixels found there. The hit tests use the same scales to keep their reach constant on
 * screen. The tool modes are a pure transition function, so the caller holds the current mode. The
 * only state kept here is the blend table, built on first use.
 */
#include "measure/image_view_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

// A namespace-scope const is internal by default; the extern declaration in the header is what
// makes this one visible to other files.
const uint8_t kImageViewBackground[3] = {18, 22, 28};

ImageViewGeometry FitImageView(int w, int h, int W, int H)
{
    ImageViewGeometry g;
    if (W <= 0 || H <= 0) return g;
    // The 2 leaves one pixel of margin on each side. For a 4000 x 3000 photo in a 500 x 400
    // window, s = min(498 / 4000, 398 / 3000) = 0.1245, and flooring 498 and 373.5 gives spans of
    // 498 and 373. The two scales can therefore differ slightly.
    const double s = std::min((w - 2) / static_cast<double>(W), (h - 2) / static_cast<double>(H));
    g.scaleX = std::floor(W * s) / W;
    g.scaleY = std::floor(H * s) / H;
    g.offsetX = (w / g.scaleX - W) / 2;
    g.offsetY = (h / g.scaleY - H) / 2;
    return g;
}

void ZoomImageView(ImageViewGeometry &g, int rotation, double X, double Y)
{
    // The old scales are needed after the new ones are set: the offset moves by X / new - X / old.
    // From scale 1 and offset 0, zooming in at X = 100 gives scale 2 and offset -50, and photo x =
    // 100 still shows at (100 - 50) * 2 = 100.
    const double sx = g.scaleX, sy = g.scaleY;
    const double factor = rotation > 0 ? 2.0 : 0.5;
    g.scaleX = sx * factor;
    g.scaleY = sy * factor;
    g.offsetX += X / g.scaleX - X / sx;
    g.offsetY += Y / g.scaleY - Y / sy;
}

void PanImageView(ImageViewGeometry &g, double dX, double dY)
{
    g.offsetX += dX / g.scaleX;
    g.offsetY += dY / g.scaleY;
}

void CentreImageView(ImageViewGeometry &g, int cw, int ch, double x, double y, double scaleX, double scaleY)
{
    g.scaleX = scaleX;
    g.scaleY = scaleY;
    // Solves (x + offsetX) * scaleX = cw / 2 for the offset, so the previous pan has no influence.
    g.offsetX = (cw * 0.5) / scaleX - x;
    g.offsetY = (ch * 0.5) / scaleY - y;
}

namespace {

// The blend of every mask and photo value, computed once.
const std::array<uint8_t, 256 * 256> &BlendTable()
{
    static const std::array<uint8_t, 256 * 256> table = [] {
        std::array<uint8_t, 256 * 256> t{};
        // The mask value is the high byte of the index, and lookups must use the same order. The
        // cast truncates: mask 255 over photo 0 is 76.5 and becomes 76.
        for (int m = 0; m < 256; ++m)
            for (int p = 0; p < 256; ++p) t[static_cast<size_t>(m * 256 + p)] = static_cast<uint8_t>(0.3 * m + 0.7 * p);
        return t;
    }();
    return table;
}

// The photo index of every window column (or row), -1 outside the photo.
std::vector<int> SourceIndex(int n, int size, double scale, double offset)
{
    std::vector<int> index(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const double x = i / scale - offset;
        // The range is tested before rounding, so the outer half of an edge pixel shows
        // background, and a rounded index cannot exceed size - 1. At scale 4 and offset 1, column
        // 3 is x = -0.25 and gives -1, while column 14 is x = 2.5 and gives 3.
        index[static_cast<size_t>(i)] = x >= 0 && x <= size - 1 ? static_cast<int>(std::floor(x + 0.5)) : -1;
    }
    return index;
}

}  // namespace

uint8_t BlendMaskChannel(uint8_t mask, uint8_t photo) { return BlendTable()[static_cast<size_t>(mask * 256 + photo)]; }

void RenderImageView(const uint8_t *photo, int W, int H, const uint8_t *mask, uint8_t *view, int w, int h,
                     const ImageViewGeometry &g, const uint8_t background[3])
{
    if (!photo || !view || W <= 0 || H <= 0 || w <= 0 || h <= 0) return;
    // The mapping has no rotation, so columns and rows are independent and can be worked out once
    // instead of for each pixel.
    const std::vector<int> columns = SourceIndex(w, W, g.scaleX, g.offsetX);
    const std::vector<int> rows = SourceIndex(h, H, g.scaleY, g.offsetY);
    const uint8_t *blend = BlendTable().data();
    const size_t stride = static_cast<size_t>(W) * 3;
    for (int j = 0; j < h; ++j) {
        uint8_t *out = view + static_cast<size_t>(j) * w * 3;
        const int y = rows[static_cast<size_t>(j)];
        if (y < 0) {
            for (int i = 0; i < w; ++i, out += 3) std::memcpy(out, background, 3);
            continue;
        }
        const uint8_t *line = photo + static_cast<size_t>(y) * stride;
        // The mask is read at the photo's coordinates and stride, so it must have the photo's size
        // and three channels.
        const uint8_t *maskLine = mask ? mask + static_cast<size_t>(y) * stride : nullptr;
        for (int i = 0; i < w; ++i, out += 3) {
            const int x = columns[static_cast<size_t>(i)];
            if (x < 0) {
                std::memcpy(out, background, 3);
                continue;
            }
            const uint8_t *p = line + static_cast<size_t>(x) * 3;
            if (maskLine) {
                const uint8_t *m = maskLine + static_cast<size_t>(x) * 3;
                out[0] = blend[m[0] * 256 + p[0]];
                out[1] = blend[m[1] * 256 + p[1]];
                out[2] = blend[m[2] * 256 + p[2]];
            } else {
                out[0] = p[0];
                out[1] = p[1];
                out[2] = p[2];
            }
        }
    }
}

// Uses the polar form of an ellipse about the focus that lies c from the centre along the angle.
// With a = 10, b = 6 and angle 0: c = 8, e = 0.8, p = 3.6. At 0 degrees r = 2 and x = 10; at 180
// degrees r = 18 and x = -10.
std::vector<PhotoPoint> TargetEllipsePoints(double u, double v, double angle, double a, double b)
{
    // The max keeps the square root real when b exceeds a; the outline is then a circle of radius
    // a.
    const double c = std::sqrt(std::max(0.0, a * a - b * b));
    const double e = a > 0 ? c / a : 0.0;
    const double p = (1 - e * e) * a;
    const double fx = u + c * std::cos(angle), fy = v + c * std::sin(angle);
    std::vector<PhotoPoint> points;
    points.reserve(361);
    for (int k = 0; k <= 360; ++k) {
        // The modulo gives the last point exactly the first one's angle, which closes the outline
        // without a rounding gap.
        const double t = (k % 360) * M_PI / 180.0;
        const double r = p / (1 + e * std::cos(t - angle));
        points.push_back({fx + r * std::cos(t), fy + r * std::sin(t)});
    }
    return points;
}

PhotoPoint ClampMaskVertex(double x, double y, int W, int H)
{
    if (x < 0) x = 0;
    // Only values from W upwards are pulled back, so 999.5 in a photo 1000 wide stays as it is.
    if (x >= W) x = W - 1;
    if (y < 0) y = 0;
    if (y >= H) y = H - 1;
    return {x, y};
}

int PickObservation(const std::vector<ViewObservation> &list, double px, double py, double scaleX, double scaleY)
{
    // Ten window pixels in photo pixels, using the mean scale: 2.5 at zoom 4. The limit shrinks to
    // each hit's distance, and the strict comparison lets the first of equals win.
    double t = 10 / ((scaleX + scaleY) / 2);
    int found = -1;
    for (size_t i = 0; i < list.size(); ++i) {
        const double d = std::fabs(list[i].v - py) + std::fabs(list[i].u - px);
        if (d < t) {
            found = static_cast<int>(i);
            t = d;
        }
    }
    return found;
}

int MenuHitObservation(const std::vector<ViewObservation> &list, double px, double py, double scaleX, double scaleY)
{
    // The same reach as in PickObservation, but it stays fixed, so a later hit replaces an earlier
    // one even when it is farther away.
    const double reach = 20 / (scaleX + scaleY);
    int found = -1;
    for (size_t i = 0; i < list.size(); ++i)
        if (std::fabs(list[i].v - py) + std::fabs(list[i].u - px) < reach) found = static_cast<int>(i);
    return found;
}

bool NearImageMark(const ImageViewGeometry &g, double x, double y, double X, double Y)
{
    return std::fabs(X - g.ToWindowX(x)) + std::fabs(Y - g.ToWindowY(y)) < 16;
}

ImageTool NextImageTool(int mode, ImageToolInput input)
{
    const auto current = static_cast<ImageTool>(mode);
    switch (input) {
    case ImageToolInput::mark: return kToolMark;
    // Showing or hiding points switches only between idle and pick; marking, dragging and mask
    // drawing go on undisturbed.
    case ImageToolInput::showPoints: return mode == kToolIdle || mode == kToolPick ? kToolPick : current;
    case ImageToolInput::hidePoints: return mode == kToolIdle || mode == kToolPick ? kToolIdle : current;
    case ImageToolInput::drawMask: return kToolMask;
    case ImageToolInput::finish:
    case ImageToolInput::cancel: return kToolIdle;
    case ImageToolInput::grabMark: return mode == kToolIdle ? kToolDragMark : current;
    // Only a drag ends with the button; the mark, pick and mask modes outlast a click.
    case ImageToolInput::release: return mode == kToolDragMark ? kToolIdle : current;
    }
    return current;
}

ImageToolCursor CursorOfImageTool(int mode)
{
    switch (mode) {
    case kToolIdle: return ImageToolCursor::arrow;
    case kToolMark:
    case kToolDragMark: return ImageToolCursor::mark;
    case kToolPick: return ImageToolCursor::question;
    case kToolMask: return ImageToolCursor::polygon;
    default: return ImageToolCursor::keep;
    }
}
