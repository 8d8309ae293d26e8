// Synthetic aerial blocks with exact observations for the geometry and
// orientation tests and benchmarks: 3 x 3 photos 100 m above ground points,
// alternating a pinhole and a fisheye camera; and strips of nadir photos.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "vexa/cameras.h"
#include "vexa/geometry.h"

namespace varelto::geometry::test {

inline cam_param_t pinhole_camera()
{
    cam_param_t c{};
    c.width = 4000, c.height = 3001;
    c.fx = 3500.0, c.fy = 3498.5;
    c.cx = 12.5, c.cy = -8.25;
    c.k1 = -0.08, c.k2 = 0.02, c.k3 = -0.003;
    c.p1 = 2e-4, c.p2 = -1e-4;
    c.type = 0;
    return c;
}

inline cam_param_t fisheye_camera()
{
    cam_param_t c{};
    c.width = 4001, c.height = 3000;
    c.fx = 1800.0, c.fy = 1800.0;
    c.cx = -5.0, c.cy = 3.5;
    c.k1 = 0.02, c.k2 = -0.005, c.k3 = 0.001, c.k4 = -0.0002;
    c.type = 1;
    return c;
}

struct Block {
    std::vector<cam_param_t> cams;  // per photo
    std::vector<exori_t> exts;      // per photo, the truth
    std::vector<wpt_t> points;      // the truth
    // Per point, the photos that see it and its exact observations there.
    std::vector<std::vector<int>> photos;
    std::vector<std::vector<xpt_t>> observations;
};

inline bool inside(const cam_param_t &c, const xpt_t &o)
{
    return o.u >= 0.0 && o.v >= 0.0 && o.u < c.width && o.v < c.height;
}

// Observes p from every photo of the block; keeps it (with the next id) when
// at least min_views photos see it inside their frame.
inline bool add_point(Block &b, wpt_t p, int min_views)
{
    std::vector<int> seen;
    std::vector<xpt_t> obs;
    const int id = int(b.points.size()) + 1;
    for (int i = 0; i < int(b.exts.size()); ++i) {
        xpt_t o{};
        o.iphoto = i + 1;
        o.iw = id;
        projection(&b.cams[i], &b.exts[i], &p, &o);
        if (inside(b.cams[i], o)) {
            seen.push_back(i);
            obs.push_back(o);
        }
    }
    if (int(seen.size()) < min_views)
        return false;
    p.id = id;
    b.points.push_back(p);
    b.photos.push_back(seen);
    b.observations.push_back(obs);
    return true;
}

inline Block make_block(int npoints, unsigned seed = 5)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(-0.035, 0.035), xy(-45.0, 45.0), z(0.0, 12.0);
    Block b;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int i = r * 3 + c;
            b.cams.push_back(i % 2 == 0 ? pinhole_camera() : fisheye_camera());
            exori_t e{};
            e.xs = -30.0 + 30.0 * c + angle(rng) * 10;
            e.ys = -30.0 + 30.0 * r + angle(rng) * 10;
            e.zs = 100.0 + angle(rng) * 20;
            e.phi = angle(rng), e.omega = angle(rng), e.kapa = angle(rng) + (r == 1 ? 3.1 : 0.0);
            b.exts.push_back(e);
        }
    }
    while (int(b.points.size()) < npoints) {
        wpt_t p{};
        p.x = xy(rng), p.y = xy(rng), p.z = z(rng);
        add_point(b, p, 2);
    }
    return b;
}

// An aerial block of nadir strips flown along x, every photo taken with the
// same camera, over gently rolling ground; every point is seen by at least
// min_views photos (exact, distorted observations).
struct StripBlockSpec {
    int strips = 4;
    int per_strip = 10;
    int points = 3000;
    double height = 100.0;     // flying height above the ground mean
    double base = 27.0;        // distance between photos along a strip
    double strip_gap = 45.0;   // distance between strips
    int min_views = 2;
    unsigned seed = 7;
    double relief = 3.0;       // amplitude of the rolling ground
};

