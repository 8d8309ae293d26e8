// Island alignment to the POS.
#include "orientation/alignment/island_alignment.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "orientation/alignment/pose_transfer.h"
#include "orientation/log/ori_log.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

namespace {

// Pairs below this count get no relative edge. It is also the floor of the divisor that turns a
// count into an edge weight.
constexpr int kMinShared = 64;  // points two photos share before they are tied

// Squared distance between the two positions; callers sum it over the photos, divide by their
// number and take the root for the logged RMS.
double position_error2(const exori_t &a, const exori_t &b)
{
    return (a.xs - b.xs) * (a.xs - b.xs) + (a.ys - b.ys) * (a.ys - b.ys) + (a.zs - b.zs) * (a.zs - b.zs);
}

// Lets unique_ptr own the C handle, so the graph is released however the function is left.
struct GraphDeleter {
    void operator()(posegraph_t *g) const { posegraph_destroy(g); }
};

// Relative poses of co-visible photos plus robust priors to the POS.
void refine_by_pose_graph(vexa_t *ctx, sfm_recon_t *rec, int island, const std::vector<int> &photos,
                          std::vector<exori_t> &model, const std::vector<exori_t> &pos)
{
    const int n = int(photos.size());
    posegraph_t *raw = nullptr;
    // Without a graph the model keeps the poses the similarity gave it, and the caller carries on
    // with those.
    if (posegraph_new(&raw) != 0 || !raw)
        return;
    std::unique_ptr<posegraph_t, GraphDeleter> graph(raw);
    // Photo k owns two vertices: k + 1 for its model pose and n + k + 1 for its POS. With n = 3
    // the model poses are 1 to 3 and the POS 4 to 6; the edges and the final read-back rely on
    // this numbering.
    for (int k = 0; k < n; ++k) {
        posegraph_add_vertex(graph.get(), uint64_t(k + 1), 0, &model[size_t(k)]);
        posegraph_add_vertex(graph.get(), uint64_t(n + k + 1), 1, &pos[size_t(k)]);
    }
    int npt = 0;
    std::map<int, int> member;  // photo id -> alignment index
    for (int k = 0; k < n; ++k)
        member[ctx->pht[photos[size_t(k)]].id] = k;
    // Flat n x n table of shared point counts, indexed by alignment index and not by photo id.
    // Only entries with row < column are ever filled.
    std::vector<int> shared(size_t(n) * size_t(n), 0);
    for (int p = 0; p < ctx->nwpt; ++p) {
        const wpt_t &w = ctx->wpt[p];
        if (!w.coord || w.nxpt < 2 || (rec && sfm_slot(*rec, w.id) < 0))
            continue;
        ++npt;
        std::vector<int> seen;
        for (int k = 0; k < w.nxpt; ++k) {
            // A photo that observes the point twice counts once, and photos outside this alignment
            // are passed over.
            const auto it = member.find(w.xpt[k].iphoto);
            if (it != member.end() && std::find(seen.begin(), seen.end(), it->second) == seen.end())
                seen.push_back(it->second);
        }
        // Ascending order puts each pair into the upper triangle, the only half the edge loop
        // reads.
        std::sort(seen.begin(), seen.end());
        for (size_t a = 0; a < seen.size(); ++a)
            for (size_t b = a + 1; b < seen.size(); ++b)
                ++shared[size_t(seen[a]) * size_t(n) + size_t(seen[b])];
    }
    ori_log("[ORI] align island=%d posegraph begin ncams=%d npt=%d\n", island, n, npt);
    std::vector<int> counts;
    for (int c : shared)
        if (c >= kMinShared)
            counts.push_back(c);
    const double q95 = int_quantile(counts.data(), int(counts.size()), 0.95);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const int c = shared[size_t(i) * size_t(n) + size_t(j)];
            if (c < kMinShared)
                continue;
            // The relative pose is taken from the same poses the vertices start from, so these
            // edges hold the shape of the island together while the priors pull it towards the
            // POS.
            sim3_t rel;
            seq_from_ext2(&model[size_t(i)], &model[size_t(j)], &rel);
            exori_t measurement{};
            ext_from_sim3(&rel, &measurement);
            // Weight grows with the shared count and stops at 1, then enters squared. With q95 =
            // 400, a pair sharing 100 points gets w = 0.25 and w * w = 0.0625, so its first three
            // weights are 62.5 and the next three 0.00625.
            const double w = std::min(1.0, c / std::max(double(kMinShared), q95));
            const double weights[7] = {1000 * w * w, 1000 * w * w, 1000 * w * w, 0.1 * w * w, 0.1 * w * w,
                                       0.1 * w * w,  0.0};
            posegraph_add_weighted_edges(graph.get(), uint64_t(i + 1), uint64_t(j + 1), weights, &measurement);
        }
    const double gpsh = ctx->sbacfg.gpsh, gpsv = ctx->sbacfg.gpsv, imu = ctx->sbacfg.imu;
    // Sigmas become inverse variances, with imu converted from degrees to radians: gpsh = 0.1
    // gives 100, imu = 1 gives about 3283. A sigma of zero or less gives weight 0, which switches
    // that part of the prior off instead of dividing by zero.
    const double wa = imu > 0.0 ? std::pow(M_PI * imu / 180.0, -2.0) : 0.0;
    const double wh = gpsh > 0.0 ? 1.0 / (gpsh * gpsh) : 0.0;
    const double wv = gpsv > 0.0 ? 1.0 / (gpsv * gpsv) : 0.0;
    const double prior[7] = {wa, wa, wa, wh, wh, wv, wh};
    const exori_t identity{};
    for (int k = 0; k < n; ++k)
        posegraph_add_prior_edge(graph.get(), uint64_t(k + 1), uint64_t(n + k + 1), prior, &identity);
    ori_log("[ORI] align island=%d posegraph optimize ncams=%d\n", island, n);
    posegraph_optimize(graph.get(), 10);
    ori_log("[ORI] align island=%d posegraph done ncams=%d\n", island, n);
    // A vertex that cannot be read or has a non-finite component leaves its photo at the
    // similarity pose. The old rms is put back because the whole record is replaced.
    for (int k = 0; k < n; ++k) {
        exori_t e = model[size_t(k)];
        if (posegraph_get_vertex(graph.get(), uint64_t(k + 1), &e) == 1 && std::isfinite(e.xs) &&
            std::isfinite(e.ys) && std::isfinite(e.zs) && std::isfinite(e.phi) && std::isfinite(e.omega) &&
            std::isfinite(e.kapa)) {
            e.rms = model[size_t(k)].rms;
            model[size_t(k)] = e;
        }
    }
}

