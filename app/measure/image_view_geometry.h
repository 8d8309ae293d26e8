// The photo view without a window: how photo pixels map to window pixels
// (fit, wheel zoom about the pointer, pan), the resampling of a photo with
// its mask into the view's picture, the outline of a coded target, the hit
// tests of the pointer tools and the tool modes.
#pragma once

#include <cstdint>
#include <vector>

// Photo position (x, y), pixel centres at whole numbers, shows at window
// position ((x + offsetX) * scaleX, (y + offsetY) * scaleY).
struct ImageViewGeometry {
    double scaleX = 1.0, scaleY = 1.0;    // window pixels per photo pixel
    double offsetX = 0.0, offsetY = 0.0;  // pan, in photo pixels

    double ToWindowX(double x) const { return (x + offsetX) * scaleX; }
    double ToWindowY(double y) const { return (y + offsetY) * scaleY; }
    double ToPhotoX(double X) const { return X / scaleX - offsetX; }
    double ToPhotoY(double Y) const { return Y / scaleY - offsetY; }
    // Where something is drawn: truncated toward zero.
    int WindowPixelX(double x) const { return static_cast<int>(ToWindowX(x)); }
    int WindowPixelY(double y) const { return static_cast<int>(ToWindowY(y)); }
};

// The whole photo (W x H) centred in a w x h window with at least one pixel
// of margin, covering a whole number of window pixels each way. Without a
// photo (W or H not positive): scales 1, offsets 0.
ImageViewGeometry FitImageView(int w, int h, int W, int H);
// One wheel notch at window position (X, Y): rotation > 0 doubles both
// scales, otherwise halves them; the photo point under the pointer stays.
void ZoomImageView(ImageViewGeometry &g, int rotation, double X, double Y);
// The photo follows the pointer by (dX, dY) window pixels.
void PanImageView(ImageViewGeometry &g, double dX, double dY);
// Centres photo position (x, y) in a cw x ch window at the given scales.
void CentreImageView(ImageViewGeometry &g, int cw, int ch, double x, double y, double scaleX, double scaleY);

// The view's background colour (18, 22, 28).
extern const uint8_t kImageViewBackground[3];

// Resamples a W x H RGB photo into a w x h RGB picture, nearest neighbour:
// window pixel (X, Y) takes photo pixel (floor(x + 0.5), floor(y + 0.5)) of
// its photo position (x, y) when 0 <= x <= W - 1 and 0 <= y <= H - 1, else
// the background. With a mask (RGB, the photo's size) each channel is
// trunc(0.3 * mask + 0.7 * photo). A null photo leaves the picture alone.
void RenderImageView(const uint8_t *photo, int W, int H, const uint8_t *mask, uint8_t *view, int w, int h,
                     const ImageViewGeometry &g, const uint8_t background[3]);
// One channel of the blend: trunc(0.3 * mask + 0.7 * photo).
uint8_t BlendMaskChannel(uint8_t mask, uint8_t photo);

// The outline of a coded target (centre (u, v), semi-axes a >= b, angle in
// radians) as 361 photo positions P(0) .. P(360): 360 chords from the focus
// at whole degrees.
struct PhotoPoint {
    double x = 0.0, y = 0.0;
};
std::vector<PhotoPoint> TargetEllipsePoints(double u, double v, double angle, double a, double b);

// A polygon vertex of a press at photo position (x, y), clamped per axis
// to the W x H photo.
PhotoPoint ClampMaskVertex(double x, double y, int W, int H);

// A tie point's observation in the shown photo.
struct ViewObservation {
    int observationId = 0;
    int pointId = 0;  // the tie point's id (iw)
    double u = 0.0, v = 0.0;
};
// The pick of a press at photo position (px, py): the nearest observation
// (L1 distance, photo pixels) closer than 10 window pixels, of equally near
// ones the first; -1 for none. Index into the list.
int PickObservation(const std::vector<ViewObservation> &list, double px, double py, double scaleX, double scaleY);
// The context menu's hit test: the last observation closer than
// 20 / (scaleX + scaleY) photo pixels (L1); -1 for none.
int MenuHitObservation(const std::vector<ViewObservation> &list, double px, double py, double scaleX, double scaleY);
// A press or pointer at window position (X, Y) near the mark at photo
// position (x, y): L1 distance in window pixels below 16.
bool NearImageMark(const ImageViewGeometry &g, double x, double y, double X, double Y);

// The tool modes and what moves them.
enum ImageTool : int { kToolIdle = 0, kToolMark = 1, kToolDragMark = 2, kToolPick = 3, kToolMask = 11 };
enum class ImageToolInput {
    mark,         // "Mark"
    showPoints,   // "Show point" (the points were hidden)
    hidePoints,   // "Hide point"
    drawMask,     // "Draw mask"
    finish,       // "Finish"
    cancel,       // "Cancel"
    grabMark,     // a left press near the mark in the idle mode
    release,      // left button released
};
ImageTool NextImageTool(int mode, ImageToolInput input);
// The cursor of a mode set by SetToolMode: arrow, cross hair, question
// arrow, polygon; `keep` for any other mode.
enum class ImageToolCursor { arrow, mark, question, polygon, keep };
ImageToolCursor CursorOfImageTool(int mode);
