// Ellipses of circular targets: the fit to edge points, and the map between
// the unit circle and an ellipse.
#pragma once

#include <vector>

namespace varelto::targets {

struct Point {
    double x, y;
};

struct Ellipse {
    double cx = 0, cy = 0;  // centre
    double a = 0, b = 0;    // semi-axes, a >= b
    double angle = 0;       // direction of the a axis, radians from x towards y

    // The point at radius rho (1: on the ellipse) and angle theta of the
    // unit circle mapped onto the ellipse.
    Point at(double rho, double theta) const;
};

struct EllipseFit {
    Ellipse ellipse;
    double rms = 0;  // RMS distance of the points used, in their units
    int used = 0;    // points kept after dropping outliers
};

// Fits an ellipse to points (at least 6): a conic with unit trace by linear
// least squares, reweighted by the gradient so that the residuals approach
// geometric distances, then refitted without points farther than three RMS.
// false when the points give no real ellipse.
bool fit_ellipse(const std::vector<Point> &points, EllipseFit &fit);

}  // namespace varelto::targets