inline cam_param_t strip_camera()
{
    cam_param_t c{};
    c.width = 3000, c.height = 2000;
    c.fx = 1800.0, c.fy = 1800.0;
    c.cx = 6.0, c.cy = -4.0;
    c.k1 = -0.06, c.k2 = 0.015;
    c.p1 = 3e-4, c.p2 = -2e-4;
    c.type = 0;
    return c;
}

inline Block make_strip_block(const StripBlockSpec &spec, const cam_param_t &camera = strip_camera())
{
    std::mt19937 rng(spec.seed);
    std::uniform_real_distribution<double> tilt(-0.02, 0.02), jitter(-1.0, 1.0), unit(0.0, 1.0);
    Block b;
    for (int s = 0; s < spec.strips; ++s) {
        for (int k = 0; k < spec.per_strip; ++k) {
            exori_t e{};
            e.xs = spec.base * k + jitter(rng);
            e.ys = spec.strip_gap * s + jitter(rng);
            e.zs = spec.height + 2.0 * jitter(rng);
            // Serpentine flight: every other strip turned by half a turn.
            e.phi = tilt(rng), e.omega = tilt(rng), e.kapa = tilt(rng) + (s % 2 ? M_PI : 0.0);
            b.cams.push_back(camera);
            b.exts.push_back(e);
        }
    }
    const double x0 = -10.0, x1 = spec.base * (spec.per_strip - 1) + 10.0;
    const double y0 = -10.0, y1 = spec.strip_gap * (spec.strips - 1) + 10.0;
    while (int(b.points.size()) < spec.points) {
        wpt_t p{};
        p.x = x0 + (x1 - x0) * unit(rng);
        p.y = y0 + (y1 - y0) * unit(rng);
        p.z = spec.relief * std::sin(p.x / 40.0) * std::cos(p.y / 35.0) + 0.5 * jitter(rng);
        add_point(b, p, spec.min_views);
    }
    return b;
}

// A close-range target field: points scattered through a box (a non-planar
// field) seen from a ring of photos that converge on its centre, rolled by
// 0, 1, 2 and 3 quarter turns in turn; every photo with the same camera and
// every point seen by at least min_views photos (exact observations).
struct TargetFieldSpec {
    int points = 80;
    int photos = 12;
    double half_width = 1.5;   // the box spans +-half_width in x and y
    double depth = 1.5;        // and 0..depth in z
    double radius = 3.5;       // the ring of photos
    double height = 2.5;
    int min_views = 4;
    unsigned seed = 3;
};

inline cam_param_t target_field_camera()
{
    cam_param_t c{};
    c.width = 3000, c.height = 2000;
    c.fx = c.fy = 2400.0;
    c.cx = 12.0, c.cy = -5.0;
    c.k1 = -0.05;
    c.type = 0;
    return c;
}

