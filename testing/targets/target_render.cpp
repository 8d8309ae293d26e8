// Test renderer of targets and boards.

#include "target_render.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace varelto::test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The target design in units of the disc radius.
constexpr double kGapEnd = 1.6, kRingEnd = 2.4, kRimEnd = 2.8;

// Computes c = a b, row-major. c must be a separate array, because it is written while a and b are
// still being read.
void mat3_mult(const double *a, const double *b, double *c)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

// -1: outside the target (the plane shows), else the grey level.
int target_level(const Scene &s, const PlaneTarget &t, double x, double y)
{
    const double dx = (x - t.x) / t.r, dy = (y - t.y) / t.r;
    // Squared distance in disc radii, compared with squared limits below to spare the root.
    const double rho2 = dx * dx + dy * dy;
    if (rho2 <= 1.0) return s.bright;
    // A plain target is a disc in a dark surround out to 1.6 radii. A coded one is dark from 1 to
    // 1.6, carries its sectors from 1.6 to 2.4 and ends with a dark rim at 2.8.
    if (t.sectors == 0) return rho2 < kGapEnd * kGapEnd ? s.dark : -1;
    if (rho2 >= kRimEnd * kRimEnd) return -1;
    if (rho2 < kGapEnd * kGapEnd || rho2 >= kRingEnd * kRingEnd) return s.dark;
    double a = std::atan2(dy, dx) - t.phase;
    // Wraps the angle into one turn from 0: -0.5 has floor -1 and becomes 5.78.
    a -= 2 * kPi * std::floor(a / (2 * kPi));
    // Rounding can leave the angle at a full turn, which would give index t.sectors; the minimum
    // keeps it in the last sector.
    const int k = std::min(t.sectors - 1, int(a / (2 * kPi / t.sectors)));
    // Sector 0 holds the highest bit: with 6 sectors and pattern 3 (000011), sectors 0 to 3 are
    // dark and 4 and 5 bright.
    return (t.pattern >> (t.sectors - 1 - k)) & 1u ? s.bright : s.dark;
}

// Gaussian blur as a row pass into tmp and a column pass back into img, which costs two short sums
// per pixel instead of a square window. Pixels beyond an edge repeat the edge pixel, so the
// borders do not darken.
void blur(std::vector<double> &img, int w, int h, double sigma)
{
    if (sigma <= 0) return;
    // The kernel is cut at three sigma: sigma 1 gives r = 3 and 7 weights. Dividing them by their
    // sum keeps a flat area at its grey level despite the cut.
    const int r = int(std::ceil(3 * sigma));
    std::vector<double> k(size_t(2 * r + 1));
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = std::exp(-0.5 * i * i / (sigma * sigma));
    for (double &v : k) v /= sum;
    std::vector<double> tmp(img.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = -r; i <= r; ++i) s += k[size_t(i + r)] * img[size_t(y) * w + std::clamp(x + i, 0, w - 1)];
            tmp[size_t(y) * w + x] = s;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = -r; i <= r; ++i) s += k[size_t(i + r)] * tmp[size_t(std::clamp(y + i, 0, h - 1)) * w + x];
            img[size_t(y) * w + x] = s;
        }
}

}  // namespace

void Homography::map(double x, double y, double &u, double &v) const
{
    // Dividing by z cancels any common factor of h, including its sign. A point with z = 0 has no
    // finite image.
    const double z = h[6] * x + h[7] * y + h[8];
    u = (h[0] * x + h[1] * y + h[2]) / z;
    v = (h[3] * x + h[4] * y + h[5]) / z;
}

Homography Homography::inverse() const
{
    const double *m = h;
    Homography r{};
    r.h[0] = m[4] * m[8] - m[5] * m[7];
    r.h[1] = m[2] * m[7] - m[1] * m[8];
    r.h[2] = m[1] * m[5] - m[2] * m[4];
    r.h[3] = m[5] * m[6] - m[3] * m[8];
    r.h[4] = m[0] * m[8] - m[2] * m[6];
    r.h[5] = m[2] * m[3] - m[0] * m[5];
    r.h[6] = m[3] * m[7] - m[4] * m[6];
    r.h[7] = m[1] * m[6] - m[0] * m[7];
    r.h[8] = m[0] * m[4] - m[1] * m[3];
    return r;  // the adjugate: a homography is defined up to scale
}

