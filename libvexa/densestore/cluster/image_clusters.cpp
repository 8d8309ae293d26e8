// Image clusters of the dense stage: every oriented photo whose tie points
// are not yet seen by enough clusters opens one, with the photos that share
// the most of its tie points at a good intersection angle as neighbours.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "densestore/cluster/cluster_array.h"
#include "vexa/densestore.h"

namespace varelto::densestore {
namespace {

// A photo that the dense stage may use: oriented (a failed resection marks
// a photo with a negative scale and leaves its pose unusable).
bool oriented(const pht_t *p)
{
    return p && p->scale > 0;
}

// Tie points that count for at most this many clusters.
constexpr int kMaxClustersPerPoint = 3;

// A neighbour being collected: its entry and the sum of its angles.
struct Candidate {
    cluster_neib_t entry;
    double angle_sum = 0;
};

}  // namespace
}  // namespace varelto::densestore

using namespace varelto::densestore;

extern "C" {

int32_t cluster_cal_neib(vexa_t *ctx, cluster_t *cluster)
{
    if (!ctx || !cluster) return 0;
    safe_free(cluster->neib);
    cluster->neib = nullptr;
    cluster->nneib = 0;
    cluster->neib_cap = 0;
    const pht_t *ref = vexa_get_pht(ctx, cluster->id);
    if (!ref || !ref->vis) return 0;
    const double C[3] = {ref->ori.xs, ref->ori.ys, ref->ori.zs};

    std::vector<Candidate> found;
    std::vector<int32_t> slot_of;  // photo id -> index in found + 1
    for (int k = 0; k < ref->nvis; ++k) {
        const wpt_t *w = vexa_get_wpt(ctx, ref->vis[k]);
        if (!w || !w->coord || !w->xpt) continue;
        const double a[3] = {C[0] - w->x, C[1] - w->y, C[2] - w->z};
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        for (int j = 0; j < w->nxpt; ++j) {
            const int other = w->xpt[j].iphoto;
            if (other == cluster->id) continue;
            const pht_t *n = vexa_get_pht(ctx, other);
            if (!oriented(n)) continue;
            if (static_cast<size_t>(other) >= slot_of.size()) slot_of.resize(static_cast<size_t>(other) + 1, 0);
            int32_t &slot = slot_of[static_cast<size_t>(other)];
            if (slot == 0) {
                found.push_back({cluster_neib_t{other, 0, 0.0}, 0.0});
                slot = static_cast<int32_t>(found.size());
            }
            Candidate &c = found[static_cast<size_t>(slot) - 1];
            const double b[3] = {n->ori.xs - w->x, n->ori.ys - w->y, n->ori.zs - w->z};
            const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
            double cosine = la > 0 && lb > 0 ? (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (la * lb) : 1.0;
            cosine = std::clamp(cosine, -1.0, 1.0);
            c.entry.xpt += 1;
            c.angle_sum += std::acos(cosine);
        }
    }
    for (Candidate &c : found)
        c.entry.angle = std::fabs(57.29577951308232 * (c.angle_sum / c.entry.xpt) - 20.0);

    const int maximg = ctx->featcfg.maximg;
    size_t keep = found.size();
    if (static_cast<int64_t>(found.size()) >= maximg) {
        // Highest score first; ties keep the order in which they were found.
        std::stable_sort(found.begin(), found.end(), [](const Candidate &l, const Candidate &r) {
            return l.entry.xpt / (1.0 + l.entry.angle) > r.entry.xpt / (1.0 + r.entry.angle);
        });
        keep = static_cast<size_t>(std::max(0, maximg - 1));
    }
    if (keep == 0) return 0;
    cluster->neib = static_cast<cluster_neib_t *>(safe_malloc(keep * sizeof(cluster_neib_t)));
    if (!cluster->neib) return 0;
    for (size_t i = 0; i < keep; ++i) cluster->neib[i] = found[i].entry;
    cluster->nneib = static_cast<int32_t>(keep);
    cluster->neib_cap = cluster->nneib;
    return cluster->nneib;
}

int32_t vexa_gen_cluster(vexa_t *ctx)
{
    if (!ctx) return 0;
    vexa_begin_prog(ctx, ctx->npht, "Calculating image cluster...");
    cluster_t *clusters =
        ctx->npht > 0 ? static_cast<cluster_t *>(safe_calloc(static_cast<uint64_t>(ctx->npht), sizeof(cluster_t)))
                      : nullptr;
    if (ctx->npht > 0 && !clusters) {
        vexa_end_prog(ctx);
        return 0;
    }
    // Clusters that already see each tie point, by tie-point array position.
    std::vector<uint8_t> seen(static_cast<size_t>(std::max(0, ctx->nwpt)), 0);
    auto position = [ctx](int id) -> int64_t {
        const wpt_t *w = vexa_get_wpt(ctx, id);
        return w ? w - ctx->wpt : -1;
    };
    int32_t made = 0;
    for (int32_t i = 0; i < ctx->npht && !vexa_prog_cancelled(ctx); ++i) {
        const pht_t &p = ctx->pht[i];
        // A photo without tie points would make a cluster without neighbours.
        if (!oriented(&p) || !p.vis || p.nvis <= 0) continue;
        int valid = 0;
        for (int k = 0; k < p.nvis; ++k) {
            const int64_t at = position(p.vis[k]);
            if (at >= 0 && ctx->wpt[at].coord && seen[static_cast<size_t>(at)] < kMaxClustersPerPoint) ++valid;
        }
        if (0.2 * p.nvis > valid) continue;
        cluster_t &c = clusters[made++];
        c.id = p.id;
        cluster_cal_neib(ctx, &c);
        for (int k = 0; k < p.nvis; ++k) {
            const int64_t at = position(p.vis[k]);
            if (at >= 0 && ctx->wpt[at].coord && seen[static_cast<size_t>(at)] < 255) ++seen[static_cast<size_t>(at)];
        }
        vexa_step_prog(ctx, nullptr);
    }
    release_clusters(ctx->cluster, ctx->ncluster);
    ctx->cluster = clusters;
    ctx->ncluster = made;
    vexa_end_prog(ctx);
    return vexa_export_cluster(ctx);
}

int32_t vexa_update_cluster(vexa_t *ctx)
{
    if (!ctx) return 0;
    const int level = ctx->featcfg.level;
    vexa_begin_import_fdepth(ctx);
    vexa_begin_prog(ctx, ctx->ncluster, "Updating cluster depth range...");
    dense_image_t image{};
    for (int32_t i = 0; i < ctx->ncluster && ctx->cluster; ++i) {
        cluster_t &c = ctx->cluster[i];
        // load_depth_image: the camera and the final map at the dense level.
        load_depth_image(ctx, c.id, &image, level);
        cal_depth_box(&image, &c);
        vexa_step_prog(ctx, nullptr);
    }
    vexa_free_dense_image(&image);
    vexa_end_import_fdepth(ctx);
    const int32_t stored = vexa_export_cluster(ctx);
    vexa_end_prog(ctx);
    return stored;
}

}  // extern "C"