inline Block make_target_field(const TargetFieldSpec &spec, const cam_param_t &camera = target_field_camera())
{
    std::mt19937 rng(spec.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Block b;
    const double target[3] = {0.0, 0.0, 0.5 * spec.depth};
    for (int i = 0; i < spec.photos; ++i) {
        const double a = 2.0 * M_PI * i / spec.photos;
        const double C[3] = {spec.radius * std::cos(a), spec.radius * std::sin(a), spec.height};
        // Camera axes as columns of R: z away from the target, x level.
        double z[3] = {C[0] - target[0], C[1] - target[1], C[2] - target[2]};
        const double nz = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
        for (double &v : z)
            v /= nz;
        double x[3] = {-z[1], z[0], 0.0};
        const double nx = std::sqrt(x[0] * x[0] + x[1] * x[1]);
        x[0] /= nx, x[1] /= nx;
        double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
        for (int turn = 0; turn < i % 4; ++turn)  // roll by quarter turns
            for (int k = 0; k < 3; ++k) {
                const double xk = x[k];
                x[k] = y[k], y[k] = -xk;
            }
        double R[9];
        for (int k = 0; k < 3; ++k)
            R[3 * k] = x[k], R[3 * k + 1] = y[k], R[3 * k + 2] = z[k];
        exori_t e{};
        e.xs = C[0], e.ys = C[1], e.zs = C[2];
        rotation_angles(R, &e.phi, &e.omega, &e.kapa);
        b.cams.push_back(camera);
        b.exts.push_back(e);
    }
    while (int(b.points.size()) < spec.points) {
        wpt_t p{};
        p.x = spec.half_width * (2.0 * unit(rng) - 1.0);
        p.y = spec.half_width * (2.0 * unit(rng) - 1.0);
        p.z = spec.depth * unit(rng);
        add_point(b, p, spec.min_views);
    }
    return b;
}

// The correspondences of one photo: its observations and their points.
inline void photo_correspondences(const Block &b, int photo, std::vector<xpt_t> &obs, std::vector<wpt_t> &pts)
{
    obs.clear();
    pts.clear();
    for (size_t p = 0; p < b.points.size(); ++p)
        for (size_t k = 0; k < b.photos[p].size(); ++k)
            if (b.photos[p][k] == photo) {
                obs.push_back(b.observations[p][k]);
                pts.push_back(b.points[p]);
            }
}

// Appends block `other` moved by (dx, dy) on the ground: its photos and
// points follow those of b, numbered on.
inline void append_block(Block &b, const Block &other, double dx, double dy)
{
    const int photos = int(b.exts.size()), points = int(b.points.size());
    for (size_t i = 0; i < other.exts.size(); ++i) {
        exori_t e = other.exts[i];
        e.xs += dx, e.ys += dy;
        b.exts.push_back(e);
        b.cams.push_back(other.cams[i]);
    }
    for (size_t k = 0; k < other.points.size(); ++k) {
        wpt_t p = other.points[k];
        p.x += dx, p.y += dy;
        p.id = points + int(k) + 1;
        b.points.push_back(p);
        std::vector<int> seen = other.photos[k];
        std::vector<xpt_t> obs = other.observations[k];
        for (size_t j = 0; j < seen.size(); ++j) {
            seen[j] += photos;
            obs[j].iphoto += photos;
            obs[j].iw = p.id;
        }
        b.photos.push_back(seen);
        b.observations.push_back(obs);
    }
}

// Spoils the observations as a matcher delivers them: Gaussian noise of
// sigma pixels on every one, and a share of them moved by 20 to 200 pixels
// (outliers; kept inside the frame). The points stay the truth. Returns the
// number of outlier observations.
inline int spoil_observations(Block &b, double sigma, double outlier_share, unsigned seed = 11)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::uniform_real_distribution<double> unit(0.0, 1.0), error(20.0, 200.0);
    int outliers = 0;
    for (size_t k = 0; k < b.points.size(); ++k) {
        for (size_t j = 0; j < b.observations[k].size(); ++j) {
            xpt_t &o = b.observations[k][j];
            const cam_param_t &c = b.cams[size_t(b.photos[k][j])];
            if (unit(rng) < outlier_share) {
                const double du = unit(rng) < 0.5 ? -error(rng) : error(rng);
                const double dv = unit(rng) < 0.5 ? -error(rng) : error(rng);
                o.u = std::clamp(o.u + du, 0.0, c.width - 1.0);
                o.v = std::clamp(o.v + dv, 0.0, c.height - 1.0);
                ++outliers;
            } else {
                o.u += noise(rng), o.v += noise(rng);
            }
        }
    }
    return outliers;
}

