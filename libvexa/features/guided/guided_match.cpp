// Guided matching along epipolar lines. The second image's features are
// bucketed in four shifted grids of 16-pixel cells; every first-image feature
// gets the segment of its epipolar line inside the second image, features
// with nearby segment starts form one group, and each group searches the
// distinct features of the cells along its segment exhaustively (the exact
// two nearest neighbours: the result repeats on any thread count).

#include "guided_match.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "features/matching/descriptor_knn.h"
#include "mathlib/vexamath.h"

namespace varelto {

namespace {

// Half the cell size. It is also the shift between the grids and the minimum spacing of the sample
// points along a segment.
constexpr int32_t kRadius = 8;
constexpr int32_t kCell = 2 * kRadius;
constexpr double kOutside2 = 1e6;
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr int32_t kMinCandidates = 32;  // groups need more than 31 distinct candidates
constexpr int32_t kDescriptorBytes = 128;

// Rounds each coordinate to the nearest integer and clamps it to 16 bits, with x0 in the highest
// bits. Comparing keys as integers therefore orders segments by x0, then y0, x1 and y1, which the
// grouping sweep relies on.
uint64_t pack_segment(double x0, double y0, double x1, double y1)
{
    const auto word = [](double c) {
        return static_cast<uint64_t>(std::clamp(std::floor(0.5 + c), 0.0, 65535.0));
    };
    return word(x0) << 48 | word(y0) << 32 | word(x1) << 16 | word(y1);
}

// Inverse of pack_segment up to the rounding. The feature list starts empty and the caller fills
// it.
GuidedGroup unpack_segment(uint64_t key)
{
    GuidedGroup g;
    g.x0 = static_cast<int32_t>(key >> 48 & 0xffff);
    g.y0 = static_cast<int32_t>(key >> 32 & 0xffff);
    g.x1 = static_cast<int32_t>(key >> 16 & 0xffff);
    g.y1 = static_cast<int32_t>(key & 0xffff);
    return g;
}

// The segment key of one first-image feature (0: none).
uint64_t segment_key(const double F[9], const fpt_t &f, int32_t width, int32_t height)
{
    const double p[3] = {f.u, f.v, 1.0};
    double l[3];
    matrix_mult(F, p, l, 3, 3, 1);
    const double norm = std::sqrt(l[0] * l[0] + l[1] * l[1]);
    // The negated comparison also catches NaN, so a degenerate line yields no key instead of a
    // division by zero.
    if (!(norm > 0) || !std::isfinite(norm)) return 0;
    // With a unit normal, the kEpsilon tests below don't depend on the scale of F.
    for (double &c : l) c /= norm;

    // Border crossings strictly inside the edges, at most two.
    double pts[2][2];
    int n = 0;
    const double w1 = width - 1.0, h1 = height - 1.0;
    const auto take = [&](double x, double y) {
        pts[n][0] = x;
        pts[n][1] = y;
        ++n;
    };
    // A near-zero y coefficient means a vertical line, which cannot cross the left and right
    // borders at one point each. For a 640-wide image, the line (0, 1, -100) crosses at (0, 100)
    // and (639, 100).
    if (std::fabs(l[1]) > kEpsilon) {
        const double ya = -l[2] / l[1];
        if (ya > 0 && ya < h1) take(0.0, ya);
        const double yb = -(l[0] * w1 + l[2]) / l[1];
        if (yb > 0 && yb < h1) take(w1, yb);
    }
    // The n < 2 tests here and below protect pts, which has only two slots.
    if (std::fabs(l[0]) > kEpsilon && n < 2) {
        const double xa = -l[2] / l[0];
        if (xa > 0 && xa < w1) take(xa, 0.0);
        if (n < 2) {
            const double xb = -(l[1] * h1 + l[2]) / l[0];
            if (xb > 0 && xb < w1) take(xb, h1);
        }
    }
    // A line that misses the image, or passes exactly through a corner, can have fewer than two
    // crossings and then gets no key.
    if (n != 2) return 0;
    return pack_segment(pts[0][0], pts[0][1], pts[1][0], pts[1][1]);
}

// The exact squared distance of two descriptors.
float squared_distance(const fpt_t &a, const fpt_t &b)
{
    // With byte elements the sum is at most 128 * 255 * 255 = 8323200, below 2^24, so both int32_t
    // and the float result hold it exactly.
    int32_t sum = 0;
    for (int k = 0; k < kDescriptorBytes; ++k) {
        const int32_t d = int32_t(a.desc[k]) - int32_t(b.desc[k]);
        sum += d * d;
    }
    return static_cast<float>(sum);
}

// The ratio d2 / d1 of the two squared distances; infinite for an exact
// nearest candidate (unless both are 0, which gives NaN and fails any test).
float distance_ratio(float d1, float d2)
{
    if (d1 > 0) return d2 / d1;
    return d2 > 0 ? INFINITY : NAN;
}

// Distance of b from the epipolar line of a.
double line_distance(const double F[9], const fpt_t &a, const fpt_t &b)
{
    const double p[3] = {a.u, a.v, 1.0};
    double l[3];
    matrix_mult(F, p, l, 3, 3, 1);
    // Dividing by the length of the line's normal turns the residual into pixels. That length must
    // not be zero, which holds for features that received a key from segment_key.
    return std::fabs(l[0] * b.u + l[1] * b.v + l[2]) / std::sqrt(l[0] * l[0] + l[1] * l[1]);
}

}  // namespace

// Allowed distance from the line in pixels, growing with the longer image side: 4000 x 3000 gives
// 8.
double guided_line_tolerance(int32_t width, int32_t height) { return 0.002 * std::max(width, height); }

// Each axis gets one cell beyond the rounded-up count, to make room for the shift. With width 640
// there are 41 columns, and x = 639 shifted by 8 lands in column 40. The extra entry in start_
// lets every cell's end be read as the next cell's start.
GuidedGrid::GuidedGrid(int32_t width, int32_t height, int32_t radius, int32_t ox, int32_t oy)
    : size_(2 * radius),
      nx_((width + size_ - 1) / size_ + 1),
      ny_((height + size_ - 1) / size_ + 1),
      ox_(ox),
      oy_(oy),
      start_(static_cast<size_t>(nx_) * ny_ + 1, 0)
{
}

bool GuidedGrid::cell_of(double x, double y, int32_t &cx, int32_t &cy) const
{
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const double fx = std::floor((x + ox_) / size_), fy = std::floor((y + oy_) / size_);
    // The range is tested while the values are still doubles, because converting an out-of-range
    // double to int32_t is undefined.
    if (fx < 0 || fy < 0 || fx >= nx_ || fy >= ny_) return false;
    cx = static_cast<int32_t>(fx);
    cy = static_cast<int32_t>(fy);
    return true;
}

double GuidedGrid::corner_distance2(double x, double y) const
{
    int32_t cx = 0, cy = 0;
    if (!cell_of(x, y, cx, cy)) return kOutside2;
    // Cell corner in image coordinates, with the grid's shift taken back out. It can be negative
    // for cells that begin before the image.
    const double dx = x - (static_cast<double>(cx) * size_ - ox_);
    const double dy = y - (static_cast<double>(cy) * size_ - oy_);
    return dx * dx + dy * dy;
}

// Counting sort of the features into cells: count, prefix sum, then place. The counts are added to
// start_, which must still be all zero, so call this once per grid. Features outside the grid are
// left out, and each cell lists its features in ascending index order.
void GuidedGrid::fill(int32_t n, const fpt_t *features)
{
    std::vector<size_t> cell(static_cast<size_t>(std::max(n, 0)), SIZE_MAX);
    for (int32_t i = 0; i < n; ++i) {
        int32_t cx = 0, cy = 0;
        if (!cell_of(features[i].u, features[i].v, cx, cy)) continue;
        cell[static_cast<size_t>(i)] = index(cx, cy);
        // Counting one slot ahead makes the prefix sum below leave each cell's first position in
        // its own slot. Counts 2, 0, 3 become starts 0, 2, 2, 5.
        ++start_[index(cx, cy) + 1];
    }
    for (size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    items_.assign(static_cast<size_t>(start_.back()) + 1, 0);  // one spare: cell_begin of an empty grid
    // Write cursors are a copy, so start_ keeps the cell bounds.
    std::vector<int32_t> next(start_.begin(), start_.end() - 1);
    for (int32_t i = 0; i < n; ++i)
        if (cell[static_cast<size_t>(i)] != SIZE_MAX) items_[static_cast<size_t>(next[cell[static_cast<size_t>(i)]]++)] = i;
}

GuidedGrid guided_match_grid_new(int32_t width, int32_t height, int32_t radius, int32_t ox, int32_t oy)
{
    return GuidedGrid(width, height, radius, ox, oy);
}

std::vector<uint64_t> guided_match_epipolar_segments(int32_t n1, const fpt_t *first, int32_t width, int32_t height,
                                                     const double F[9])
{
    std::vector<uint64_t> keys(static_cast<size_t>(std::max(n1, 0)), 0);
#pragma omp parallel for schedule(static)
    // Each iteration writes only its own slot, so no locking is needed and the key's position
    // remains the feature's index.
    for (int32_t i = 0; i < n1; ++i) keys[static_cast<size_t>(i)] = segment_key(F, first[i], width, height);
    return keys;
}

std::vector<GuidedGroup> guided_segment_groups(const std::vector<uint64_t> &keys)
{
    std::vector<int32_t> order;
    order.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] != 0) order.push_back(static_cast<int32_t>(i));
    // Breaking ties by index makes the order unique, which std::sort alone would not guarantee for
    // equal keys.
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return keys[static_cast<size_t>(a)] != keys[static_cast<size_t>(b)]
                   ? keys[static_cast<size_t>(a)] < keys[static_cast<size_t>(b)]
                   : a < b;
    });
    std::vector<GuidedGroup> groups;
    for (int32_t i : order) {
        const GuidedGroup seg = unpack_segment(keys[static_cast<size_t>(i)]);
        if (!groups.empty()) {
            GuidedGroup &g = groups.back();
            const int64_t dx = seg.x0 - g.x0, dy = seg.y0 - g.y0;
            // Starts less than 8 pixels apart join. The comparison is against the group's first
            // member, so a group cannot drift: starts (0, 100) and (0, 105) join, but (0, 109)
            // opens a new group. Segment ends aren't compared. The 64-bit products are needed
            // because 65535 squared exceeds int32_t.
            if (dx * dx + dy * dy < 64) {
                g.features.push_back(i);
                continue;
            }
        }
        groups.push_back(seg);
        groups.back().features.push_back(i);
    }
    return groups;
}

