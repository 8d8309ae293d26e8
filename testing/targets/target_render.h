// Test renderer of circular targets and calibration boards: flat targets on a
// plane, imaged through a homography with supersampling, then blurred and
// noised. Shared by the target and the calibration tests.
#pragma once

#include <cstdint>
#include <vector>

namespace varelto::test {

// Plane (millimetres, x right, y down as seen from the camera) to image
// (pixels from the top-left corner of the first pixel), row-major 3 x 3.
struct Homography {
    double h[9];

    void map(double x, double y, double &u, double &v) const;
    Homography inverse() const;
};

// A camera of focal length f (pixels) with its principal point in the image
// centre, looking at the plane point (x, y) from `distance` mm; its axis is
// tilted by `tilt` (radians) from the plane's normal, about the in-plane
// axis of direction `tilt_axis`, and the image is turned by `spin`.
Homography plane_camera(int width, int height, double f, double x, double y, double distance, double tilt,
                        double tilt_axis, double spin);

// A target on the plane: the centre disc of radius r, a ring of `sectors`
// sectors (0: none) whose bits `pattern` (most significant first) are read
// in the direction of increasing angle from `phase`, and a dark rim.
struct PlaneTarget {
    double x = 0, y = 0, r = 1;
    int sectors = 0;
    unsigned pattern = 0;
    double phase = 0;
    int code = 0;      // the code a reader should report (for the tests)
    int col = 0, row = 0;  // board node, when on a board
};

// The imaged centre disc: the ellipse of the circle mapped through H.
struct ImagedDisc {
    double u, v, a, b;
};
ImagedDisc imaged_disc(const Homography &H, const PlaneTarget &t);

struct Scene {
    int width = 640, height = 480;
    Homography H{};
    uint8_t background = 200;  // the plane around the targets
    uint8_t bright = 225;
    uint8_t dark = 30;
    std::vector<PlaneTarget> targets;
};

struct RenderOptions {
    int supersample = 4;  // per axis
    double blur = 1.0;    // Gaussian sigma, pixels
    double noise = 3.0;   // Gaussian sigma, grey levels
    unsigned seed = 1;
};

// Whether the whole target (its rim, or the gap of a plain one) lies in the
// photo, `margin` pixels from its edges.
bool in_view(const Scene &scene, const PlaneTarget &t, double margin = 2);

// Grey pixels, width x height.
std::vector<uint8_t> render(const Scene &scene, const RenderOptions &options = {});

// The calibration board (dark, discs of 4 mm on a 24 mm grid, four coded
// nodes with codes 1..4) seen through H.
Scene board_scene(int width, int height, const Homography &H);

}  // namespace varelto::test
