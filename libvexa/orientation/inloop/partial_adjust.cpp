// The local adjustment of a new photo with its neighbours while the rest of
// the reconstruction stays fixed.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "orientation/alignment/island_alignment.h"
#include "orientation/bundle/bundle_solvers.h"
#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/inloop/packed_block.h"
#include "orientation/selection/observation_selection.h"

namespace varelto::orientation {

namespace {

bool oriented(const pht_t &p) { return p.scale > 0; }

// The point of id in the reconstruction with coordinates, else nullptr.
wpt_t *recon_point(const sfm_recon_t *rec, int id)
{
    // A negative slot means the point is not in the reconstruction. It is tested first because it
    // must not be used as an index.
    const int slot = sfm_slot(*rec, id);
    return slot >= 0 && rec->pts[slot].coord ? &rec->pts[slot] : nullptr;
}

// Per other oriented photo (by context position): the observations it shares
// with the visible points of the given photos; sorted by count, descending
// (ties by position), without the photos already in the set.
std::vector<int> ranked_neighbours(vexa_t *ctx, const sfm_recon_t *rec, const std::vector<int> &from,
                                   const std::vector<uint8_t> &in_set)
{
    std::vector<int> count(size_t(ctx->npht), 0);
    for (int index : from) {
        const pht_t &photo = ctx->pht[index];
        for (int v = 0; v < photo.nvis; ++v) {
            const wpt_t *p = recon_point(rec, photo.vis[v]);
            if (!p)
                continue;
            for (int k = 0; k < p->nxpt; ++k) {
                const int other = sfm_photo_index(ctx, p->xpt[k].iphoto);
                if (other < 0 || other >= rec->nphoto || in_set[size_t(other)] || !oriented(ctx->pht[other]))
                    continue;
                // A point seen by several of the given photos counts once for each of them. If two
                // of them and a third photo see the same point, the third gains 2.
                ++count[size_t(other)];
            }
        }
    }
    std::vector<int> ranked;
    // Positions are collected in ascending order and the sort is stable, which gives the order of
    // ties. Counts 5, 9, 5 at positions 2, 3, 6 come out as 3, 2, 6.
    for (int i = 0; i < ctx->npht; ++i)
        if (count[size_t(i)] > 0)
            ranked.push_back(i);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](int a, int b) { return count[size_t(a)] > count[size_t(b)]; });
    return ranked;
}

