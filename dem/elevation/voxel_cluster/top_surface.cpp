// Top-surface points of a DSM tile's cloud. Every decision compares a point
// with its neighbours at their true distances; the square bins below only
// find the neighbours, so moving the bins (or the cloud) changes nothing.

#include "top_surface.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace varelto::dem {
namespace {

constexpr int kSpacingSamples = 20000;

// Most bins of one cloud: larger clouds get wider bins.
constexpr int64_t kMaxBinsPerAxis = 1024;

// The finite points in square bins of at least the given side (a counting
// sort: each bin a run of `order` with its highest z).
class ColumnBins {
public:
    ColumnBins(int count, const double *x, const double *y, const double *z, double side)
    {
        bool any = false;
        double maxx = 0, maxy = 0;
        for (int i = 0; i < count; ++i) {
            if (!finite(x, y, z, i)) continue;
            if (!any) minx_ = maxx = x[i], miny_ = maxy = y[i], any = true;
            minx_ = std::min(minx_, x[i]);
            maxx = std::max(maxx, x[i]);
            miny_ = std::min(miny_, y[i]);
            maxy = std::max(maxy, y[i]);
        }
        if (!any) return;
        const double extent = std::max(maxx - minx_, maxy - miny_);
        side_ = std::max(side > 0 && std::isfinite(side) ? side : 1.0, extent / (kMaxBinsPerAxis - 1));
        nx_ = std::min<int64_t>(kMaxBinsPerAxis, static_cast<int64_t>((maxx - minx_) / side_) + 1);
        ny_ = std::min<int64_t>(kMaxBinsPerAxis, static_cast<int64_t>((maxy - miny_) / side_) + 1);
        const size_t bins = static_cast<size_t>(nx_ * ny_);
        start_.assign(bins + 1, 0);
        maxz_.assign(bins, -HUGE_VAL);
        std::vector<uint32_t> bin_of(static_cast<size_t>(count), 0);
        for (int i = 0; i < count; ++i) {
            if (!finite(x, y, z, i)) continue;
            const size_t b = static_cast<size_t>(index(x[i] - minx_, nx_) + nx_ * index(y[i] - miny_, ny_));
            bin_of[static_cast<size_t>(i)] = static_cast<uint32_t>(b);
            ++start_[b + 1];
            maxz_[b] = std::max(maxz_[b], z[i]);
        }
        for (size_t b = 0; b < bins; ++b) start_[b + 1] += start_[b];
        order_.resize(start_[bins]);
        std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
        for (int i = 0; i < count; ++i)
            if (finite(x, y, z, i)) order_[fill[bin_of[static_cast<size_t>(i)]]++] = i;
    }

    static bool finite(const double *x, const double *y, const double *z, int i)
    {
        return std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(z[i]);
    }

    // f(point) for the points of the 3 x 3 bins around (px, py) whose
    // highest z passes `above`; f returns false to stop. The bins are at
    // least as wide as the distance asked for.
    template <class F>
    void around(double px, double py, double above, F &&f) const
    {
        if (order_.empty()) return;
        const int64_t bx = index(px - minx_, nx_), by = index(py - miny_, ny_);
        for (int64_t iy = std::max<int64_t>(by - 1, 0); iy <= std::min(by + 1, ny_ - 1); ++iy)
            for (int64_t ix = std::max<int64_t>(bx - 1, 0); ix <= std::min(bx + 1, nx_ - 1); ++ix) {
                const size_t b = static_cast<size_t>(ix + nx_ * iy);
                if (!(maxz_[b] > above)) continue;
                for (uint32_t k = start_[b]; k < start_[b + 1]; ++k)
                    if (!f(order_[k])) return;
            }
    }

    const std::vector<int> &points() const { return order_; }

private:
    int64_t index(double offset, int64_t n) const
    {
        const double f = std::floor(offset / side_);
        return f > 0 ? std::min(static_cast<int64_t>(std::min(f, 1e9)), n - 1) : 0;
    }

    double side_ = 1, minx_ = 0, miny_ = 0;
    int64_t nx_ = 0, ny_ = 0;
    std::vector<uint32_t> start_;
    std::vector<double> maxz_;
    std::vector<int> order_;
};

}  // namespace

TopSurfaceRule top_surface_rule(int count, const double *x, const double *y, const double *z, double voxelSize,
                                double clusterSize)
{
    const double voxel = voxelSize > 0 && std::isfinite(voxelSize) ? voxelSize : 0.0;
    const double cell = clusterSize > 0 && std::isfinite(clusterSize) ? clusterSize : 0.0;
    TopSurfaceRule rule{cell, voxel / 2, 1.0};
    if (count <= 1 || !(cell > 0)) return rule;

    // Nearest-neighbour distances up to half a cell, found in bins of that
    // side; a point without a neighbour that near counts half a cell.
    const double cap = cell / 2;
    const ColumnBins bins(count, x, y, z, cap);
    if (bins.points().size() <= 1) return rule;
    // Every stride-th point by index, so that the sample does not depend on
    // where the bins fall.
    const int stride = std::max(1, count / kSpacingSamples);
    // Each sample's distance on its own (a non-finite point leaves NaN), on
    // all threads, then the distances kept in sample order.
    const int samples = (count - 1) / stride + 1;
    std::vector<double> nearest(static_cast<size_t>(samples), NAN);
#pragma omp parallel for schedule(dynamic, 256)
    for (int s = 0; s < samples; ++s) {
        const int p = s * stride;
        if (!ColumnBins::finite(x, y, z, p)) continue;
        double best2 = cap * cap;
        bins.around(x[p], y[p], -HUGE_VAL, [&](int q) {
            if (q != p) {
                const double dx = x[q] - x[p], dy = y[q] - y[p], dz = z[q] - z[p];
                best2 = std::min(best2, dx * dx + dy * dy + dz * dz);
            }
            return true;
        });
        nearest[static_cast<size_t>(s)] = std::sqrt(best2);
    }
    nearest.erase(std::remove_if(nearest.begin(), nearest.end(), [](double d) { return std::isnan(d); }),
                  nearest.end());
    if (nearest.empty()) return rule;
    auto mid = nearest.begin() + static_cast<std::ptrdiff_t>(nearest.size() / 2);
    std::nth_element(nearest.begin(), mid, nearest.end());
    rule.reach = std::clamp(2 * *mid, voxel, std::max(voxel, cell));
    return rule;
}

int64_t label_top_surface(int count, const double *x, const double *y, const double *z, const TopSurfaceRule &rule,
                          int *labels)
{
    if (count <= 0) return 0;
    std::fill(labels, labels + count, 0);
    const double reach = rule.reach > 0 ? rule.reach : 0.0;
    const ColumnBins bins(count, x, y, z, reach);
    const std::vector<int> &points = bins.points();
    const int64_t n = static_cast<int64_t>(points.size());
    int64_t kept = 0;
    // Each point is judged by its neighbours alone: on all threads.
#pragma omp parallel for schedule(dynamic, 256) reduction(+ : kept)
    for (int64_t k = 0; k < n; ++k) {
        const int p = points[static_cast<size_t>(k)];
        bool under = false;
        bins.around(x[p], y[p], z[p] + rule.rise, [&](int q) {
            const double dx = x[q] - x[p], dy = y[q] - y[p];
            const double d2 = dx * dx + dy * dy;
            if (d2 > reach * reach) return true;
            under = z[q] - z[p] > rule.rise + rule.slope * std::sqrt(d2);
            return !under;
        });
        if (!under) {
            labels[p] = 2;
            ++kept;
        }
    }
    return kept;
}

}  // namespace varelto::dem