// The plane has z = 0, so the third column of the rotation drops out and H is K times the first
// two columns and the translation. The point (x, y) lands at (0, 0, distance) before the camera,
// hence in the image centre whatever the tilt and spin.
Homography plane_camera(int width, int height, double f, double x, double y, double distance, double tilt,
                        double tilt_axis, double spin)
{
    // Tilt: rotation about the in-plane axis u (Rodrigues), then the spin
    // about the optical axis.
    const double ux = std::cos(tilt_axis), uy = std::sin(tilt_axis);
    const double c = std::cos(tilt), s = std::sin(tilt);
    const double Rt[9] = {c + ux * ux * (1 - c), ux * uy * (1 - c), uy * s,
                          ux * uy * (1 - c),     c + uy * uy * (1 - c), -ux * s,
                          -uy * s,               ux * s,            c};
    const double cs = std::cos(spin), ss = std::sin(spin);
    const double Rz[9] = {cs, -ss, 0, ss, cs, 0, 0, 0, 1};
    double R[9];
    mat3_mult(Rz, Rt, R);
    // Camera centre C = T - R^T (0, 0, d), so that R (P - C) = R (P - T) + (0, 0, d).
    const double t[3] = {-(R[0] * x + R[1] * y), -(R[3] * x + R[4] * y), -(R[6] * x + R[7] * y) + distance};
    const double K[9] = {f, 0, width / 2.0, 0, f, height / 2.0, 0, 0, 1};
    const double M[9] = {R[0], R[1], t[0], R[3], R[4], t[1], R[6], R[7], t[2]};
    Homography H{};
    mat3_mult(K, M, H.h);
    return H;
}

// The unknown scale of the inverse multiplies the whole conic by its square, which cancels in the
// centre and in both axes. The formulas hold while the image is an ellipse, that is, while the
// disc lies wholly in front of the camera.
ImagedDisc imaged_disc(const Homography &H, const PlaneTarget &t)
{
    // Circle conic in the plane, mapped: C' = H^-T C H^-1.
    const double C[9] = {1, 0, -t.x, 0, 1, -t.y, -t.x, -t.y, t.x * t.x + t.y * t.y - t.r * t.r};
    const Homography Hi = H.inverse();
    double HiT[9], tmp[9], Q[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) HiT[3 * i + j] = Hi.h[3 * j + i];
    mat3_mult(HiT, C, tmp);
    mat3_mult(tmp, Hi.h, Q);
    // The conic reads a u^2 + 2b uv + c v^2 + 2d u + 2e v + f = 0; its centre is where both
    // derivatives vanish.
    const double a = Q[0], b = Q[1], c = Q[4], d = Q[2], e = Q[5], f = Q[8];
    const double det = a * c - b * b;
    const double u = (-d * c + e * b) / det, v = (-e * a + d * b) / det;
    const double g = f + d * u + e * v;  // the conic's value at the centre
    // mean - half and mean + half are the eigenvalues of the quadratic part. The smaller one
    // belongs to the longer semi-axis, so the result has a >= b: eigenvalues 1 and 4 with g = -4
    // give 2 and 1.
    const double mean = 0.5 * (a + c), half = std::hypot(0.5 * (a - c), b);
    return {u, v, std::sqrt(-g / (mean - half)), std::sqrt(-g / (mean + half))};
}

bool in_view(const Scene &s, const PlaneTarget &t, double margin)
{
    const double extent = (t.sectors ? kRimEnd : kGapEnd) * t.r;
    // Tests 32 points of the outer circle, 11.25 degrees apart, after mapping, since perspective
    // moves the extremes of the outline.
    for (int k = 0; k < 32; ++k) {
        double u, v;
        s.H.map(t.x + extent * std::cos(k * kPi / 16), t.y + extent * std::sin(k * kPi / 16), u, v);
        if (u < margin || v < margin || u > s.width - margin || v > s.height - margin) return false;
    }
    return true;
}

