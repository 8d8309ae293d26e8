// Segmentation of a point cloud into groups of similar local geometry: voxels
// described by centroid, normal and the shape of their spread; a graph
// segmentation of every voxel's neighbourhood; voxels joined where they
// choose each other; groups numbered, negative on near-vertical surfaces.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "dem.h"
#include "vexamath.h"

namespace {

// 21 bits per axis: keys stay unique up to two million voxels per axis and
// keep the order by ix, then iy, then iz.
constexpr int kAxisBits = 21;
// An index must lie in 0 to 2,097,151 to fit its 21 bits. Three such fields fill 63 of the key's
// 64 bits.
constexpr int64_t kAxisLimit = int64_t{1} << kAxisBits;

// Packs the three cell indices into one number, with iz in the lowest bits; (0, 1, 2) gives
// 2,097,154. Each index must be at least 0 and below kAxisLimit: a negative one would be
// sign-extended by the cast and overwrite the fields of the other axes.
uint64_t voxel_key(int64_t ix, int64_t iy, int64_t iz)
{
    return (static_cast<uint64_t>(ix) << (2 * kAxisBits)) | (static_cast<uint64_t>(iy) << kAxisBits) |
           static_cast<uint64_t>(iz);
}

// points holds indices into the caller's coordinate arrays, while candidates and links hold
// indices into the key-ordered voxel array. A group of 0 means not numbered yet. The defaults
// matter: a voxel that describe leaves early keeps the upward normal, so its label is positive.
struct Voxel {
    int ix = 0, iy = 0, iz = 0;
    double centroid[3] = {0, 0, 0};
    float normal[3] = {0, 0, 1};
    float feature[4] = {0, 0, 0, 0};
    std::vector<int> points;
    // Occupied voxels within r cells on each axis, the voxel itself included.
    std::vector<int> candidates;
    std::vector<int> links;
    int group = 0;
};

constexpr double kScale[5] = {0.4, 0.2, 0.2, 0.2, 0.2};
constexpr double kSpread = 2.0;
// Slack a group gets for joining, divided by its member count, so large groups are harder to
// extend than small ones.
constexpr double kSegmentation = 0.6;

// Rounding can push the dot product of two unit vectors just past 1, where acos would return NaN.
double clamped_acos(double c)
{
    return std::acos(std::clamp(c, -1.0, 1.0));
}

// Needs at least one point in v, since it divides by their number, and must run once per voxel,
// because the centroid is summed up from its initial zeros.
void describe(Voxel &v, const double *x, const double *y, const double *z)
{
    const double n = static_cast<double>(v.points.size());
    for (int i : v.points) {
        v.centroid[0] += x[i];
        v.centroid[1] += y[i];
        v.centroid[2] += z[i];
    }
    for (double &c : v.centroid) c /= n;
    // With six points or fewer the normal stays (0, 0, 1) and the features stay zero, which
    // similarity treats as having no shape to compare.
    if (v.points.size() <= 6) return;
    double cov[9] = {0};
    for (int i : v.points) {
        const double d[3] = {x[i] - v.centroid[0], y[i] - v.centroid[1], z[i] - v.centroid[2]};
        double outer[9];
        // A column times a row gives the 3 x 3 outer product. Their sum is not divided by the
        // point count, as lms is normalised before the features use it.
        matrix_mult(d, d, outer, 3, 1, 3);
        matrix_sum(3, 3, 3, 3, cov, outer, cov);
    }
    double vec[9];
    if (!matrix_eigen_symmetric(cov, 3, vec)) return;
    // Ascending on the diagonal: s, m, l; the normal belongs to s.
    double lms[3] = {cov[8], cov[4], cov[0]};
    // An eigenvector's sign is arbitrary, so it is turned to have z >= 0: (0, 0.6, -0.8) becomes
    // (0, -0.6, 0.8). The sign test on near-vertical surfaces at the end relies on this.
    const double sign = vec[6] < 0 ? -1.0 : 1.0;
    for (int k = 0; k < 3; ++k) v.normal[k] = static_cast<float>(sign * vec[3 * k]);
    for (double &e : lms) e = std::max(e, 0.0);  // rounding below zero
    vector_normalize(lms);
    const double l = lms[0], m = lms[1], s = lms[2];
    // A perfectly flat spread (s = 0) has no finite first feature.
    v.feature[0] = static_cast<float>(m == 0 || s == 0 ? 0.0 : (s - l) / s);
    // A zero value would make 0 * log(0), which is NaN, so the term is dropped as a whole.
    v.feature[1] = static_cast<float>(l * m * s == 0 ? 0.0 : -(l * std::log(l) + m * std::log(m) + s * std::log(s)));
    v.feature[2] = static_cast<float>(l + m + s);
    v.feature[3] = static_cast<float>(std::cbrt(l * m * s));
}

// Maps five distances to a value that falls from 1 towards 0. For two level patches with equal
// nonzero features and centroids 1 apart, only f[0] counts: 1 / 0.4 = 2.5, and exp(-0.5 * 2.5 / 4)
// is about 0.73.
double similarity(const Voxel &a, const Voxel &b)
{
    double f[5];
    const double d[3] = {a.centroid[0] - b.centroid[0], a.centroid[1] - b.centroid[1], a.centroid[2] - b.centroid[2]};
    f[0] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const auto dot = [](const float *p, const double *q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; };
    if (f[0] == 0) {
        f[1] = f[2] = 100;
        f[4] = 3.1415926;
    } else {
        const double u[3] = {d[0] / f[0], d[1] / f[0], d[2] / f[0]};
        const double nb[3] = {b.normal[0], b.normal[1], b.normal[2]};
        f[1] = clamped_acos(dot(a.normal, nb));
        // Distance of each centroid from the other voxel's plane. Coplanar patches give 0; two
        // level patches 0.5 apart in height give sqrt(0.25 + 0.25), about 0.71.
        const double pb = dot(b.normal, a.centroid) - dot(b.normal, b.centroid);
        const double pa = dot(a.normal, b.centroid) - dot(a.normal, a.centroid);
        f[2] = std::sqrt(pb * pb + pa * pa);
        // The convexity test on centroid A x centroid B never holds for
        // distinct centroids (that vector is perpendicular to u).
        f[4] = std::fabs(clamped_acos(dot(a.normal, u)) - clamped_acos(dot(b.normal, u)));
    }
    double fa = 0, fb = 0, fab = 0;
    for (int k = 0; k < 4; ++k) {
        fa += double{a.feature[k]} * a.feature[k];
        fb += double{b.feature[k]} * b.feature[k];
        fab += double{a.feature[k]} * b.feature[k];
    }
    // One minus the cosine between the feature vectors. A voxel without features gets 100, which
    // alone brings the similarity down to about exp(-62.5).
    f[3] = fa == 0 || fb == 0 ? 100 : 1 - fab / (std::sqrt(fa) * std::sqrt(fb));
    double sum = 0;
    for (int k = 0; k < 5; ++k) sum += (f[k] / kScale[k]) * (f[k] / kScale[k]);
    const double sim = std::exp(-0.5 * std::sqrt(sum) / (kSpread * kSpread));
    // A NaN must not get out: it would break the ordering that the sort in local_group depends on.
    return std::isfinite(sim) ? sim : 0.0;
}

// The members of the group of candidate `self` after the graph segmentation
// of the candidates.
std::vector<int> local_group(const std::vector<Voxel> &voxels, const std::vector<int> &cand, int self)
{
    const int n = static_cast<int>(cand.size());
    struct Entry {
        double sim;
        int i, j;
    };
    std::vector<Entry> entries;
    // All ordered pairs: with r = 1 a full neighbourhood has 27 voxels and 729 entries, so the
    // cost grows steeply with the radius.
    entries.reserve(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            entries.push_back({i == j ? 1.0 : similarity(voxels[static_cast<size_t>(cand[static_cast<size_t>(i)])],
                                                         voxels[static_cast<size_t>(cand[static_cast<size_t>(j)])]),
                               i, j});
    // Most similar pairs merge first. Stability keeps equal similarities in i, j order, so the
    // grouping is repeatable.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.sim > b.sim; });
    // From here to the end of the merging, groups and members are positions in cand, not voxel
    // indices.
    std::vector<int> group_of(static_cast<size_t>(n));
    std::vector<std::vector<int>> members(static_cast<size_t>(n));
    std::vector<double> threshold(static_cast<size_t>(n), 1.0);
    for (int i = 0; i < n; ++i) {
        group_of[static_cast<size_t>(i)] = i;
        members[static_cast<size_t>(i)] = {i};
    }
    for (const Entry &e : entries) {
        const int gi = group_of[static_cast<size_t>(e.i)], gj = group_of[static_cast<size_t>(e.j)];
        if (gi == gj) continue;
        // A single voxel starts at 1.0 - 0.6 = 0.4, so two singles join above 0.4. If they joined
        // at 0.73, the pair's bound is 0.73 - 0.6 / 2 = 0.43. The pair's similarity must exceed
        // the bounds of both groups.
        const double vi = threshold[static_cast<size_t>(gi)] - kSegmentation / members[static_cast<size_t>(gi)].size();
        const double vj = threshold[static_cast<size_t>(gj)] - kSegmentation / members[static_cast<size_t>(gj)].size();
        if (!(std::max(vi, vj) < e.sim)) continue;
        const int keep = vi >= vj ? gi : gj, gone = keep == gi ? gj : gi;
        // gone and keep differ here, so appending to keep cannot disturb the list being walked.
        for (int m : members[static_cast<size_t>(gone)]) {
            group_of[static_cast<size_t>(m)] = keep;
            members[static_cast<size_t>(keep)].push_back(m);
        }
        members[static_cast<size_t>(gone)].clear();
        // Entries come in descending order, so this is the weakest similarity that has joined the
        // group so far.
        threshold[static_cast<size_t>(keep)] = e.sim;
    }
    std::vector<int> out;
    for (int m : members[static_cast<size_t>(group_of[static_cast<size_t>(self)])])
        out.push_back(cand[static_cast<size_t>(m)]);
    return out;
}

bool contains(const std::vector<int> &v, int x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// Returns 0 when the arguments are refused, otherwise one more than the number of groups: a single
// point gives 2 and label 1. Labels are written only for points that fell into a voxel; the others
// keep the caller's value.
extern "C" int voxel_segment_point_cloud(int count, const double *x, const double *y, const double *z, int *labels,
                                         float voxelSize, float neighbourRadius)
{
    // Written as a negation so that NaN is refused too.
    if (!(voxelSize > 0) || !std::isfinite(voxelSize)) return 0;
    // The radius is rounded up to whole cells: 2.5 with voxels of 1 searches 3 cells to each side.
    const double rr = std::ceil(static_cast<double>(neighbourRadius) / voxelSize);
    if (!(rr >= 1) || rr > 64) return 0;  // no neighbourhood, or one far too large to segment
    const int r = static_cast<int>(rr);
    if (count > 0 && (!x || !y || !z || !labels)) return 0;

    double lo[3] = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        lo[0] = i == 0 ? x[i] : std::min(lo[0], x[i]);
        lo[1] = i == 0 ? y[i] : std::min(lo[1], y[i]);
        lo[2] = i == 0 ? z[i] : std::min(lo[2], z[i]);
    }
    std::map<uint64_t, int> map;
    std::vector<Voxel> built;
    for (int i = 0; i < count; ++i) {
        const double f[3] = {std::floor((x[i] - lo[0]) / voxelSize), std::floor((y[i] - lo[1]) / voxelSize),
                             std::floor((z[i] - lo[2]) / voxelSize)};
        // Tested before the casts to integer, and negated so that a NaN index is dropped as well.
        if (!(f[0] < kAxisLimit && f[1] < kAxisLimit && f[2] < kAxisLimit)) continue;  // beyond the key space
        const uint64_t key = voxel_key(static_cast<int64_t>(f[0]), static_cast<int64_t>(f[1]), static_cast<int64_t>(f[2]));
        auto [it, added] = map.emplace(key, static_cast<int>(built.size()));
        if (added) {
            Voxel v;
            v.ix = static_cast<int>(f[0]);
            v.iy = static_cast<int>(f[1]);
            v.iz = static_cast<int>(f[2]);
            built.push_back(std::move(v));
        }
        built[static_cast<size_t>(it->second)].points.push_back(i);
    }
    std::printf("npt=%d,cell_count=%d\n", count, static_cast<int>(built.size()));
    if (built.empty()) {
        std::printf("num_cluster=%d\n", 1);
        std::fflush(stdout);
        return 1;
    }
    // The array in ascending key order.
    std::vector<Voxel> voxels;
    voxels.reserve(built.size());
    for (auto &[key, index] : map) {
        voxels.push_back(std::move(built[static_cast<size_t>(index)]));
        // The map still points into built, so each entry is redirected to the voxel's new place;
        // the neighbour search below reads these values.
        index = static_cast<int>(voxels.size()) - 1;
    }
    built.clear();
    for (Voxel &v : voxels) describe(v, x, y, z);

    for (size_t vi = 0; vi < voxels.size(); ++vi) {
        Voxel &v = voxels[vi];
        for (int kz = v.iz - r; kz <= v.iz + r; ++kz)
            for (int ky = v.iy - r; ky <= v.iy + r; ++ky)
                for (int kx = v.ix - r; kx <= v.ix + r; ++kx) {
                    // Must come before voxel_key, where an index outside the range would produce
                    // the key of some other cell.
                    if (kx < 0 || ky < 0 || kz < 0 || kx >= kAxisLimit || ky >= kAxisLimit || kz >= kAxisLimit) continue;
                    const auto it = map.find(voxel_key(kx, ky, kz));
                    if (it != map.end()) v.candidates.push_back(it->second);
                }
        const int self = static_cast<int>(std::find(v.candidates.begin(), v.candidates.end(), static_cast<int>(vi)) -
                                          v.candidates.begin());
        v.links = local_group(voxels, v.candidates, self);
    }
    map.clear();

    // Only links that both voxels chose.
    for (size_t vi = 0; vi < voxels.size(); ++vi) {
        std::vector<int> kept;
        for (int l : voxels[vi].links)
            if (l == static_cast<int>(vi) || contains(voxels[static_cast<size_t>(l)].links, static_cast<int>(vi)))
                kept.push_back(l);
        // Pruning in place is sound: a link both voxels chose survives in the first one visited,
        // so the second still finds it there.
        voxels[vi].links = std::move(kept);
    }
    // A voxel left alone joins its most similar neighbour.
    for (size_t vi = 0; vi < voxels.size(); ++vi) {
        Voxel &v = voxels[vi];
        // One link means the voxel has only itself. With at most two neighbours it is left alone.
        if (v.links.size() != 1 || v.candidates.size() <= 3) continue;
        int best = -1;
        double best_sim = -1;
        for (int c : v.candidates) {
            if (c == static_cast<int>(vi) || voxels[static_cast<size_t>(c)].candidates.size() <= 1) continue;
            const double s = similarity(v, voxels[static_cast<size_t>(c)]);
            // Starting from -1 accepts even a similarity of 0, and >= lets the last of equal
            // candidates win.
            if (s >= best_sim) {
                best_sim = s;
                best = c;
            }
        }
        if (best < 0) continue;
        v.links.push_back(best);
        // Linked both ways, so whichever voxel is numbered first can take the other along.
        voxels[static_cast<size_t>(best)].links.push_back(static_cast<int>(vi));
    }
    int g = 1;
    for (Voxel &v : voxels) {
        if (v.group != 0 || v.links.empty()) continue;
        // Groups do not spread along chains: with links 0-1 and 1-2, voxel 0 numbers itself and 1
        // as group 1, and voxel 2 starts group 2.
        for (int l : v.links)
            if (voxels[static_cast<size_t>(l)].group == 0) voxels[static_cast<size_t>(l)].group = g;
        ++g;
    }
    std::printf("num_cluster=%d\n", g);
    std::fflush(stdout);
    for (const Voxel &v : voxels) {
        if (v.group <= 0) continue;
        // Below 0.1 the normal is more than about 84 degrees from vertical. The sign is chosen per
        // voxel, so one group can appear as both 5 and -5.
        const int label = v.normal[2] < 0.1f ? -v.group : v.group;
        for (int i : v.points) labels[i] = label;
    }
    return g;
}
