// Alignments of the whole block: a similarity onto the control points, and
// onto the photos' positions refined by a pose graph.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "mathlib/vexamath.h"
#include "orientation/alignment/pose_transfer.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::orientation {
namespace {

// Moves the oriented photos and the points by one similarity, fitted either to control points or
// to the photos' own positions. The fit to positions works on copies: it transforms them, refines
// them in a pose graph, and touches the block only if the summed distance to the positions became
// smaller. After that the refined photos replace the merely transformed ones and the points are
// recomputed. Both entry points return 0 with the block unchanged, or 1 once it has been moved.
constexpr int kMinCovisible = 64;  // shared points that make a pose-graph edge

// Sum of the distances between the positions of a and b.
double misfit(const std::vector<exori_t> &a, const std::vector<exori_t> &b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double pa[3] = {a[i].xs, a[i].ys, a[i].zs}, pb[3] = {b[i].xs, b[i].ys, b[i].zs};
        double d[3];
        vector_sub(pa, pb, d);
        sum += vector_norm(d);
    }
    return sum;
}

struct GraphDeleter {
    void operator()(posegraph_t *g) const { posegraph_destroy(g); }
};

// Refines the photos A against their fixed positions B by a pose graph of
// co-visibility edges between photos and prior edges to the positions.
void refine_by_pose_graph(vexa_t *ctx, const std::map<int, int> &entry,
                          std::vector<exori_t> &A, const std::vector<exori_t> &B)
{
    const int n = int(A.size());
    // Shared points per entry pair (i < j), each pair once per point.
    std::map<std::pair<int, int>, int> shared;
    std::vector<int> entries;
    for (int j = 0; j < ctx->nwpt; ++j) {
        const wpt_t &p = ctx->wpt[j];
        if (!p.coord || p.nxpt < 2) continue;
        entries.clear();
        // Photos that are not in the entry map, such as those without a valid position, add
        // nothing to the graph.
        for (int k = 0; k < p.nxpt; ++k) {
            const auto it = entry.find(p.xpt[k].iphoto);
            if (it != entry.end()) entries.push_back(it->second);
        }
        // Sorting makes the smaller entry come first in each pair, and removing duplicates keeps a
        // photo seen twice by a point from counting twice or pairing with itself.
        std::sort(entries.begin(), entries.end());
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        for (size_t a = 0; a < entries.size(); ++a)
            for (size_t b = a + 1; b < entries.size(); ++b) ++shared[{entries[a], entries[b]}];
    }
    std::vector<int> strong;
    for (const auto &[pair, count] : shared)
        if (count >= kMinCovisible) strong.push_back(count);
    // Weights are scaled by the 95 % quantile of the strong counts rather than the maximum, so a
    // few extreme pairs do not push down the rest.
    const double q = int_quantile(strong.data(), int(strong.size()), 0.95);

    posegraph_t *raw = nullptr;
    if (posegraph_new(&raw) != 0 || !raw) return;
    std::unique_ptr<posegraph_t, GraphDeleter> graph(raw);
    for (int i = 0; i < n; ++i) {
        // Vertex ids start at 1: photos take 1 to n, their fixed positions n + 1 to 2n. With n =
        // 3, entry 0 is vertex 1 and its position vertex 4.
        posegraph_add_vertex(raw, uint64_t(i + 1), 0, &A[size_t(i)]);
        posegraph_add_vertex(raw, uint64_t(i + 1 + n), 1, &B[size_t(i)]);
    }
    for (const auto &[pair, count] : shared) {
        if (count < kMinCovisible) continue;
        // With q = 200, a pair sharing 100 points gets w = 0.5 and w2 = 0.25, hence weights of 250
        // and 0.025; from 200 points on, w stays 1.
        const double w = std::min(1.0, count / std::max(double(kMinCovisible), q)), w2 = w * w;
        sim3_t rel;
        exori_t measured;
        // The relative pose is taken from the photos as they stand after the similarity, so these
        // edges hold the block's shape while the prior edges pull it to the positions.
        seq_from_ext2(&A[size_t(pair.first)], &A[size_t(pair.second)], &rel);
        ext_from_sim3(&rel, &measured);
        const double weights[7] = {1000 * w2, 1000 * w2, 1000 * w2, 0.1 * w2, 0.1 * w2, 0.1 * w2, 0};
        posegraph_add_weighted_edges(raw, uint64_t(pair.first + 1), uint64_t(pair.second + 1), weights, &measured);
    }
    const double imu = ctx->sbacfg.imu, gpsh = ctx->sbacfg.gpsh, gpsv = ctx->sbacfg.gpsv;
    // Weights are inverse squares of the configured deviations, with imu converted from degrees to
    // radians: 1 degree gives about 3283. A deviation of zero or less switches its terms off.
    const double R = imu > 0 ? std::pow(180.0 / (M_PI * imu), 2) : 0;
    const double H = gpsh > 0 ? 1.0 / (gpsh * gpsh) : 0, V = gpsv > 0 ? 1.0 / (gpsv * gpsv) : 0;
    const double prior[7] = {R, R, R, H, H, V, H};
    const exori_t identity{};
    for (int i = 0; i < n; ++i) posegraph_add_prior_edge(raw, uint64_t(i + 1), uint64_t(i + 1 + n), prior, &identity);
    // Up to here A has only been read, so a failed optimisation leaves the result of the
    // similarity in place.
    if (!posegraph_optimize(raw, 10)) return;
    for (int i = 0; i < n; ++i) {
        exori_t v;
        if (posegraph_get_vertex(raw, uint64_t(i + 1), &v)) A[size_t(i)] = v;
    }
}

}  // namespace
}  // namespace varelto::orientation

