// The inverse-distance search of the gridding: the points in a grid of
// buckets, the nearest ones within a radius, and their weighted height.

#include "gridding.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace varelto::dem {
namespace {

// Largest bucket grid of the neighbour search; coarser buckets above it.
constexpr int64_t kMaxBuckets = int64_t{1} << 24;
constexpr double kCoincident = 2.220446049250313e-16;

}  // namespace

void IdwGrid::build(const double *x, const double *y, const double *z, const int *labels, int count,
                    double bucket_size)
{
    x_ = x;
    y_ = y;
    z_ = z;
    bucket_ = bucket_size;
    heads_.clear();
    next_.assign(static_cast<size_t>(count), -1);
    empty_ = true;
    for (int i = 0; i < count; ++i) {
        if (labels && labels[i] <= 0) continue;
        if (empty_) {
            minx_ = maxx_ = x[i];
            miny_ = maxy_ = y[i];
            empty_ = false;
        }
        minx_ = std::min(minx_, x[i]);
        maxx_ = std::max(maxx_, x[i]);
        miny_ = std::min(miny_, y[i]);
        maxy_ = std::max(maxy_, y[i]);
    }
    if (empty_) return;
    if (!(bucket_ > 0)) bucket_ = 1.0;
    for (;;) {
        nbx_ = static_cast<int64_t>(std::floor((maxx_ - minx_) / bucket_)) + 1;
        nby_ = static_cast<int64_t>(std::floor((maxy_ - miny_) / bucket_)) + 1;
        if (nbx_ * nby_ <= kMaxBuckets) break;
        bucket_ *= 2;
    }
    heads_.assign(static_cast<size_t>(nbx_ * nby_), -1);
    for (int i = 0; i < count; ++i) {
        if (labels && labels[i] <= 0) continue;
        const int64_t bx = static_cast<int64_t>(std::floor((x[i] - minx_) / bucket_));
        const int64_t by = static_cast<int64_t>(std::floor((y[i] - miny_) / bucket_));
        const size_t b = static_cast<size_t>(std::min(bx, nbx_ - 1) + std::min(by, nby_ - 1) * nbx_);
        next_[static_cast<size_t>(i)] = heads_[b];
        heads_[b] = i;
    }
}

int IdwGrid::search(double cx, double cy, double r, int k, Neighbour *best) const
{
    if (empty_) return 0;
    const double r2 = r * r;
    const auto clampx = [&](double v) {
        return static_cast<int64_t>(std::max(0.0, std::min(static_cast<double>(nbx_ - 1), std::floor(v))));
    };
    const auto clampy = [&](double v) {
        return static_cast<int64_t>(std::max(0.0, std::min(static_cast<double>(nby_ - 1), std::floor(v))));
    };
    if (cx + r < minx_ || cx - r > maxx_ + bucket_ || cy + r < miny_ || cy - r > maxy_ + bucket_) return 0;
    const int64_t bx0 = clampx((cx - r - minx_) / bucket_), bx1 = clampx((cx + r - minx_) / bucket_);
    const int64_t by0 = clampy((cy - r - miny_) / bucket_), by1 = clampy((cy + r - miny_) / bucket_);
    int found = 0;
    for (int64_t by = by0; by <= by1; ++by)
        for (int64_t bx = bx0; bx <= bx1; ++bx)
            for (int p = heads_[static_cast<size_t>(bx + by * nbx_)]; p >= 0; p = next_[static_cast<size_t>(p)]) {
                const double dx = x_[p] - cx, dy = y_[p] - cy;
                const double d2 = dx * dx + dy * dy;
                if (d2 > r2) continue;
                if (found == k && d2 >= best[k - 1].d2) continue;
                int at = found < k ? found++ : k - 1;
                while (at > 0 && best[at - 1].d2 > d2) {
                    best[at] = best[at - 1];
                    --at;
                }
                best[at] = Neighbour{d2, z_[p]};
            }
    return found;
}

double IdwGrid::value(double cx, double cy, double radius, int max_points, int min_points, double power,
                      double nodata) const
{
    const int k = std::max(1, std::min(64, max_points));
    Neighbour best[64];
    double r = std::min(radius, bucket_);
    int found = search(cx, cy, r, k, best);
    while (found < max_points && r < radius) {
        r = std::min(radius, 2 * r);
        found = search(cx, cy, r, k, best);
    }
    if (found < min_points || found == 0) return nodata;
    if (best[0].d2 < kCoincident) return best[0].z;
    double num = 0, den = 0;
    for (int i = 0; i < found; ++i) {
        const double w = 1.0 / (power == 2.0 ? best[i].d2 : std::pow(best[i].d2, power / 2));
        num += w * best[i].z;
        den += w;
    }
    return num / den;
}

}  // namespace varelto::dem
