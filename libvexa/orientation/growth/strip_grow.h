// Growth of one island: photos added one at a time by resection, best tied
// first, with full or local adjustments scheduled after accepted photos and
// failed photos retried only when something relevant changed.
#pragma once

#include <cstdint>

#include "orientation/reconstruction/sfm_recon.h"

namespace varelto::orientation {

// One entry of the resection queue.
struct sfm_cand_t {
    int id = 0;            // photo id
    int ipt = 0;           // observations of points with coordinates
    int area = 0;          // spread of those observations (candidate_measures)
    int support_cams = 0;  // oriented photos sharing at least one of them
    int second = 0;        // second-largest count shared with one oriented photo
    double geometry = 0.0; // 0.35 .. 1.0

    double score() const { return double(ipt) * double(area) * geometry; }
};

constexpr int kRetrySamples = 32;

// What a failed resection saw: the photo's support, samples of its points and
// its camera; a later attempt is worth it only when one of them changed.
struct sfm_retry_t {
    int failed = 0;
    int ipt = 0;
    int sample_ids[kRetrySamples] = {};
    double sample_xyz[kRetrySamples][3] = {};
    cam_param_t camera{};  // the photo's calibrated camera
};

// Inserts a candidate into a queue sorted by score (descending, equal scores
// in arrival order) of at most capacity entries; returns the new count.
int push_resection_candidate(sfm_cand_t *queue, int capacity, int count, int id, int ipt, int area, int support_cams,
                             int second, double geometry);

// The spread measure (area) of the photo at reconstruction index `index`
// over its observations of reconstructed points, with the number of oriented
// photos sharing them, the second-largest shared count and the geometry
// factor. All 0 for a missing photo or one without size.
double candidate_measures(vexa_t *ctx, const sfm_recon_t *rec, int index, int *support_cams, int *second,
                          double *geometry);

// A new snapshot of photo (id) with the given ipt (failure mark cleared).
void retry_snapshot(vexa_t *ctx, const sfm_recon_t *rec, int photo_id, int ipt, sfm_retry_t *out);

// Why a failed photo deserves another attempt ("new_3d_support",
// "calibration_changed", "support_changed", "geometry_changed"), or null.
const char *retry_reason(const sfm_retry_t &stored, const sfm_retry_t &now);

// Logs the photos left out (at most 80 with ipt above 0) and the summary
// counts, after a "[tag] ndir= npt=" line.
void log_unoriented(vexa_t *ctx, const sfm_recon_t *rec, const char *tag);

// Grows the current island; the buffers hold at least maxnx entries each and
// are handed to the resection. Returns the reconstruction's ndir afterwards.
int strip_grow(vexa_t *ctx, sfm_recon_t *rec, wpt_t *points, xpt_t *observations, uint8_t *flags);

}  // namespace varelto::orientation