extern "C" {

VEXA_API int32_t vexa_align_ctrl(vexa_t *ctx)
{
    // Written as a negated comparison so that a NaN weight is refused as well.
    if (!ctx || ctx->nctrl < 3 || !(ctx->sbacfg.ctrl > 0)) return 0;
    std::vector<wpt_t> block, ground;
    for (int i = 0; i < ctx->nctrl; ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        // Control points of type 3 take no part in the fit.
        const wpt_t *p = c.type != 3 ? vexa_get_wpt(ctx, c.wid) : nullptr;
        if (!p || !p->coord) continue;
        wpt_t a{}, b{};
        a.x = p->x, a.y = p->y, a.z = p->z;
        b.x = c.x, b.y = c.y, b.z = c.z;
        block.push_back(a);
        ground.push_back(b);
    }
    // Counted again because nctrl includes points skipped above; a similarity in space needs three
    // pairs.
    if (block.size() < 3) return 0;
    double scale = 1;
    exori_t T{};
    if (!cal_transform_direct(int(block.size()), block.data(), ground.data(), &scale, &T)) return 0;
    // One sum tests all six values, since a NaN or infinity among them makes it non-finite.
    if (!std::isfinite(scale) || !std::isfinite(T.xs + T.ys + T.zs + T.phi + T.omega + T.kapa)) return 0;
    for (int i = 0; i < ctx->npht; ++i)
        if (ctx->pht[i].scale != 0) transform_exori(scale, &T, &ctx->pht[i].ori);
    for (int j = 0; j < ctx->nwpt; ++j)
        if (ctx->wpt[j].coord) transform_point(scale, &T, &ctx->wpt[j]);
    return 1;
}

VEXA_API int32_t vexa_align_pos(vexa_t *ctx)
{
    using namespace varelto::orientation;
    if (!ctx || !ctx->poscfg.usepos || !(ctx->sbacfg.gpsh > 0)) return 0;
    std::vector<exori_t> A, B;
    std::vector<int> position;  // entry -> photo position
    std::map<int, int> entry;   // photo id -> entry
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &ph = ctx->pht[i];
        if (ph.scale <= 0 || !is_valid_pos(&ph.pos)) continue;
        // Entries number only the photos used here, so position is needed to get back from an
        // entry to its photo.
        entry[ph.id] = int(A.size());
        position.push_back(i);
        A.push_back(ph.ori);
        B.push_back(ph.pos);
    }
    if (A.size() < 2) return 0;
    const double before = misfit(A, B);
    double scale = 1;
    exori_t T{};
    if (!sim3_from_exts(int(A.size()), A.data(), B.data(), ctx->sbacfg.imu > 0, &scale, &T)) return 0;
    for (exori_t &a : A) transform_exori(scale, &T, &a);
    // Two photos are left with the similarity alone.
    if (A.size() >= 3) refine_by_pose_graph(ctx, entry, A, B);
    // The comparison below is also false when a distance is NaN, and the block then stays as it
    // was.
    const double after = misfit(A, B);
    // The block changes only when the alignment brings it closer to its
    // positions.
    if (!(before > after)) return 0;
    // Oriented photos without a valid position have no entry, so this transform is what keeps them
    // together with the rest.
    for (int i = 0; i < ctx->npht; ++i)
        if (ctx->pht[i].scale > 0) transform_exori(scale, &T, &ctx->pht[i].ori);
    for (int j = 0; j < ctx->nwpt; ++j)
        if (ctx->wpt[j].coord) transform_point(scale, &T, &ctx->wpt[j]);
    for (size_t e = 0; e < A.size(); ++e) {
        exori_t &ori = ctx->pht[position[e]].ori;
        // The residual figure is saved around the assignment, because the pose read back from the
        // graph need not carry it.
        const double rms = ori.rms;
        ori = A[e];
        ori.rms = rms;
    }
    // The points have followed the similarity only, whereas the graph moved photos individually,
    // so the coordinates are computed anew from the final exteriors.
    for (int j = 0; j < ctx->nwpt; ++j) vexa_coord(ctx, &ctx->wpt[j], 0);
    return 1;
}

}  // extern "C"
