// The steps of the coded-target orientation, for the entries and the tests:
// the relative orientation and check of one pair, the seed choice, the
// resection candidates, adding photos, intersecting points and the block
// adjustment of what is oriented so far.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/orientation.h"
#include "vexa/records.h"

namespace varelto::targets {

// The orientation state of one run.
struct TargetState {
    std::vector<int32_t> photo_ids;   // the listed photos, context order
    std::vector<int32_t> seen;        // per listed photo: computed points it observes
    std::vector<int32_t> list_pos;    // per photo id - 1: position in the list, -1 none
    std::vector<int32_t> point_pos;   // per point id - 1: index in ctx->wpt once entered, -1 before
    int32_t npoint = 0;               // points entered
    int32_t oriented = 0;             // photos added
    void fill(const vexa_t *ctx);
};

// Relative orientation and check of one pair (its photos' calibrated
// cameras); writes xs..kapa, rms, ncheck and disp. Left alone when ncoin is
// 3 or less or a photo or camera is missing.
void pair_orientation(vexa_t *ctx, pair_t &pair);

// The seed among the pairs (pointers into the list): those with ncheck >= 4
// by descending ncheck (stable), the first (count + 2) / 3 of them by
// descending disp (stable); nullptr when none qualifies.
const pair_t *choose_seed(std::vector<const pair_t *> pairs);

// Resection candidates from (photo list position, seen count) entries in list
// order: at most five with counts of 5 or more by descending count (later
// equal counts behind), then the weak tail (below 0.1 of the first) dropped.
std::vector<int32_t> resection_candidates(const std::vector<int32_t> &seen, const std::vector<int32_t> &scale);

// The photo becomes oriented; every point it sees enters and is intersected.
void add_photo(vexa_t *ctx, TargetState &state, pht_t &photo);
// (Re)intersects the point from its oriented photos; the new coord.
int intersect_point(vexa_t *ctx, wpt_t &point, TargetState &state);
// 0 not oriented (scale -1), 1 oriented, 2 oriented and the block adjusted.
int resection(vexa_t *ctx, TargetState &state, pht_t &photo);
// Adjusts the oriented photos and computed points; the adjustment's result.
int block_adjust(vexa_t *ctx, TargetState &state, double *rms, int progress);

// The arrays of one plain adjustment of a context's photos and points, with
// the index maps by id. Photos and cameras are numbered in order of first
// appearance (points in context order, observations in point order).
struct AdjustmentArrays {
    std::vector<int32_t> cam_index, photo_index, point_index;
    std::vector<sba_cam_t> cams;
    std::vector<int32_t> cam_ids;
    std::vector<sba_ext_t> exts;
    std::vector<pht_t *> photos;
    std::vector<wpt_t *> pts;
    std::vector<xpt_t *> obs;
};
// Collects the points that take_point accepts, with their observations on
// the photos that take_photo accepts (their calibrated cameras); false when
// such a photo has no camera.
template <class TakePoint, class TakePhoto>
bool collect_adjustment(vexa_t *ctx, AdjustmentArrays &a, TakePoint take_point, TakePhoto take_photo);
// Runs the plain adjustment on the arrays (no control, no priors, the
// context's scale bars and settings); on success stores the results (sbares,
// the photos' orientations, a cleared external alignment). The result.
int run_adjustment(vexa_t *ctx, AdjustmentArrays &a, int progress, double *rms_out);

template <class TakePoint, class TakePhoto>
bool collect_adjustment(vexa_t *ctx, AdjustmentArrays &a, TakePoint take_point, TakePhoto take_photo)
{
    a.cam_index.assign(size_t(ctx->last_pht > 0 ? ctx->last_pht : 0), -1);
    a.photo_index.assign(a.cam_index.size(), -1);
    a.point_index.assign(size_t(ctx->last_wpt > 0 ? ctx->last_wpt : 0), -1);
    for (int32_t i = 0; i < ctx->nwpt; ++i) {
        wpt_t &p = ctx->wpt[i];
        if (p.id < 1 || p.id > int(a.point_index.size()) || !take_point(p))
            continue;
        a.point_index[size_t(p.id - 1)] = int32_t(a.pts.size());
        a.pts.push_back(&p);
        for (int k = 0; k < p.nxpt; ++k) {
            pht_t *ph = vexa_get_pht(ctx, p.xpt[k].iphoto);
            if (!ph || !take_photo(*ph))
                continue;
            if (a.photo_index[size_t(ph->id - 1)] < 0) {
                cam_t *cam = vexa_get_cam(ctx, ph->icam);
                if (!cam)
                    return false;
                size_t c = 0;
                while (c < a.cam_ids.size() && a.cam_ids[c] != cam->id)
                    ++c;
                if (c == a.cam_ids.size()) {
                    a.cam_ids.push_back(cam->id);
                    a.cams.push_back(cam->calib);
                }
                a.photo_index[size_t(ph->id - 1)] = int32_t(a.exts.size());
                a.cam_index[size_t(ph->id - 1)] = int32_t(c);
                a.exts.push_back(ph->ori);
                a.photos.push_back(ph);
            }
            a.obs.push_back(&p.xpt[k]);
        }
    }
    return true;
}

// The photo rms values from the residuals of the computed points.
void photo_rms(vexa_t *ctx);
// Points (not control or scale-bar points) whose m exceeds three times the
// rms of m over the computed points lose their coordinates.
void reject_weak_points(vexa_t *ctx);

// A resection with fewer inliers than 65 % of its correspondences is weak:
// the block is adjusted at once.
inline bool weak_resection(int correspondences, int inliers) { return 0.65 * correspondences > inliers; }
// The refinement of a resection is accepted below 2 pixels.
inline bool refinement_accepted(double rms) { return rms < 2.0; }

}  // namespace varelto::targets