// Similarity model -> POS, refined robustly; 0 when none could be computed.
int similarity_to_pos(vexa_t *ctx, const std::vector<exori_t> &model, const std::vector<exori_t> &pos,
                      double *scale, exori_t *T, int *refined)
{
    // Both vectors must be parallel and equally long. The first fit supplies the start that the
    // robust fit then improves in place; refined is not written when the first fit fails, so
    // callers initialise it.
    const int n = int(model.size());
    *scale = 1.0;
    *T = exori_t{};
    if (!sim3_from_exts(n, model.data(), pos.data(), ctx->sbacfg.imu > 0.0, scale, T))
        return 0;
    *refined = robust_similarity_fit(n, model.data(), pos.data(), ctx->sbacfg.gpsh, ctx->sbacfg.gpsv, scale, T);
    return std::isfinite(*scale) && *scale > 0.0;
}

}  // namespace

// Works on copies of the poses and writes to the photos and points only once the prior score has
// improved; returns 1 only in that case. Island 0, or a null rec, takes in the photos of all
// islands.
int align_island(vexa_t *ctx, sfm_recon_t *rec, int island)
{
    if (!ctx || !ctx->poscfg.usepos)
        return 0;
    const double gpsh = ctx->sbacfg.gpsh, gpsv = ctx->sbacfg.gpsv;
    std::vector<int> photos;
    std::vector<exori_t> model, pos;
    double score_before = 0.0, err_before = 0.0;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        // A position of exactly (0, 0, 0) counts as no POS, and scale <= 0 excludes the photo.
        if (p.scale <= 0 || (p.pos.xs == 0.0 && p.pos.ys == 0.0 && p.pos.zs == 0.0))
            continue;
        if (island != 0 && rec && i < rec->nphoto && rec->island_of[size_t(i)] != island)
            continue;
        photos.push_back(i);
        model.push_back(p.ori);
        pos.push_back(p.pos);
        score_before += gps_prior_cost(&p.ori, &p.pos, gpsh, gpsv);
        err_before += position_error2(p.ori, p.pos);
    }
    const int n = int(photos.size());
    double scale = 1.0;
    exori_t T{};
    int refined = 0;
    if (n < 2 || !similarity_to_pos(ctx, model, pos, &scale, &T, &refined)) {
        ori_log("[ORI] align island=%d ncams=%d skipped\n", island, n);
        return 0;
    }
    if (refined)
        ori_log("[ORI] robust island GPS alignment island=%d cameras=%d scale=%.9g\n", island, n, scale);
    double err = 0.0;
    for (int k = 0; k < n; ++k) {
        transform_exori(scale, &T, &model[size_t(k)]);
        err += position_error2(model[size_t(k)], pos[size_t(k)]);
    }
    ori_log("[ORI] align island=%d initial similarity ncams=%d gps_rms=%.6f\n", island, n, std::sqrt(err / n));
    // Two photos stay with the plain similarity.
    if (n > 2)
        refine_by_pose_graph(ctx, rec, island, photos, model, pos);

    double score_after = 0.0, err_after = 0.0;
    for (int k = 0; k < n; ++k) {
        score_after += gps_prior_cost(&model[size_t(k)], &pos[size_t(k)], gpsh, gpsv);
        err_after += position_error2(model[size_t(k)], pos[size_t(k)]);
    }
    ori_log("[ORI] align island=%d ncams=%d ds=%.4f err %.3f -> %.3f\n", island, n, scale, std::sqrt(err_before / n),
            std::sqrt(err_after / n));
    ori_log("[ORI] alignment robust prior score %.9g -> %.9g\n", score_before, score_after);
    // Written as a negated comparison so that a NaN score is rejected along with an equal or worse
    // one. The photo poses are still the old ones here.
    if (!(score_before > score_after) || !std::isfinite(scale) || !(scale > 0.0))
        return 0;

    // New poses, and the transfers that carry the structure with them.
    std::vector<pose_transfer_t> transfer(size_t(ctx->npht));
    // Both tables are indexed by position in ctx->pht, unlike model and pos, which use the
    // alignment index.
    std::vector<uint8_t> moved(size_t(ctx->npht), 0);
    for (int k = 0; k < n; ++k) {
        pht_t &p = ctx->pht[photos[size_t(k)]];
        // The transfer needs the old pose as well as the new one, so it has to be computed before
        // p.ori is overwritten.
        pose_transfer(&p.ori, &model[size_t(k)], scale, &transfer[size_t(photos[size_t(k)])]);
        moved[size_t(photos[size_t(k)])] = 1;
        const double rms = p.ori.rms;
        p.ori = model[size_t(k)];
        p.ori.rms = rms;
    }
    int points = 0;
    for (int q = 0; q < ctx->nwpt; ++q) {
        wpt_t &w = ctx->wpt[q];
        if (w.type != 5 || !w.coord || w.nxpt < 1 || (rec && sfm_slot(*rec, w.id) < 0))
            continue;
        const double p[3] = {w.x, w.y, w.z};
        double sum[3] = {0, 0, 0};
        int count = 0;
        bool touched = false;
        for (int k = 0; k < w.nxpt; ++k) {
            const int i = sfm_photo_index(ctx, w.xpt[k].iphoto);
            // Only observations with sfm_state 1 in oriented photos have a say in where the point
            // goes.
            if (i < 0 || ctx->pht[i].scale <= 0 || w.xpt[k].sfm_state != 1)
                continue;
            double out[3] = {p[0], p[1], p[2]};
            // A photo that did not move votes for the old position. If two moved photos send x =
            // 10 to 10.4 and 10.6 and a third stayed put, the point ends at 10.333.
            if (moved[size_t(i)]) {
                pose_transfer_apply(transfer[size_t(i)], p, out);
                touched = true;
            }
            sum[0] += out[0], sum[1] += out[1], sum[2] += out[2];
            ++count;
        }
        // Points seen by no moved photo keep their coordinates exactly.
        if (!touched || count == 0)
            continue;
        w.x = sum[0] / count, w.y = sum[1] / count, w.z = sum[2] / count;
        ++points;
    }
    ori_log("[ORI] alignment structure island=%d cameras=%d points_before=%d points_after=%d lost=%d\n", island, n,
            points, points, 0);
    return 1;
}

