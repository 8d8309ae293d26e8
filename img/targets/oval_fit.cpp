// Robust ellipse fit: weighted algebraic least squares on the conic
// x^2 + Bxy + Cy^2 + Dx + Ey + F = 0, with outliers down-weighted between
// rounds (iteratively reweighted), and focal residuals of the result.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "img.h"
#include "img_internal.h"
#include "vexamath.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRounds = 50;
// Residuals beyond this many sigmas lose weight as (bound / residual)^2.
constexpr double kOutlierBound = 2.5;

struct Conic {
    double B, C, D, E, F;
};

// The same conic written for coordinates shifted by (xm, ym): the fit runs
// on points relative to their mean, where the normal equations are well
// conditioned, and the record holds the coefficients in the caller's frame.
Conic unshift(const Conic &q, double xm, double ym)
{
    return {q.B, q.C, q.D - 2 * xm - q.B * ym, q.E - q.B * xm - 2 * q.C * ym,
            q.F + xm * xm + q.B * xm * ym + q.C * ym * ym - q.D * xm - q.E * ym};
}

bool finite(const Conic &q)
{
    return std::isfinite(q.B) && std::isfinite(q.C) && std::isfinite(q.D) && std::isfinite(q.E) &&
           std::isfinite(q.F);
}

}  // namespace

extern "C" int oval_fit(int n, const double *points, OvalFit *out)
{
    if (n <= 5 || !points || !out) return 0;
    varelto::img::CBuffer<double> buffer = varelto::img::c_alloc<double>(2 * static_cast<size_t>(n));
    if (!buffer) return 0;
    double *weight = buffer.get(), *residual = buffer.get() + n;

    double xm = 0, ym = 0;
    for (int i = 0; i < n; ++i) {
        xm += points[2 * i];
        ym += points[2 * i + 1];
    }
    xm /= n;
    ym /= n;
    auto px = [&](int i) { return points[2 * i] - xm; };
    auto py = [&](int i) { return points[2 * i + 1] - ym; };
    const double r0 = std::hypot(px(0), py(0));
    // The circle through the first point around the mean.
    Conic q{0, 1, 0, 0, -r0 * r0};
    std::fill(weight, weight + n, 1.0);

    double sigma = 0, previous = 0;
    for (int k = 0; k < kRounds; ++k) {
        double N[15] = {}, U[5] = {}, sw = 0, swr = 0;
        for (int i = 0; i < n; ++i) {
            const double x = px(i), y = py(i);
            const double row[5] = {x * y, y * y, x, y, 1};
            const double r = -(x * x + q.B * x * y + q.C * y * y + q.D * x + q.E * y + q.F);
            pnrml(row, 5, r, N, U, weight[i]);
            residual[i] = r;
            sw += weight[i];
            swr += weight[i] * r * r;
        }
        sigma = std::sqrt(swr / sw);
        double dq[5];
        solve_lsq(N, U, dq, 5, 5, nullptr);
        q.B += dq[0];
        q.C += dq[1];
        q.D += dq[2];
        q.E += dq[3];
        q.F += dq[4];

        const bool done = sigma < 0.01;
        bool small = true;
        for (double d : dq) small = small && std::fabs(d) < 1e-6;
        bool reweight;
        if (sigma > 0.01 && small)
            reweight = true;
        else if (k > 0 && sigma > previous)
            reweight = true;
        else
            reweight = k >= 26;
        if (reweight) {
            // Each reweighting sets the weights from this round's residuals.
            // Carried over from round to round, the factors multiply: the
            // algebraic sigma of a real outline never falls below 0.01, so
            // from round 26 on every round cuts the points beyond the bound
            // again, until a handful of points carry the fit.
            const double bound = kOutlierBound * sigma;
            for (int i = 0; i < n; ++i) {
                const double r = residual[i];
                weight[i] = std::fabs(r) > bound ? bound * bound / (r * r) : 1.0;
            }
        }
        if (sigma == 0.01 && small && !reweight && k > 0 && std::fabs(previous - sigma) < 1e-6) break;
        previous = sigma;
        if (done) break;
    }

    OvalFit f{};
    f.A = 1;
    const Conic c = unshift(q, xm, ym);
    f.B = c.B;
    f.C = c.C;
    f.D = c.D;
    f.E = c.E;
    f.F = c.F;
    auto refuse = [&] {
        // Not a real ellipse: the record says so with the start values.
        f.x0 = xm;
        f.y0 = ym;
        f.a = f.b = r0;
        f.angle = 0;
        f.rms = sigma;
        f.max = 0;
        *out = f;
        return 0;
    };
    if (!finite(q) || q.B * q.B - 4 * q.C >= 0) return refuse();

    const double d = 4 * q.C - q.B * q.B;
    const double x0 = (q.B * q.E - 2 * q.C * q.D) / d;
    const double y0 = (q.B * q.D - 2 * q.E) / d;
    // A circle (B = 0, C = 1) has every direction as its axis.
    double angle = (q.B == 0 && q.C == 1) ? 0.0 : std::atan(q.B / (1 - q.C)) / 2;
    const double Fc = (y0 * q.E + x0 * q.D) / 2 + q.F;
    // The conic's coefficients along and across the angle; this stays exact
    // where the angle is 45 degrees and cos^2 - sin^2 vanishes.
    const double cs = std::cos(angle), sn = std::sin(angle);
    const double along = cs * cs + q.B * sn * cs + q.C * sn * sn;
    const double across = sn * sn - q.B * sn * cs + q.C * cs * cs;
    double a = std::sqrt(-Fc / along), b = std::sqrt(-Fc / across);
    if (!(a > 0 && b > 0 && std::isfinite(a) && std::isfinite(b))) return refuse();  // empty or imaginary
    if (b > a) {
        std::swap(a, b);
        angle += kPi / 2;
    }

    const double focal = std::sqrt(std::max(0.0, a * a - b * b));
    const double fx = focal * std::cos(angle), fy = focal * std::sin(angle);
    double sw = 0, swe = 0, largest = 0;
    for (int i = 0; i < n; ++i) {
        const double x = px(i), y = py(i);
        const double e = std::hypot(x - x0 - fx, y - y0 - fy) + std::hypot(x - x0 + fx, y - y0 + fy) - 2 * a;
        sw += weight[i];
        swe += weight[i] * e * e;
        largest = std::max(largest, e);
    }
    f.x0 = x0 + xm;
    f.y0 = y0 + ym;
    f.a = a;
    f.b = b;
    f.angle = angle;
    f.rms = std::sqrt(swe / sw);
    f.max = largest;
    *out = f;
    return 1;
}