// Loads the block into a context: one camera per photo (its calibrated and
// nominal blocks), the photos oriented at the truth (orientation and POS),
// every point as a tie point of type 5 with coordinates, its observations
// numbered 1, 2, ... per photo and at sfm_state 1; then the visible lists.
inline void load_block(vexa_t *ctx, const Block &b)
{
    for (size_t i = 0; i < b.exts.size(); ++i) {
        cam_t cam{};
        std::snprintf(cam.name, sizeof cam.name, "synthetic %zu", i + 1);
        cam.nominal = cam.calib = b.cams[i];
        const int icam = vexa_insert_cam_direct(ctx, &cam);
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/synthetic/%zu.jpg", i + 1);
        p.width = b.cams[i].width, p.height = b.cams[i].height;
        p.icam = icam;
        p.ori = p.pos = p.raw = b.exts[i];
        p.scale = 1;
        vexa_insert_pht(ctx, &p);
    }
    std::vector<int> features(b.exts.size(), 0);
    for (size_t k = 0; k < b.points.size(); ++k) {
        wpt_t w = b.points[k];
        w.type = 5, w.code = -1, w.coord = 1;
        const int id = vexa_insert_wpt(ctx, &w);
        wpt_t *pw = vexa_get_wpt(ctx, id);
        for (size_t j = 0; j < b.photos[k].size(); ++j) {
            xpt_t o = b.observations[k][j];
            o.iw = id;
            o.id = ++features[size_t(b.photos[k][j])];
            o.sfm_state = 1;
            vexa_add_xpt2wpt(pw, &o);
        }
    }
    vexa_update_vis(ctx);
}

// Leaves photo (id) with its first `keep` observations in the context's
// tie-point order, the first `outliers` of them moved by 30..300 pixels in u
// and v (random signs), and rebuilds the visible lists. The context positions
// of the points kept.
inline std::vector<int> limit_photo_observations(vexa_t *ctx, int photo, int keep, int outliers,
                                                 unsigned seed = 17)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> error(30.0, 300.0), sign(-1.0, 1.0);
    std::vector<int> kept;
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        xpt_t *x = vexa_get_xpt(&w, photo);
        if (!x)
            continue;
        if (int(kept.size()) >= keep) {
            vexa_remove_xpt2wpt(&w, photo);
            continue;
        }
        if (int(kept.size()) < outliers) {
            x->u += sign(rng) < 0 ? -error(rng) : error(rng);
            x->v += sign(rng) < 0 ? -error(rng) : error(rng);
        }
        kept.push_back(i);
    }
    vexa_update_vis(ctx);
    return kept;
}

// A block's adjustment problem as the adjustments take it: one camera, the
// poses moved by up to 0.3 m and 0.003 rad in kappa, the points by up to
// 0.2 m, 0.5 px of noise on every observation, and identity index maps.
struct PerturbedProblem {
    cam_param_t cam;
    std::vector<exori_t> exts;
    std::vector<wpt_t> points;
    std::vector<xpt_t> obs;
    std::vector<int32_t> cam_index, photo_index, point_index;
};

inline PerturbedProblem perturbed_problem(const Block &b, unsigned seed = 3)
{
    PerturbedProblem d;
    d.cam = b.cams[0];
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::uniform_real_distribution<double> sym(-1.0, 1.0);
    d.exts = b.exts;
    for (auto &e : d.exts)
        e.xs += 0.3 * sym(rng), e.ys += 0.3 * sym(rng), e.zs += 0.3 * sym(rng), e.kapa += 0.003 * sym(rng);
    d.points = b.points;
    for (auto &p : d.points)
        p.x += 0.2 * sym(rng), p.y += 0.2 * sym(rng), p.z += 0.2 * sym(rng);
    for (const auto &per_point : b.observations)
        for (xpt_t o : per_point) {
            o.u += noise(rng), o.v += noise(rng);
            d.obs.push_back(o);
        }
    d.cam_index.assign(d.exts.size(), 0);
    for (size_t i = 0; i < d.exts.size(); ++i) d.photo_index.push_back(int32_t(i));
    for (size_t i = 0; i < d.points.size(); ++i) d.point_index.push_back(int32_t(i));
    return d;
}

}  // namespace varelto::geometry::test
