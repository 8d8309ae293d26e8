// Robust space resection: a starting pose and the agreeing correspondences of
// one photo by sampling three correspondences at a time, solving P3P for
// them and scoring every candidate pose by its reprojection inliers. The
// generator is seeded from the input, so equal input gives equal output on
// every run and thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "camera_frames.h"
#include "two_view.h"
#include "vexa.h"

using namespace varelto::geometry;

namespace {

constexpr int kMaxIterations = 4096;
constexpr int kMaxDraws = 4096;
constexpr double kTiny = 1.1920928955078125e-7;  // 2^-23

// The sampler's seed, mixed from the count, the first and last point ids and
// the first observation (SplitMix64 multipliers).
uint64_t sample_seed(int n, const xpt_t *obs, const wpt_t *pts)
{
    // A value truncated to a 64-bit integer with its low 32 bits kept (0 for
    // values that have no 64-bit integer).
    auto low32 = [](double v) -> uint64_t {
        if (!(std::fabs(v) < 9.2e18))
            return 0;
        return uint64_t(uint32_t(uint64_t(int64_t(v))));
    };
    uint64_t s = (uint64_t(uint32_t(n)) << 32) ^ 0x9E3779B97F4A7C15ull;
    if (n > 0) {
        s ^= uint64_t(uint32_t(pts[n - 1].id)) * 0x94D049BB133111EBull;
        s ^= low32(16.0 * obs[0].v + 0.5) << 16;
        s ^= low32(16.0 * obs[0].u + 0.5);
        s ^= uint64_t(uint32_t(pts[0].id)) * 0xBF58476D1CE4E5B9ull;
    }
    return s ? s : 0x9E3779B97F4A7C15ull;
}

bool coincide(const xpt_t &a, const xpt_t &b)
{
    return std::fabs(a.u - b.u) < kTiny && std::fabs(a.v - b.v) <= kTiny;
}

// Samples whose pixels coincide or lie on one line, or whose ground points
// do, determine no pose.
bool degenerate(const xpt_t &o0, const xpt_t &o1, const xpt_t &o2, const wpt_t &p0, const wpt_t &p1,
                const wpt_t &p2)
{
    if (coincide(o0, o1) || coincide(o0, o2) || coincide(o1, o2))
        return true;
    const double area = (o0.u - o2.u) * (o1.v - o2.v) - (o0.v - o2.v) * (o1.u - o2.u);
    const double extent =
        std::fabs(o1.u - o2.u) + std::fabs(o1.v - o2.v) + std::fabs(o0.u - o2.u) + std::fabs(o0.v - o2.v);
    if (std::fabs(area) <= kTiny * extent)
        return true;
    const double A[3] = {p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
    const double B[3] = {p2.x - p0.x, p2.y - p0.y, p2.z - p0.z};
    const double C[3] = {A[1] * B[2] - A[2] * B[1], A[2] * B[0] - A[0] * B[2], A[0] * B[1] - A[1] * B[0]};
    const double a2 = A[0] * A[0] + A[1] * A[1] + A[2] * A[2];
    const double b2 = B[0] * B[0] + B[1] * B[1] + B[2] * B[2];
    const double c2 = C[0] * C[0] + C[1] * C[1] + C[2] * C[2];
    return !(a2 * b2 > 1e-20 && c2 > 1e-8 * a2 * b2);
}

// The bearing (x, y, -1) of an observation: undistorted normalised coordinates.
void bearing(const cam_param_t &cam, const xpt_t &obs, double *f)
{
    undistorted_normalised(cam, obs.u, obs.v, f[0], f[1]);
    f[2] = -1.0;
}

struct PriorGate {
    bool active = false;
    exori_t pose{};
    double R[9]{};
    double max_distance = 0, max_height = 0, max_angle = 0;

    bool rejects(const exori_t &e) const
    {
        if (!active)
            return false;
        if (max_distance > 0 && std::hypot(e.xs - pose.xs, e.ys - pose.ys) > max_distance)
            return true;
        if (max_height > 0 && std::fabs(e.zs - pose.zs) > max_height)
            return true;
        if (max_angle > 0) {
            double Re[9];
            direction_cos(e.phi, e.omega, e.kapa, Re);
            double trace = 0;
            for (int k = 0; k < 9; ++k)
                trace += Re[k] * R[k];
            const double c = std::clamp((trace - 1.0) / 2.0, -1.0, 1.0);
            if (std::acos(c) * 180.0 / std::numbers::pi > max_angle)
                return true;
        }
        return false;
    }
};

// Marks the correspondences that the pose reprojects within the threshold;
// the projection is that of `projection` with the rotation built once.
int count_inliers(const cam_param_t &cam, const exori_t &e, int n, const xpt_t *obs, const wpt_t *pts,
                  double threshold, uint8_t *marks)
{
    double R[9];
    direction_cos(e.phi, e.omega, e.kapa, R);
    const Focal f = focal_of(cam);
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const double dX = pts[i].x - e.xs, dY = pts[i].y - e.ys, dZ = pts[i].z - e.zs;
        const double Xb = R[0] * dX + R[3] * dY + R[6] * dZ;
        const double Yb = R[1] * dX + R[4] * dY + R[7] * dZ;
        const double Zb = R[2] * dX + R[5] * dY + R[8] * dZ;
        xpt_t plane{}, pixel{};
        plane.u = -f.fx * Xb / Zb;
        plane.v = -f.fy * Yb / Zb;
        inner_orientation(&cam, &plane, &pixel, 3);
        const bool in = std::hypot(pixel.u - obs[i].u, pixel.v - obs[i].v) < threshold;
        marks[i] = in ? 1 : 0;
        count += in;
    }
    return count;
}

int ransac(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs, const wpt_t *pts, double threshold,
           uint8_t *mask, const PriorGate &gate)
{
    exori_t best{};
    int best_count = 0;
    // Four inliers are needed; fewer correspondences (and fewer than three
    // could never be drawn as distinct indices) give no pose.
    if (!cam || !ext || !obs || !pts || n < 4) {
        if (ext)
            *ext = best;
        return 0;
    }
    uint8_t *marks = static_cast<uint8_t *>(safe_malloc(uint64_t(n)));
    if (!marks) {
        *ext = best;
        return 0;
    }

    Xorshift64Star rng(sample_seed(n, obs, pts));
    int limit = kMaxIterations;
    for (int t = 0; t < kMaxIterations && t < limit; ++t) {
        int i0 = 0, i1 = 0, i2 = 0;
        bool usable = false;
        for (int draw = 0; draw < kMaxDraws && !usable; ++draw) {
            i0 = rng.draw(n);
            do
                i1 = rng.draw(n);
            while (i1 == i0);
            do
                i2 = rng.draw(n);
            while (i2 == i0 || i2 == i1);
            usable = !degenerate(obs[i0], obs[i1], obs[i2], pts[i0], pts[i1], pts[i2]);
        }
        if (!usable)
            break;

        double P[3][3] = {{pts[i0].x, pts[i0].y, pts[i0].z},
                          {pts[i1].x, pts[i1].y, pts[i1].z},
                          {pts[i2].x, pts[i2].y, pts[i2].z}};
        double f[3][3];
        bearing(*cam, obs[i0], f[0]);
        bearing(*cam, obs[i1], f[1]);
        bearing(*cam, obs[i2], f[2]);
        exori_t poses[4] = {};
        const int k = pose_p3p_kneip(P[0], P[1], P[2], f[0], f[1], f[2], poses);
        for (int j = 0; j < k; ++j) {
            if (gate.rejects(poses[j]))
                continue;
            const int count = count_inliers(*cam, poses[j], n, obs, pts, threshold, marks);
            if (count > 3 && count > best_count) {
                best = poses[j];
                best_count = count;
                if (mask)
                    std::memcpy(mask, marks, size_t(n));
                // Iterations for 99 % confidence of drawing three inliers.
                const double w = std::pow(double(count) / n, 3.0);
                if (w >= 1.0) {
                    limit = t + 1;
                } else {
                    const double needed = std::ceil(std::log(0.01) / std::log(1.0 - w));
                    limit = int(std::min<double>(kMaxIterations, std::max<double>(t + 1, needed)));
                }
            }
        }
    }
    safe_free(marks);
    *ext = best;
    return best_count;
}

}  // namespace

