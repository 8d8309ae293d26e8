// Colour figures of the texturing truth tests: 3 x 3 means of images,
// the error figures of colour differences against a reference, and whether
// a point of block-small lies on open ground.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "truth/truth.h"

namespace varelto::mesh::test {

using Rgb = std::array<double, 3>;

// The 3 x 3 mean of an interleaved 8-bit image around the pixel holding
// (x, y) in corner convention; false near the border.
inline bool mean3x3(const uint8_t *rgb, int width, int height, int channels, double x, double y, Rgb &out)
{
    const int cx = static_cast<int>(std::floor(x)), cy = static_cast<int>(std::floor(y));
    if (cx < 1 || cy < 1 || cx >= width - 1 || cy >= height - 1) return false;
    out = {0, 0, 0};
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            for (int c = 0; c < 3; ++c)
                out[c] += rgb[(static_cast<size_t>(cy + j) * width + cx + i) * channels + c] / 9.0;
    return true;
}

// Error figures of colour differences, one per face: median of the
// channels' mean absolute difference, PSNR over the best 90 % and over all,
// mean signed difference.
struct Figures {
    double median = 0, psnr90 = 0, psnr_all = 0, mean_signed = 0, mse = 0;
    size_t faces = 0;
};

inline Figures figures_of(const std::vector<Rgb> &diffs)
{
    Figures f;
    f.faces = diffs.size();
    if (diffs.empty()) return f;
    std::vector<double> abs, sq;
    double signed_sum = 0;
    for (const Rgb &d : diffs) {
        abs.push_back((std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2])) / 3);
        sq.push_back((d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / 3);
        signed_sum += (d[0] + d[1] + d[2]) / 3;
    }
    std::sort(abs.begin(), abs.end());
    std::sort(sq.begin(), sq.end());
    f.median = abs[abs.size() / 2];
    f.mean_signed = signed_sum / static_cast<double>(diffs.size());
    auto psnr = [&](size_t n) {
        double s = 0;
        for (size_t k = 0; k < n; ++k) s += sq[k];
        return 10 * std::log10(255.0 * 255.0 / std::max(s / static_cast<double>(n), 1e-9));
    };
    f.psnr90 = psnr(std::max<size_t>(1, sq.size() * 9 / 10));
    f.psnr_all = psnr(sq.size());
    double s = 0;
    for (double v : sq) s += v;
    f.mse = s / static_cast<double>(sq.size());
    return f;
}

inline void print_figures(const char *what, const Figures &f)
{
    std::printf("%s: faces %zu, median %.2f, PSNR best 90%% %.2f dB, all %.2f dB, mean signed %+.2f\n", what, f.faces,
                f.median, f.psnr90, f.psnr_all, f.mean_signed);
}

// Open ground around (E, N): DSM and DEM within 0.05 m over the 3.2 m
// square.
inline bool open_ground(const truth::Surface &surface, double E, double N)
{
    const truth::Raster &dsm = surface.dsm, &dem = surface.dem;
    const auto &g = dsm.geotransform;
    const int c0 = static_cast<int>(std::floor((E - 1.6 - g[0]) / g[1]));
    const int c1 = static_cast<int>(std::floor((E + 1.6 - g[0]) / g[1]));
    const int r0 = static_cast<int>(std::floor((N + 1.6 - g[3]) / g[5]));
    const int r1 = static_cast<int>(std::floor((N - 1.6 - g[3]) / g[5]));
    for (int r = std::min(r0, r1); r <= std::max(r0, r1); ++r)
        for (int c = c0; c <= c1; ++c) {
            if (r < 0 || c < 0 || r >= dsm.height || c >= dsm.width) return false;
            const size_t i = static_cast<size_t>(r) * dsm.width + c;
            if (std::fabs(dsm.values[i] - dem.values[i]) > 0.05) return false;
        }
    return true;
}

}  // namespace varelto::mesh::test