// Walks the segment and collects the features of one cell per sample point, without duplicates. A
// feature counts as listed when its entry in seen equals stamp, so seen needs no clearing between
// groups as long as each call uses a new stamp that differs from the initial value. seen must
// cover every feature index in the grids.
void guided_candidates(const GuidedGrid *grids, const GuidedGroup &group, int32_t capacity,
                       std::vector<int32_t> &seen, int32_t stamp, std::vector<int32_t> &out)
{
    out.clear();
    const double dx = group.x1 - group.x0, dy = group.y1 - group.y0;
    // Rounding down keeps samples at least 8 and less than 16 pixels apart. A length of 639 gives
    // 79 steps of about 8.09. Segments shorter than 8 pixels yield nothing, and the end point
    // itself isn't sampled.
    const int32_t steps = static_cast<int32_t>(std::floor(std::sqrt(dx * dx + dy * dy) / kRadius));
    if (steps < 1) return;
    const double sx = dx / steps, sy = dy / steps;
    for (int32_t k = 0; k < steps; ++k) {
        const double px = group.x0 + k * sx, py = group.y0 + k * sy;
        int best = 0;
        double best_d2 = grids[0].corner_distance2(px, py);
        for (int g = 1; g < 4; ++g) {
            const double d2 = grids[g].corner_distance2(px, py);
            // Picks the grid whose cell corner is nearest to the sample; ties keep the lower grid
            // number. For (20, 5) the unshifted grid wins with 16 + 25 = 41.
            if (d2 < best_d2) {
                best = g;
                best_d2 = d2;
            }
        }
        int32_t cx = 0, cy = 0;
        if (!grids[best].cell_of(px, py, cx, cy)) continue;  // outside all four grids
        const int32_t *begin = grids[best].cell_begin(cx, cy), *end = grids[best].cell_end(cx, cy);
        const auto fresh = std::count_if(begin, end, [&](int32_t f) { return seen[static_cast<size_t>(f)] != stamp; });
        // Features of a skipped cell stay unstamped, so a later cell that overlaps it can still
        // add them, and a smaller later cell may still fit.
        if (static_cast<int64_t>(out.size()) + fresh > capacity) continue;  // skipped whole
        for (const int32_t *f = begin; f != end; ++f) {
            if (seen[static_cast<size_t>(*f)] == stamp) continue;
            seen[static_cast<size_t>(*f)] = stamp;
            out.push_back(*f);
        }
    }
}