// Packs the free photos first, then the held photos seeing the same points, then the observations,
// and writes back only after the solver succeeds. A return of 0 before that point has not stored
// any packed orientation.
int adjust_locally(vexa_t *ctx, sfm_recon_t *rec, int photo_id, const uint8_t *photo_flags)
{
    const int target = sfm_photo_index(ctx, photo_id);
    if (target < 0 || target >= rec->nphoto || !oriented(ctx->pht[target]))
        return 0;

    // Free photos and the points they see.
    PackedBlock pack(ctx);
    std::vector<uint8_t> point_taken(size_t(std::max(ctx->last_wpt, 0)), 0);
    std::vector<wpt_t *> points;
    // The target always takes part, whether flagged or not. If it is flagged too, packing it again
    // in the loop has no effect.
    if (!pack.add_photo(target))
        return 0;
    for (int i = 0; i < ctx->npht && i < rec->nphoto; ++i) {
        if (!photo_flags || !photo_flags[i] || !oriented(ctx->pht[i]))
            continue;
        if (!pack.add_photo(i))
            return 0;
    }
    // Entries are numbered in packing order, so those below this count are the free photos.
    // Packing a held photo before this line would make it free.
    const int nfree = pack.nphoto();
    for (int e = 0; e < nfree; ++e) {
        const pht_t &photo = ctx->pht[pack.photo_position[size_t(e)]];
        for (int v = 0; v < photo.nvis; ++v) {
            wpt_t *p = recon_point(rec, photo.vis[v]);
            // Free photos overlap, so the same point turns up in several visibility lists. The
            // mark keeps it once in the list and its observations from being counted twice.
            if (!p || point_taken[size_t(p->id - 1)])
                continue;
            point_taken[size_t(p->id - 1)] = 1;
            points.push_back(p);
        }
    }
    // The other oriented photos seeing those points are held.
    uint64_t observations = 0;
    for (const wpt_t *p : points) {
        for (int k = 0; k < p->nxpt; ++k) {
            const int index = sfm_photo_index(ctx, p->xpt[k].iphoto);
            if (index < 0 || index >= rec->nphoto || !oriented(ctx->pht[index]))
                continue;
            // For a photo already packed this changes nothing, so a free photo keeps its entry
            // below nfree.
            if (!pack.add_photo(index))
                return 0;
            // Counted before the adjustable test, so this can exceed the number finally packed. It
            // only decides whether a selection is needed.
            ++observations;
        }
    }
    std::vector<uint8_t> fixed(size_t(pack.nphoto()), 0);
    // With 3 free and 5 held photos the flags are 0, 0, 0, 1, 1, 1, 1, 1, in the order of the
    // photo entries.
    std::fill(fixed.begin() + nfree, fixed.end(), uint8_t(1));

    // Too many observations: the selection chooses among these points.
    ba_selection_t sel;
    bool selected = false;
    const uint64_t budget = ba_observation_budget();
    if (observations > budget) {
        std::vector<uint8_t> mask(size_t(std::max(ctx->last_wpt, 0)), 0);
        // The mask limits the selection to the points of the free photos. It is indexed by point
        // id - 1, like the selection's own flags.
        for (const wpt_t *p : points)
            mask[size_t(p->id - 1)] = 1;
        if (!ba_select_observations(ctx, rec, &sel, budget, mask.data(), nullptr))
            return 0;
        selected = true;
    }
    for (wpt_t *p : points) {
        if (selected && !sel.flags[size_t(p->id - 1)])
            continue;
        for (int k = 0; k < p->nxpt; ++k) {
            xpt_t *o = &p->xpt[k];
            const pht_t *photo = vexa_get_pht(ctx, o->iphoto);
            // Only photos packed above may supply observations. No photo is added any more,
            // because the fixed flags already have their final size.
            if (!photo || pack.photo_index[size_t(photo->id - 1)] < 0 || !oriented(*photo))
                continue;
            if (!PackedBlock::adjustable(*p, *o))
                continue;
            pack.add_observation(p, o);
        }
    }
    if (pack.pts.empty())
        return 0;

    // The position step improves the packed orientations in place, so it has to come before the
    // call that starts from them.
    if (ctx->poscfg.usepos && !pack.adjust_on_positions(ctx->sbacfg, 0))
        return 0;
    sba_cfg_t cfg = ctx->sbacfg;
    cfg.iter = 10;
    double rms = 0.0;
    if (!bundle_solvers().adjust_fixed(pack.ncam(), pack.cam_index.data(), pack.cams.data(), pack.nphoto(),
                              pack.photo_index.data(), pack.exts.data(), fixed.data(), pack.nobs(), pack.obs.data(),
                              pack.npoint(), pack.point_index.data(), pack.pts.data(), nullptr, &rms, &cfg, ctx, 0))
        return 0;

    // Only the orientations go back. The packed cameras are dropped, so the calibrations in the
    // context stay as they were.
    pack.write_back_photos();
    // The write-back preserves each photo's old rms, so the target's is set afterwards. The
    // neighbours keep theirs.
    ctx->pht[target].ori.rms = rms;
    // The points are recomputed after the write-back so that they fit the new orientations. Points
    // the selection left out keep their coordinates.
    for (wpt_t *p : points)
        if (!selected || sel.flags[size_t(p->id - 1)])
            sfm_triangulate_point(ctx, p, rec, 0);
    return 1;
}

}  // namespace

int partial_adjust(vexa_t *ctx, sfm_recon_t *rec, int photo_id, const uint8_t *photo_flags)
{
    if (!ctx || !rec)
        return 0;
    try {
        return adjust_locally(ctx, rec, photo_id, photo_flags);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Builds the free set in two rings: first the photos sharing most observations with the target,
// then those sharing most with the first ring. The set is then passed to partial_adjust as its
// flags.
int strip_partadjust_neib_wide(vexa_t *ctx, sfm_recon_t *rec, int photo_id, int near, int wide)
{
    if (!ctx || !rec || near <= 0 || wide <= 0)
        return 0;
    const int target = sfm_photo_index(ctx, photo_id);
    if (target < 0 || target >= rec->nphoto || !oriented(ctx->pht[target]))
        return 0;
    try {
        std::vector<uint8_t> in_set(size_t(ctx->npht), 0);
        in_set[size_t(target)] = 1;
        std::vector<int> taken;
        for (int index : ranked_neighbours(ctx, rec, {target}, in_set)) {
            if (int(taken.size()) >= near)
                break;
            taken.push_back(index);
        }
        // The first ring has to be marked before the second ranking, which skips photos in the set
        // and would otherwise return these again.
        for (int index : taken)
            in_set[size_t(index)] = 1;
        if (int(taken.size()) < wide) {
            // The first ring counts towards wide. With near 2 and wide 4, two direct neighbours
            // leave room for two more; with 12 and 36, a full first ring leaves room for 24.
            const int more = wide - int(taken.size());
            int added = 0;
            // Ranked from the first ring, not from the target, so this reaches photos that share
            // nothing with the target itself. With an empty first ring it finds none.
            for (int index : ranked_neighbours(ctx, rec, taken, in_set)) {
                if (added >= more)
                    break;
                in_set[size_t(index)] = 1;
                ++added;
            }
        }
        robust_initial_gps_alignment(ctx, in_set.data());
        return partial_adjust(ctx, rec, photo_id, in_set.data());
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // namespace varelto::orientation
