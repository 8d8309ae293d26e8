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
    bucket_ = bucket_size;
    first_.clear();
    points_.clear();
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
    // A point found in a bucket or cell may lie a rounding error outside
    // its rectangle: distances to rectangles are taken that much shorter.
    margin_ = 1e-9 * (bucket_ + std::fabs(minx_) + std::fabs(maxx_) + std::fabs(miny_) + std::fabs(maxy_));

    const size_t buckets = static_cast<size_t>(nbx_ * nby_);
    std::vector<int> bucket_of(static_cast<size_t>(count), -1);
    std::vector<int> sizes(buckets, 0);
    int kept = 0, occupied = 0;
    for (int i = 0; i < count; ++i) {
        if (labels && labels[i] <= 0) continue;
        const int64_t bx = static_cast<int64_t>(std::floor((x[i] - minx_) / bucket_));
        const int64_t by = static_cast<int64_t>(std::floor((y[i] - miny_) / bucket_));
        const int b = static_cast<int>(std::min(bx, nbx_ - 1) + std::min(by, nby_ - 1) * nbx_);
        bucket_of[static_cast<size_t>(i)] = b;
        occupied += sizes[static_cast<size_t>(b)]++ == 0;
        ++kept;
    }
    // Cells of about four points in the occupied buckets.
    const double per_bucket = double(kept) / std::max(1, occupied);
    split_ = std::clamp(static_cast<int>(std::sqrt(per_bucket / 4)), 1, 8);
    while (split_ > 1 && static_cast<int64_t>(buckets) * split_ * split_ > kMaxBuckets) --split_;
    const int per = split_ * split_;
    const double side = bucket_ / split_;

    // The rank of a point: its place in the bucket order (buckets in turn,
    // each from the highest index down).
    std::vector<int> rank_start(buckets + 1, 0);
    for (size_t b = 0; b < buckets; ++b) rank_start[b + 1] = rank_start[b] + sizes[b];
    first_.assign(buckets * per + 1, 0);
    std::vector<int> cell_of(static_cast<size_t>(count), 0);
    for (int i = 0; i < count; ++i) {
        const int b = bucket_of[static_cast<size_t>(i)];
        if (b < 0) continue;
        const double bx0 = minx_ + static_cast<double>(b % nbx_) * bucket_;
        const double by0 = miny_ + static_cast<double>(b / nbx_) * bucket_;
        const int sx = std::clamp(static_cast<int>(std::floor((x[i] - bx0) / side)), 0, split_ - 1);
        const int sy = std::clamp(static_cast<int>(std::floor((y[i] - by0) / side)), 0, split_ - 1);
        const int c = b * per + sx + sy * split_;
        cell_of[static_cast<size_t>(i)] = c;
        ++first_[static_cast<size_t>(c) + 1];
    }
    for (size_t c = 0; c + 1 < first_.size(); ++c) first_[c + 1] += first_[c];
    points_.resize(static_cast<size_t>(kept));
    std::vector<int> fill(first_.begin(), first_.end() - 1);
    std::vector<int> next_rank(rank_start.begin(), rank_start.end() - 1);
    for (int i = count - 1; i >= 0; --i) {
        const int b = bucket_of[static_cast<size_t>(i)];
        if (b < 0) continue;
        const int c = cell_of[static_cast<size_t>(i)];
        points_[static_cast<size_t>(fill[static_cast<size_t>(c)]++)] =
            Point{x[i], y[i], z[i], next_rank[static_cast<size_t>(b)]++};
    }
}

double IdwGrid::gap2(double cx, double cy, double x0, double y0, double w, double h) const
{
    const double dx = std::max(0.0, std::max(x0 - cx, cx - (x0 + w)) - margin_);
    const double dy = std::max(0.0, std::max(y0 - cy, cy - (y0 + h)) - margin_);
    return dx * dx + dy * dy;
}