std::vector<idx_match_t> guided_match_groups(const std::vector<GuidedGroup> &groups, const fpt_t *first,
                                             int32_t n2, const fpt_t *second, int32_t width, int32_t height,
                                             const double F[9], double ratio)
{
    const double tolerance = guided_line_tolerance(width, height);
    GuidedGrid grids[4] = {guided_match_grid_new(width, height, kRadius, 0, 0),
                           guided_match_grid_new(width, height, kRadius, kRadius, 0),
                           guided_match_grid_new(width, height, kRadius, 0, kRadius),
                           guided_match_grid_new(width, height, kRadius, kRadius, kRadius)};
    // The grids are complete before the threads start and are only read afterwards, so the workers
    // share them without locks.
    for (GuidedGrid &g : grids) g.fill(n2, second);

    const double diagonal = std::floor(std::sqrt(static_cast<double>(width) * width + static_cast<double>(height) * height));
    // Upper limit on candidates per group: the image diagonal in whole pixels, or the number of
    // second-image features if that is smaller.
    const int32_t capacity = static_cast<int32_t>(std::min<double>(diagonal, n2));
    const int32_t ngroups = static_cast<int32_t>(groups.size());

    std::vector<idx_match_t> found;
    std::mutex found_lock;
    std::atomic<bool> failed{false};
#pragma omp parallel
    {
        // Per worker: candidate list, stamps of listed features, the group's
        // queries and candidates as feature lists, their neighbours.
        std::vector<int32_t> candidates, seen;
        std::vector<fpt_t> train, queries;
        std::vector<DescriptorNeighbours> nearest;
        std::vector<idx_match_t> mine;
        // Exceptions must not leave an OpenMP region, and every thread must still reach the loop
        // below. A failed allocation therefore only sets the flag, and the remaining iterations
        // are skipped.
        try {
            candidates.reserve(static_cast<size_t>(capacity));
            seen.assign(static_cast<size_t>(n2), 0);
            train.reserve(static_cast<size_t>(capacity));
        } catch (const std::bad_alloc &) {
            failed = true;
        }
#pragma omp for schedule(dynamic, 4)
        for (int32_t gi = 0; gi < ngroups; ++gi) {
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                const GuidedGroup &group = groups[static_cast<size_t>(gi)];
                // gi + 1 is unique per group and never 0, the value seen starts with, so each
                // worker can reuse its array for every group it receives.
                guided_candidates(grids, group, capacity, seen, gi + 1, candidates);
                const int32_t nc = static_cast<int32_t>(candidates.size());
                if (nc < kMinCandidates) continue;
                train.clear();
                for (int32_t c : candidates) train.push_back(second[c]);
                queries.clear();
                for (int32_t f : group.features) queries.push_back(first[f]);
                const int32_t nq = static_cast<int32_t>(queries.size());
                // The neighbours come back as positions in train, which is parallel to candidates;
                // the lookups below turn them into second-image indices.
                descriptor_knn2(queries.data(), nq, train.data(), nc, nearest);
                for (int32_t q = 0; q < nq; ++q) {
                    const DescriptorNeighbours &k = nearest[static_cast<size_t>(q)];
                    if (k.count < 2) continue;
                    const int32_t feature = group.features[static_cast<size_t>(q)];
                    const int32_t partner = candidates[static_cast<size_t>(k.train[0])];
                    const int32_t second_best = candidates[static_cast<size_t>(k.train[1])];
                    const float r = distance_ratio(squared_distance(first[feature], second[partner]),
                                                   squared_distance(first[feature], second[second_best]));
                    // The group searched its first member's band: the partner
                    // must also lie on this feature's own line.
                    if (r > ratio && line_distance(F, first[feature], second[partner]) <= tolerance)
                        mine.push_back({feature, partner, r});
                }
            } catch (const std::bad_alloc &) {
                failed = true;
            }
        }
        // Workers append in whatever order they finish; the sort after the region restores a fixed
        // order.
        std::lock_guard<std::mutex> lock(found_lock);
        found.insert(found.end(), mine.begin(), mine.end());
    }
    // Rethrown outside the parallel region, where the caller can catch it. Partial results are
    // discarded.
    if (failed) throw std::bad_alloc();
    std::sort(found.begin(), found.end(), [](const idx_match_t &a, const idx_match_t &b) {
        return a.left != b.left ? a.left < b.left : a.right < b.right;
    });
    return found;
}

}  // namespace varelto