std::vector<uint8_t> render(const Scene &scene, const RenderOptions &options)
{
    const int w = scene.width, h = scene.height, S = std::max(1, options.supersample);
    std::vector<double> img(size_t(w) * h, scene.background);
    const Homography Hi = scene.H.inverse();
    // Each target's samples within its image box; target zones never
    // overlap, so each sample belongs to at most one target.
    std::vector<double> sum(img.size(), 0.0);
    std::vector<int> count(img.size(), 0);
    for (const PlaneTarget &t : scene.targets) {
        // The image box comes from 32 mapped points of a circle 10 % too large, so that the true
        // outline between the points stays inside it.
        const double extent = (t.sectors ? kRimEnd : kGapEnd) * t.r;
        double u0 = INFINITY, v0 = INFINITY, u1 = -INFINITY, v1 = -INFINITY;
        for (int i = 0; i < 32; ++i) {
            double u, v;
            scene.H.map(t.x + 1.1 * extent * std::cos(i * kPi / 16), t.y + 1.1 * extent * std::sin(i * kPi / 16), u, v);
            u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
        }
        // Clipped to the image; a target wholly outside leaves an empty range and draws nothing.
        const int x0 = std::max(0, int(std::floor(u0)) - 1), x1 = std::min(w - 1, int(std::ceil(u1)) + 1);
        const int y0 = std::max(0, int(std::floor(v0)) - 1), y1 = std::min(h - 1, int(std::ceil(v1)) + 1);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                for (int sy = 0; sy < S; ++sy)
                    for (int sx = 0; sx < S; ++sx) {
                        double px, py;
                        // Samples sit at the centres of S x S subcells: S = 4 gives offsets 0.125,
                        // 0.375, 0.625 and 0.875. Whole coordinates are therefore pixel corners,
                        // as in the results of imaged_disc.
                        Hi.map(x + (sx + 0.5) / S, y + (sy + 0.5) / S, px, py);
                        const int level = target_level(scene, t, px, py);
                        if (level < 0) continue;
                        sum[size_t(y) * w + x] += level;
                        ++count[size_t(y) * w + x];
                    }
    }
    // Samples that hit no target count as background. With S = 4, 12 samples of 225 and a
    // background of 200 give (2700 + 800) / 16 = 218.75.
    for (size_t i = 0; i < img.size(); ++i)
        if (count[i]) img[i] = (sum[i] + (S * S - count[i]) * double(scene.background)) / (S * S);
    // Blur comes before noise; the other way round it would smooth the noise and tie neighbouring
    // pixels together.
    blur(img, w, h, options.blur);
    std::mt19937 rng(options.seed);
    // The distribution needs a positive sigma; the 1.0 is not drawn from when noise is off.
    std::normal_distribution<double> noise(0.0, options.noise > 0 ? options.noise : 1.0);
    std::vector<uint8_t> out(img.size());
    for (size_t i = 0; i < img.size(); ++i) {
        const double v = img[i] + (options.noise > 0 ? noise(rng) : 0.0);
        // Clamped before narrowing, as 256 would otherwise wrap to 0.
        out[i] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
    }
    return out;
}

Scene board_scene(int width, int height, const Homography &H)
{
    Scene s;
    s.width = width, s.height = height, s.H = H;
    // The board itself is dark, so the gap of a plain disc merges with it.
    s.background = s.dark;
    for (int r = -4; r <= 7; ++r)
        for (int c = -7; c <= 13; ++c) {
            PlaneTarget t;
            // A coded target reaches 2.8 x 4 = 11.2 mm, less than half the 24 mm spacing, which
            // keeps the zones apart as render requires.
            t.x = 24.0 * c, t.y = 24.0 * r, t.r = 4.0, t.col = c, t.row = r;
            const int code = c == 0 && r == 4 ? 1 : c == 6 && r == 4 ? 2 : c == 6 && r == 0 ? 3 : c == 0 && r == 0 ? 4 : 0;
            if (code) {
                t.sectors = 6;
                // Code n sets the lowest n of six bits: code 3 gives 000111. The number of bright
                // sectors differs between codes, so no rotation turns one into another.
                t.pattern = (1u << code) - 1u;
                t.code = code;
                t.phase = 0.3 * code;
            }
            s.targets.push_back(t);
        }
    return s;
}

}  // namespace varelto::test
