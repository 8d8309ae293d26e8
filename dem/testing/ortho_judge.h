// An orthophoto of block-small against the true orthophoto: the mosaic read
// from the project's DOM tiles, its PSNR over content and on open ground,
// and its registration (median and 95th percentile of the windows' shifts,
// their mean). The chain's orthophoto step and the road benchmark judge
// with it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dem.h"
#include "testing/ortho_reference.h"
#include "testing/truth_terrain.h"
#include "truth/truth.h"

namespace varelto::dem::test {

// The project's orthophoto as one mosaic: pixels (RGB) and labels.
struct DomMosaic {
    int cols = 0, rows = 0;
    std::vector<uint8_t> px;
    std::vector<int32_t> labels;
};

// Reads every DOM tile of `dom` (its record read) into one mosaic; false
// when a tile does not read.
inline bool read_dom_mosaic(vexa_t *c, dom_t &dom, DomMosaic &m)
{
    const int S = DEM_TILE_SIZE;
    m.cols = dom.nx * S, m.rows = dom.ny * S;
    m.px.assign(size_t(m.cols) * m.rows * 3, 0);
    m.labels.assign(size_t(m.cols) * m.rows, 0);
    std::vector<uint8_t> tp(size_t(S) * S * 3);
    std::vector<int32_t> tl(size_t(S) * S);
    bool ok = vexa_begin_import_dom(c) == 1;
    for (int t = 0; ok && t < dom.nx * dom.ny; ++t) {
        ok = vexa_import_dom_tile(c, &dom, t, tp.data(), tl.data()) == 1;
        const dom_tile_t &d = dom.tiles[t];
        for (int y = 0; ok && y < S; ++y) {
            const size_t to = size_t(d.row * S + y) * m.cols + size_t(d.col) * S;
            std::copy_n(tp.begin() + ptrdiff_t(y) * S * 3, S * 3, m.px.begin() + ptrdiff_t(to) * 3);
            std::copy_n(tl.begin() + ptrdiff_t(y) * S, S, m.labels.begin() + ptrdiff_t(to));
        }
    }
    vexa_end_import_dom(c);
    return ok;
}

struct OrthoFigures {
    bool read = false;  // the truth and the mosaic were read
    double all = 0, open = 0;  // PSNR, dB
    double median = 0, p95 = 0;  // registration, GSD
    std::array<double, 2> mean{};  // the windows' mean shift, GSD
    size_t windows = 0;
};

// The mosaic of an orthophoto (origin x0, y0 at its lower left, cell) judged
// against the data set's true orthophoto.
inline OrthoFigures judge_ortho(const std::filesystem::path &data, const DomMosaic &m, double x0, double y0, double cell)
{
    OrthoFigures f;
    std::string error;
    double gsd = 0;
    TruthTerrain terrain;
    OrthoReference ref;
    if (!truth::read_gsd(data, gsd, error) || !terrain.load(data) || !ref.load(data)) return f;
    const OrthoView view{m.px.data(), m.labels.data(), m.cols, m.rows, x0, y0, cell};
    auto mask_at = [&](double E, double N) {
        const auto &g = terrain.dsm.geotransform;
        const int cc = int((E - g[0]) / g[1]), r = int((N - g[3]) / g[5]);
        return cc >= 0 && r >= 0 && cc < terrain.w && r < terrain.h && terrain.open_ground[size_t(r) * terrain.w + cc];
    };
    f.all = ref.psnr(view, [](double, double) { return true; });
    f.open = ref.psnr(view, mask_at);
    const auto shifts = ref.shifts(view, gsd, &f.mean);
    f.windows = shifts.size();
    if (shifts.empty()) return f;
    f.median = quantile(shifts, 0.5), f.p95 = quantile(shifts, 0.95);
    f.read = true;
    return f;
}

inline std::string describe(const OrthoFigures &f)
{
    // The goals: PSNR >= 24.5 dB over content and >= 25.0 dB on open ground,
    // registration median <= 0.25 GSD and 95th percentile <= 0.5 GSD.
    const bool met = f.all >= 24.5 && f.open >= 25.0 && f.median <= 0.25 && f.p95 <= 0.5;
    char text[600];
    std::snprintf(text, sizeof text,
                  "PSNR %.2f dB over content, %.2f dB on open ground; registration median %.3f GSD, 95th percentile "
                  "%.3f GSD over %zu windows, mean shift (%+.3f, %+.3f) GSD\ngoals %s: PSNR >= 24.5 dB over content, "
                  ">= 25.0 dB on open ground; registration median <= 0.25 GSD, 95th percentile <= 0.5 GSD\n",
                  f.all, f.open, f.median, f.p95, f.windows, f.mean[0], f.mean[1], met ? "met" : "NOT met");
    return text;
}

// The bounds the chain's orthophoto step keeps. The windows share no shift
// beyond a tenth of a GSD. Our pixel centres fall on the reference's (both
// grids on whole multiples of 0.1 m), so its bilinear sample is its pixel,
// without the smoothing of a sample between pixels (which alone would add
// about 0.8 dB). The 95th percentile (about 0.52 GSD) and the PSNR over
// content (about 23 dB: the level-2 DSM is coarse at buildings and trees)
// miss their goals; the bounds keep today's figures from getting worse.
inline std::vector<truth::Bound> ortho_bounds(const OrthoFigures &f)
{
    return {
        {"truth and mosaic read, at least 5 windows", f.read && f.windows >= 5},
        {"PSNR over content >= 22.5 dB", f.all >= 22.5},
        {"PSNR on open ground >= 25.0 dB", f.open >= 25.0},
        {"registration median <= 0.25 GSD", f.median <= 0.25},
        {"registration 95th percentile <= 0.75 GSD", f.p95 <= 0.75},
        {"mean shift in E <= 0.2 GSD", std::fabs(f.mean[0]) <= 0.2},
        {"mean shift in N <= 0.2 GSD", std::fabs(f.mean[1]) <= 0.2},
    };
}

}  // namespace varelto::dem::test
