// A large synthetic block for the benchmarks of the guarded adjustments:
// nadir photos on a regular grid over flat ground, one camera, every point
// observed (exactly, without distortion) by every photo whose image holds it;
// made by footprint arithmetic instead of projecting every point into every
// photo.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "core/testing/store_fixture.h"
#include "vexa/cameras.h"

namespace varelto::orientation::test {

struct LargeBlockSpec {
    int rows = 40, cols = 50;      // photos
    int points = 36000;
    double spacing_x = 20.0, spacing_y = 30.0, height = 100.0;
    unsigned seed = 11;
};

inline void load_large_block(vexa_t *ctx, const LargeBlockSpec &spec)
{
    cam_t cam{};
    cam.calib.width = cam.nominal.width = 3000;
    cam.calib.height = cam.nominal.height = 2000;
    cam.calib.fx = cam.calib.fy = cam.nominal.fx = cam.nominal.fy = 1800.0;
    const int icam = vexa_insert_cam_direct(ctx, &cam);
    const double f = 1800.0, half_w = 1500.0 * spec.height / f, half_h = 1000.0 * spec.height / f;
    for (int r = 0; r < spec.rows; ++r)
        for (int c = 0; c < spec.cols; ++c) {
            pht_t p{};
            p.width = 3000, p.height = 2000, p.icam = icam, p.scale = 1;
            p.ori.xs = spec.spacing_x * c, p.ori.ys = spec.spacing_y * r, p.ori.zs = spec.height;
            p.pos = p.ori;
            vexa_insert_pht(ctx, &p);
        }
    std::mt19937 rng(spec.seed);
    std::uniform_real_distribution<double> x(0.0, spec.spacing_x * (spec.cols - 1)),
        y(0.0, spec.spacing_y * (spec.rows - 1)), noise(-0.8, 0.8);
    vexa_reserve_wpt(ctx, spec.points);
    std::vector<xpt_t> obs;
    for (int k = 0; k < spec.points; ++k) {
        wpt_t w{};
        w.type = 5, w.code = -1, w.coord = 1;
        w.x = x(rng), w.y = y(rng), w.z = 0.0;
        const int id = vexa_insert_wpt(ctx, &w);
        obs.clear();
        const int c0 = std::max(0, int(std::ceil((w.x - half_w) / spec.spacing_x)));
        const int c1 = std::min(spec.cols - 1, int(std::floor((w.x + half_w) / spec.spacing_x)));
        const int r0 = std::max(0, int(std::ceil((w.y - half_h) / spec.spacing_y)));
        const int r1 = std::min(spec.rows - 1, int(std::floor((w.y + half_h) / spec.spacing_y)));
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) {
                xpt_t o{};
                o.iphoto = r * spec.cols + c + 1;
                o.iw = id;
                o.u = 1500.0 + (w.x - spec.spacing_x * c) * f / spec.height;
                o.v = 1000.0 - (w.y - spec.spacing_y * r) * f / spec.height;
                o.u1 = noise(rng), o.v1 = noise(rng);
                o.sfm_state = 1;
                obs.push_back(o);
            }
        vexa_add_xpts2wpt(vexa_get_wpt(ctx, id), int(obs.size()), obs.data());
    }
    vexa_update_vis(ctx);
}

// The default large block, made once per process.
inline vexa_t *large_block_context()
{
    static varelto::test::Context ctx;
    static const bool loaded = [] {
        load_large_block(ctx.get(), LargeBlockSpec{});
        return true;
    }();
    (void)loaded;
    return ctx.get();
}

}  // namespace varelto::orientation::test
