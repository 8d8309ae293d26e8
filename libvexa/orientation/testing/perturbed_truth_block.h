// A shared data set (block-small, block-medium) as an oriented project that
// the final adjustment has to repair: photos off their true poses, tie points
// off their true places, observations with pixel noise, the control file
// loaded. For the tests and benchmarks of the network adjustment.
#pragma once

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "truth/truth.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto::orientation::test {

struct Perturbation {
    double metres = 1.0;       // photo positions, per axis
    double degrees = 1.0;      // photo angles, per angle
    double point_metres = 0.3; // tie points, per axis
    double pixels = 0.5;       // observations, per coordinate
    unsigned seed = 32;
};

// Fills ctx (from vexa_init) from the data set in `dir` with every
// `stride`-th surface point seen by 3 photos, writes it as the project
// `project` (so that the adjustment can store its results), perturbs it and
// loads gcp.ctrl. Empty on success, else the reason.
inline std::string make_perturbed_truth_block(vexa_t *ctx, const std::filesystem::path &dir,
                                              const std::string &project, int stride, const Perturbation &p = {},
                                              truth::Block *block_out = nullptr)
{
    truth::Block block;
    std::string error;
    if (!truth::load_block(dir, block, error)) return error;
    if (truth::fill_oriented_project(ctx, block, 3, stride) < 1) return "no tie points";
    if (vexa_export(ctx, project.c_str()) != 1) return "cannot write " + project;
    std::mt19937 rng(p.seed);
    std::normal_distribution<double> metre(0, p.metres), angle(0, p.degrees * M_PI / 180), noise(0, p.pixels),
        point(0, p.point_metres);
    for (int i = 0; i < ctx->npht; ++i) {
        exori_t &o = ctx->pht[i].ori;
        o.xs += metre(rng), o.ys += metre(rng), o.zs += metre(rng);
        o.phi += angle(rng), o.omega += angle(rng), o.kapa += angle(rng);
    }
    for (int j = 0; j < ctx->nwpt; ++j) {
        wpt_t &w = ctx->wpt[j];
        w.code = -1;  // a track of matched features
        w.x += point(rng), w.y += point(rng), w.z += point(rng);
        for (int k = 0; k < w.nxpt; ++k) {
            w.xpt[k].u += noise(rng);
            w.xpt[k].v += noise(rng);
            w.xpt[k].sfm_state = 1;
        }
    }
    if (vexa_load_ctrl(ctx, (dir / "gcp.ctrl").c_str()) != 1) return "cannot load gcp.ctrl";
    // The cameras are the true ones: held; control to the centimetre.
    vexa_sbacfg_t &c = ctx->sbacfg;
    c.cx = c.cy = c.fx = c.fy = c.k1 = c.k2 = c.k3 = c.k4 = c.p1 = c.p2 = 0;
    c.ctrl = 0.01;
    if (block_out) *block_out = std::move(block);
    return {};
}

}  // namespace varelto::orientation::test
