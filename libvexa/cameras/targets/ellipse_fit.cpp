// Ellipse fit to edge points.

#include "ellipse_fit.h"

#include <algorithm>
#include <cmath>

#include "mathlib/vexamath.h"

namespace varelto::targets {

namespace {

// Coefficients of the curve value(x, y) = 0. With the A + C = 1 scaling of fit_conic, an ellipse
// has negative values inside, so distance is negative there too.
struct Conic {
    double A, B, C, D, E, F;

    double value(double x, double y) const { return A * x * x + B * x * y + C * y * y + D * x + E * y + F; }
    double grad2(double x, double y) const
    {
        const double gx = 2 * A * x + B * y + D, gy = B * x + 2 * C * y + E;
        return gx * gx + gy * gy;
    }
    // Signed distance estimate (first order) of a point from the curve.
    double distance(double x, double y) const
    {
        const double g2 = grad2(x, y);
        // For the unit circle, A = C = 0.5 and F = -0.5, the point (1.1, 0) has value 0.105 and
        // gradient 1.1, so the estimate is 0.095 against a true 0.1.
        return g2 > 0 ? value(x, y) / std::sqrt(g2) : INFINITY;
    }
};

// Weighted linear fit with A + C = 1; weights from the previous conic's
// gradient when there is one.
bool fit_conic(const std::vector<Point> &p, const std::vector<char> &use, const Conic *previous, Conic &out)
{
    double N[15] = {0}, U[5] = {0}, x5[5];
    int n = 0;
    for (size_t k = 0; k < p.size(); ++k) {
        if (!use[k]) continue;
        const double x = p[k].x, y = p[k].y;
        // Putting A = 1 - C into the conic moves -x² to the right-hand side and leaves the
        // unknowns C, B, D, E, F in this order.
        const double row[5] = {y * y - x * x, x * y, x, y, 1.0};
        double w = 1.0;
        if (previous) {
            const double g2 = previous->grad2(x, y);
            // Written as a negation so that a NaN gradient is skipped as well. Skipped points do
            // not count towards the six needed below.
            if (!(g2 > 1e-12)) continue;
            w = 1.0 / g2;
        }
        pnrml(row, 5, -x * x, N, U, w);
        ++n;
    }
    if (n < 6 || !solve_lsq(N, U, x5, 5, 5, nullptr)) return false;
    for (double v : x5)
        if (!std::isfinite(v)) return false;
    out = {1.0 - x5[0], x5[1], x5[0], x5[2], x5[3], x5[4]};
    return true;
}

bool to_ellipse(const Conic &q, Ellipse &e)
{
    // A positive determinant separates ellipses from parabolas and hyperbolas; it also keeps the
    // divisions for the centre, where the gradient vanishes, defined.
    const double det = q.A * q.C - 0.25 * q.B * q.B;
    if (!(det > 0)) return false;
    const double cx = (-0.5 * q.D * q.C + 0.25 * q.E * q.B) / det;
    const double cy = (-0.5 * q.E * q.A + 0.25 * q.D * q.B) / det;
    const double f = q.F + 0.5 * (q.D * cx + q.E * cy);
    const double mean = 0.5 * (q.A + q.C), half = std::hypot(0.5 * (q.A - q.C), 0.5 * q.B);
    const double l1 = mean - half, l2 = mean + half;  // l1 <= l2
    // f is the conic's value at the centre and must be negative for a real curve. The smaller
    // eigenvalue gives the longer axis: A = 0.2, C = 0.8, F = -0.8 yields a = 2 and b = 1.
    if (!(l1 > 0) || !(f < 0)) return false;
    e.cx = cx;
    e.cy = cy;
    e.a = std::sqrt(-f / l1);
    e.b = std::sqrt(-f / l2);
    // Eigenvector of l1: the direction of the long axis.
    const double v1x = 0.5 * q.B, v1y = l1 - q.A, v2x = l1 - q.C, v2y = 0.5 * q.B;
    // Either row of the matrix gives the eigenvector, but one can vanish when the axes are aligned
    // with x and y, so the longer is taken. The angle is defined only up to half a turn.
    e.angle = (v1x * v1x + v1y * v1y >= v2x * v2x + v2y * v2y) ? std::atan2(v1y, v1x) : std::atan2(v2y, v2x);
    if (half == 0) e.angle = 0;
    return std::isfinite(e.a) && std::isfinite(e.b);
}

}  // namespace

// theta is the angle on the unit circle before stretching, not the direction seen from the centre:
// with a = 2 and b = 1, 45 degrees lies about 26.6 degrees from the long axis.
Point Ellipse::at(double rho, double theta) const
{
    const double x = a * rho * std::cos(theta), y = b * rho * std::sin(theta);
    const double c = std::cos(angle), s = std::sin(angle);
    return {cx + c * x - s * y, cy + s * x + c * y};
}

bool fit_ellipse(const std::vector<Point> &points, EllipseFit &fit)
{
    const size_t n = points.size();
    if (n < 6) return false;
    // Centred and scaled to unit RMS radius for conditioning.
    double mx = 0, my = 0;
    for (const Point &p : points) mx += p.x, my += p.y;
    mx /= double(n), my /= double(n);
    double s2 = 0;
    for (const Point &p : points) s2 += (p.x - mx) * (p.x - mx) + (p.y - my) * (p.y - my);
    const double scale = std::sqrt(s2 / double(n));
    if (!(scale > 0)) return false;
    std::vector<Point> q(n);
    for (size_t k = 0; k < n; ++k) q[k] = {(points[k].x - mx) / scale, (points[k].y - my) / scale};

    std::vector<char> use(n, 1);
    Conic conic{};
    if (!fit_conic(q, use, nullptr, conic)) return false;
    double rms = 0;
    int used = 0;
    // Each pass refits with weights from the previous conic, measures the RMS of the points in
    // use, then selects the points for the next pass.
    for (int pass = 0; pass < 3; ++pass) {
        Conic next{};
        if (!fit_conic(q, use, &conic, next)) return false;
        conic = next;
        double ss = 0;
        used = 0;
        for (size_t k = 0; k < n; ++k)
            if (use[k]) {
                const double d = conic.distance(q[k].x, q[k].y);
                ss += d * d;
                ++used;
            }
        rms = std::sqrt(ss / std::max(used, 1));
        // No selection follows the last fit, so rms and used describe the points that went into
        // it.
        if (pass == 2) break;
        // Outliers: beyond three RMS (but never below a hundredth of the radius).
        const double limit = std::max(3 * rms, 0.01);
        int dropped = 0;
        for (size_t k = 0; k < n; ++k) {
            // Points dropped earlier are tested again and may return once the curve has moved.
            const bool keep = std::fabs(conic.distance(q[k].x, q[k].y)) <= limit;
            if (use[k] && !keep) ++dropped;
            use[k] = keep;
        }
        if (std::count(use.begin(), use.end(), 1) < 6) return false;
        // The first pass does not end the loop, because its weights came from the unweighted fit.
        if (dropped == 0 && pass > 0) break;
    }
    Ellipse e;
    if (!to_ellipse(conic, e)) return false;
    // Undoes the centring and scaling; the angle is unaffected by both. The result is written only
    // on success and after the last use of the points.
    fit.ellipse = {mx + e.cx * scale, my + e.cy * scale, e.a * scale, e.b * scale, e.angle};
    fit.rms = rms * scale;
    fit.used = used;
    return true;
}

}  // namespace varelto::targets