int IdwGrid::search(double cx, double cy, double r, int k, Neighbour *best) const
{
    if (empty_ || k < 1) return 0;
    const double r2 = r * r;
    if (cx + r < minx_ || cx - r > maxx_ + bucket_ || cy + r < miny_ || cy - r > maxy_ + bucket_) return 0;
    const auto clamp_to = [](double v, int64_t n) {
        return static_cast<int64_t>(std::max(0.0, std::min(static_cast<double>(n - 1), std::floor(v))));
    };
    // Buckets ring by ring around the query's; a bucket or cell farther than
    // the current k-th point (or than r) is passed over, and the rings end
    // when the next one lies beyond it.
    const int64_t bcx = clamp_to((cx - minx_) / bucket_, nbx_), bcy = clamp_to((cy - miny_) / bucket_, nby_);
    const int per = split_ * split_;
    const double side = bucket_ / split_;
    int found = 0;
    const auto bound = [&] { return found == k ? best[k - 1].d2 : r2; };
    const auto visit_bucket = [&](int64_t bx, int64_t by) {
        const double x0 = minx_ + static_cast<double>(bx) * bucket_, y0 = miny_ + static_cast<double>(by) * bucket_;
        const size_t b = static_cast<size_t>(bx + by * nbx_);
        if (first_[b * per] == first_[(b + 1) * per]) return;
        if (gap2(cx, cy, x0, y0, bucket_, bucket_) > bound()) return;
        for (int c = 0; c < per; ++c) {
            const int from = first_[b * per + c], to = first_[b * per + c + 1];
            if (from == to) continue;
            if (split_ > 1 && gap2(cx, cy, x0 + (c % split_) * side, y0 + (c / split_) * side, side, side) > bound())
                continue;
            for (int p = from; p < to; ++p) {
                const Point &q = points_[static_cast<size_t>(p)];
                const double dx = q.x - cx, dy = q.y - cy;
                const double d2 = dx * dx + dy * dy;
                if (d2 > r2) continue;
                if (found == k && (d2 > best[k - 1].d2 || (d2 == best[k - 1].d2 && q.rank > best[k - 1].rank)))
                    continue;
                int at = found < k ? found++ : k - 1;
                while (at > 0 && (best[at - 1].d2 > d2 || (best[at - 1].d2 == d2 && best[at - 1].rank > q.rank))) {
                    best[at] = best[at - 1];
                    --at;
                }
                best[at] = Neighbour{d2, q.z, q.rank};
            }
        }
    };
    for (int64_t L = 0;; ++L) {
        const int64_t y0 = std::max<int64_t>(0, bcy - L), y1 = std::min(nby_ - 1, bcy + L);
        const int64_t x0 = std::max<int64_t>(0, bcx - L), x1 = std::min(nbx_ - 1, bcx + L);
        for (int64_t by = y0; by <= y1; ++by) {
            if (by == bcy - L || by == bcy + L) {
                for (int64_t bx = x0; bx <= x1; ++bx) visit_bucket(bx, by);
            } else {
                if (bcx - L >= 0) visit_bucket(bcx - L, by);
                if (L > 0 && bcx + L < nbx_) visit_bucket(bcx + L, by);
            }
        }
        // The nearest a bucket of the next ring can be: along an axis, the
        // distance to the block's side that has buckets beyond it.
        double gap = HUGE_VAL;
        if (bcx - L > 0) gap = std::min(gap, cx - (minx_ + static_cast<double>(bcx - L) * bucket_));
        if (bcx + L < nbx_ - 1) gap = std::min(gap, minx_ + static_cast<double>(bcx + L + 1) * bucket_ - cx);
        if (bcy - L > 0) gap = std::min(gap, cy - (miny_ + static_cast<double>(bcy - L) * bucket_));
        if (bcy + L < nby_ - 1) gap = std::min(gap, miny_ + static_cast<double>(bcy + L + 1) * bucket_ - cy);
        if (gap == HUGE_VAL) break;
        gap = std::max(0.0, gap - margin_);
        if (gap * gap > bound()) break;
    }
    return found;
}

double IdwGrid::value(double cx, double cy, double radius, int max_points, int min_points, double power,
                      double nodata) const
{
    const int k = std::max(1, std::min(64, max_points));
    Neighbour best[64];
    // A radius doubling from the bucket size while fewer than max_points are
    // found ends with the k nearest within `radius`: they are searched for
    // at once. Without a point to wait for it stays at its start.
    const double r = max_points >= 1 ? radius : std::min(radius, bucket_);
    const int found = search(cx, cy, r, k, best);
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