// Applies the similarity straight to the flagged photos, without the score test, pose graph or
// point update of align_island. On a return of 0 no similarity has been applied. flags needs one
// entry per photo in ctx.
int robust_initial_gps_alignment(vexa_t *ctx, const uint8_t *flags)
{
    if (!ctx || !flags || !ctx->poscfg.usepos || !(ctx->sbacfg.gpsh > 0.0))
        return 0;
    std::vector<int> photos;
    std::vector<int32_t> ids;
    for (int i = 0; i < ctx->npht; ++i)
        if (flags[i] && ctx->pht[i].scale > 0 && is_valid_pos(&ctx->pht[i].pos)) {
            photos.push_back(i);
            ids.push_back(ctx->pht[i].id);
        }
    // Runs before the POS are copied below, so that changes it makes to the photo records reach
    // the fit.
    vexa_resolve_nadir_priors(ctx, int32_t(ids.size()), ids.data());
    std::vector<exori_t> model, pos;
    for (int i : photos) {
        model.push_back(ctx->pht[i].ori);
        pos.push_back(ctx->pht[i].pos);
    }
    const int n = int(photos.size());
    double scale = 1.0;
    exori_t T{};
    int refined = 0;
    if (n < 2 || !similarity_to_pos(ctx, model, pos, &scale, &T, &refined))
        return 0;
    if (refined)
        ori_log("[ORI] robust initial GPS alignment cameras=%d scale=%.9g\n", n, scale);
    for (int i : photos)
        transform_exori(scale, &T, &ctx->pht[i].ori);
    return 1;
}

}  // namespace varelto::orientation