// Appends the matches after the first count entries of records and returns the new total. Groups
// share no features and each feature gives at most one match, so records needs room for count + n1
// entries. Invalid arguments leave records untouched and return count, or 0 if it is negative. The
// 65535 limit on the image size matches the 16-bit fields of the segment keys.
int32_t vexa_guided_sift_match(int32_t n1, const fpt_t *first, int32_t n2, const fpt_t *second, int32_t width,
                               int32_t height, const double F[9], double ratio, int32_t count, idx_match_t *records)
{
    if (count < 0 || n1 < 0 || n2 < 0 || width < 1 || height < 1 || !F || !records || (n1 > 0 && !first) ||
        (n2 > 0 && !second) || width > 65535 || height > 65535)
        return std::max(count, 0);
    try {
        const std::vector<uint64_t> keys = varelto::guided_match_epipolar_segments(n1, first, width, height, F);
        const std::vector<varelto::GuidedGroup> groups = varelto::guided_segment_groups(keys);
        const std::vector<idx_match_t> found =
            varelto::guided_match_groups(groups, first, n2, second, width, height, F, ratio);
        // Copying comes last, so an exception in the steps before it leaves both records and count
        // as they were.
        std::copy(found.begin(), found.end(), records + count);
        count += static_cast<int32_t>(found.size());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexa_guided_sift_match: %s\n", e.what());
        return count;
    }
    // Prints the total, including entries that were there before the call.
    std::printf("npair=%d\n", count);
    return count;
}
