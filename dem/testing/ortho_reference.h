// Block-small's true orthophoto as the yardstick of our orthophotos: PSNR
// against it sampled bilinearly at our pixel centres, and registration by
// phase correlation of 256 x 256 grey windows.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "truth/truth.h"

namespace varelto::dem::test {

// An orthophoto in world coordinates: `width` x `height` pixels of three
// 8-bit samples, row 0 the southern row, pixel (x, y) centred at
// (x0 + (x + 0.5) cell, y0 + (y + 0.5) cell); a pixel has content where its
// label is nonzero.
struct OrthoView {
    const uint8_t *px = nullptr;
    const int32_t *labels = nullptr;
    int width = 0, height = 0;
    double x0 = 0, y0 = 0, cell = 0;

    double east(int x) const { return x0 + (x + 0.5) * cell; }
    double north(int y) const { return y0 + (y + 0.5) * cell; }
    size_t at(int x, int y) const { return size_t(y) * width + x; }
};

struct OrthoReference {
    truth::Raster band[3];

    bool load(const std::filesystem::path &dir)
    {
        std::string error;
        for (int k = 0; k < 3; ++k)
            if (!truth::read_raster(dir / "ortho.tif", band[k], error, k + 1)) return false;
        return true;
    }

    // Bilinear between pixel centres; false outside.
    bool sample(double E, double N, double out[3]) const
    {
        const auto &g = band[0].geotransform;
        const double c = (E - g[0]) / g[1] - 0.5, r = (N - g[3]) / g[5] - 0.5;
        const int c0 = int(std::floor(c)), r0 = int(std::floor(r));
        if (c0 < 0 || r0 < 0 || c0 + 1 >= band[0].width || r0 + 1 >= band[0].height) return false;
        const double fc = c - c0, fr = r - r0;
        for (int k = 0; k < 3; ++k) {
            auto v = [&](int cc, int rr) { return double(band[k].values[size_t(rr) * band[k].width + cc]); };
            out[k] = (1 - fr) * ((1 - fc) * v(c0, r0) + fc * v(c0 + 1, r0)) + fr * ((1 - fc) * v(c0, r0 + 1) + fc * v(c0 + 1, r0 + 1));
        }
        return true;
    }

    // PSNR over the pixels with content where keep(E, N) holds; 0 without any.
    template <class Keep>
    double psnr(const OrthoView &o, Keep keep) const
    {
        double sq = 0;
        long n = 0;
        for (int y = 0; y < o.height; ++y)
            for (int x = 0; x < o.width; ++x) {
                const size_t i = o.at(x, y);
                if (!o.labels[i]) continue;
                double e[3];
                if (!sample(o.east(x), o.north(y), e) || !keep(o.east(x), o.north(y))) continue;
                for (int k = 0; k < 3; ++k) sq += (o.px[i * 3 + k] - e[k]) * (o.px[i * 3 + k] - e[k]);
                ++n;
            }
        return n ? 10 * std::log10(255.0 * 255.0 / (sq / (3.0 * n))) : 0;
    }

    // The shift of every 256 x 256 window with content throughout, in units
    // of `unit` metres (ours against the reference sampled at our pixel
    // centres, Hann window), sorted; `mean` receives the mean shift (east,
    // north), which shows a shift common to all windows.
    std::vector<double> shifts(const OrthoView &o, double unit, std::array<double, 2> *mean = nullptr) const
    {
        std::vector<double> out;
        double sum[2] = {0, 0};
        cv::Mat hann;
        cv::createHanningWindow(hann, cv::Size(256, 256), CV_64F);
        for (int wy = 0; wy + 256 <= o.height; wy += 256)
            for (int wx = 0; wx + 256 <= o.width; wx += 256) {
                cv::Mat ours(256, 256, CV_64F), theirs(256, 256, CV_64F);
                bool full = true;
                for (int y = 0; y < 256 && full; ++y)
                    for (int x = 0; x < 256 && full; ++x) {
                        const size_t i = o.at(wx + x, wy + y);
                        double e[3];
                        full = o.labels[i] && sample(o.east(wx + x), o.north(wy + y), e);
                        if (!full) break;
                        ours.at<double>(y, x) = (o.px[i * 3] + o.px[i * 3 + 1] + o.px[i * 3 + 2]) / 3.0;
                        theirs.at<double>(y, x) = (e[0] + e[1] + e[2]) / 3.0;
                    }
                if (!full) continue;
                const cv::Point2d s = cv::phaseCorrelate(theirs, ours, hann);
                out.push_back(std::hypot(s.x, s.y) * o.cell / unit);
                sum[0] += s.x * o.cell / unit;
                sum[1] += s.y * o.cell / unit;
            }
        if (mean && !out.empty()) *mean = {sum[0] / double(out.size()), sum[1] / double(out.size())};
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The value at fraction q (0 ... 1) of sorted values; 0 when empty.
inline double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
}

}  // namespace varelto::dem::test