extern "C" {

int absolute_orientation_ransac_pos(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs,
                                    const wpt_t *pts, double threshold, uint8_t *mask, const exori_t *prior,
                                    double max_distance, double max_height, double max_angle)
{
    PriorGate gate;
    if (is_valid_pos(prior) && (max_distance > 0 || max_height > 0)) {
        gate.active = true;
        gate.pose = *prior;
        direction_cos(prior->phi, prior->omega, prior->kapa, gate.R);
        gate.max_distance = max_distance;
        gate.max_height = max_height;
        gate.max_angle = max_angle;
    }
    return ransac(cam, ext, n, obs, pts, threshold, mask, gate);
}

int absolute_orientation_ransac(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs, const wpt_t *pts,
                                double threshold, uint8_t *mask)
{
    return ransac(cam, ext, n, obs, pts, threshold, mask, PriorGate{});
}

int absolute_orientation_p3p(const cam_param_t *cam, exori_t *solutions, int n, const xpt_t *obs,
                             const wpt_t *pts)
{
    if (!cam || !solutions || !obs || !pts || n < 3)
        return 0;
    double P[3][3], f[3][3];
    for (int i = 0; i < 3; ++i) {
        P[i][0] = pts[i].x, P[i][1] = pts[i].y, P[i][2] = pts[i].z;
        bearing(*cam, obs[i], f[i]);
    }
    return pose_p3p_kneip(P[0], P[1], P[2], f[0], f[1], f[2], solutions);
}

}  // extern "C"
