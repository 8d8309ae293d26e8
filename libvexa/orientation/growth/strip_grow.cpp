// Strip growth: the resection queue, the retry records and the scheduling of
// the in-loop adjustments of one island.
#include "orientation/growth/strip_grow.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/log/ori_log.h"
#include "orientation/resection/single_orientation.h"
#include "vexa/cameras.h"

namespace varelto::orientation {

namespace {

constexpr int kQueueCapacity = 5;
// Compared with "less than", so a photo with ten observations is a candidate and one with nine is
// not.
constexpr int kMinCandidateSupport = 10;
constexpr int kMaxListed = 80;

// On points of type 5 an observation counts only with sfm_state 1; on other types it counts
// whatever its state.
bool counts(const wpt_t &w, const xpt_t &x)
{
    return w.type != 5 || x.sfm_state == 1;
}

// The reconstructed point of tie-point id, or null.
const wpt_t *reconstructed(const sfm_recon_t *rec, int point_id)
{
    // The slot is negative when the id has no place in this reconstruction; a point found but
    // without coordinates is refused below in the same way.
    const int slot = sfm_slot(*rec, point_id);
    if (slot < 0)
        return nullptr;
    const wpt_t *w = &rec->pts[slot];
    return w->coord ? w : nullptr;
}

bool cancelled(vexa_t *ctx)
{
    return vexa_prog_cancelled(ctx) != 0;
}

}  // namespace

// Works as an insertion sort on the caller's array, which must already be sorted and hold count
// entries.
int push_resection_candidate(sfm_cand_t *queue, int capacity, int count, int id, int ipt, int area, int support_cams,
                             int second, double geometry)
{
    sfm_cand_t c;
    c.id = id, c.ipt = ipt, c.area = area, c.support_cams = support_cams, c.second = second, c.geometry = geometry;
    const double score = c.score();
    int at = 0;
    // Stops at the first entry with a strictly lower score, so equal scores are passed and the
    // earlier arrival keeps its lead.
    while (at < count && !(queue[at].score() < score))
        ++at;
    if (at >= capacity)
        return count;
    // With room left, the entries after the insertion point move down by one. In a full queue of 5
    // the shift starts at index 4, which overwrites the lowest entry.
    const int last = std::min(count, capacity - 1);
    for (int k = last; k > at; --k)
        queue[k] = queue[k - 1];
    queue[at] = c;
    return std::min(count + 1, capacity);
}

// Makes one pass over the photo's visible points, tallying the oriented photos that share each
// point and collecting where the photo itself sees it. The outputs are zeroed first, so each early
// return leaves them at 0.
double candidate_measures(vexa_t *ctx, const sfm_recon_t *rec, int index, int *support_cams, int *second,
                          double *geometry)
{
    *support_cams = *second = 0;
    *geometry = 0.0;
    if (!ctx || !rec || index < 0 || index >= rec->nphoto)
        return 0.0;
    const pht_t *photo = vexa_get_pht(ctx, rec->ids[size_t(index)]);
    if (!photo || photo->width <= 0 || photo->height <= 0)
        return 0.0;
    const double width = photo->width, height = photo->height;
    // Indexed by the photo's position in ctx, as sfm_photo_index() returns it, not by photo id.
    std::vector<int> tally(size_t(ctx->npht), 0);
    int j = 0, multi = 0;
    unsigned grid = 0;
    double umin = 0, umax = 0, vmin = 0, vmax = 0;
    for (int k = 0; k < photo->nvis; ++k) {
        const wpt_t *w = reconstructed(rec, photo->vis[k]);
        if (!w)
            continue;
        int seen = 0;
        const xpt_t *own = nullptr;
        for (int o = 0; o < w->nxpt; ++o) {
            const xpt_t &x = w->xpt[o];
            // The photo's own ray is never tallied as support; if it sees the point more than
            // once, the first observation gives the position.
            if (x.iphoto == photo->id) {
                if (!own)
                    own = &x;
                continue;
            }
            const int other = sfm_photo_index(ctx, x.iphoto);
            if (other < 0 || ctx->pht[other].scale <= 0 || !counts(*w, x))
                continue;
            ++seen;
            ++tally[size_t(other)];
        }
        // Three or more rays from oriented photos make a multi point, which raises the returned
        // measure.
        if (seen > 2)
            ++multi;
        if (!own)
            continue;
        if (j == 0) {
            umin = umax = own->u, vmin = vmax = own->v;
        } else {
            umin = std::min(umin, own->u), umax = std::max(umax, own->u);
            vmin = std::min(vmin, own->v), vmax = std::max(vmax, own->v);
        }
        // Marks one cell of a 4 x 4 grid as a bit. With width 1000, u = 900 gives 3.6 and so
        // column 3; u = 1000 would give 4, and the clamp keeps that and positions outside the
        // image within the 16 bits.
        const int col = std::clamp(int(std::floor(4.0 * own->u / width)), 0, 3);
        const int row = std::clamp(int(std::floor(4.0 * own->v / height)), 0, 3);
        grid |= 1u << (row * 4 + col);
        ++j;
    }
    // Without an observation of its own there is no box, and j is the divisor below.
    if (j == 0)
        return 0.0;
    const double box = std::clamp((umax - umin) * (vmax - vmin) / (width * height), 0.0, 1.0);
    const int cells = __builtin_popcount(grid);
    // Finds the two largest tallies in one pass; two equal maxima fill both, and second stays 0
    // when a single photo gives support. In the geometry factor, the logarithmic term reaches its
    // full 0.15 at eight supporting photos.
    int first = 0, second_best = 0, support = 0;
    for (int t : tally) {
        if (t <= 0)
            continue;
        ++support;
        if (t > first)
            second_best = first, first = t;
        else if (t > second_best)
            second_best = t;
    }
    *support_cams = support;
    *second = second_best;
    *geometry = 0.35 + 0.5 * std::sqrt(std::min(1.0, double(second_best) / j)) +
                0.15 * std::min(1.0, std::log(support + 1.0) / std::log(9.0));
    // Extent and evenness add up, then multi points scale the sum between half and full. A box of
    // 0.64 with four cells and one multi point among four observations gives (614.4 + 256) * 0.625
    // = 544.
    return (768.0 * std::sqrt(box) + 64.0 * cells) * (0.5 + 0.5 * double(multi) / j);
}

// Records the state that retry_reason() later compares. The ipt is stored even if the photo is not
// found; the camera and samples then keep their defaults.
void retry_snapshot(vexa_t *ctx, const sfm_recon_t *rec, int photo_id, int ipt, sfm_retry_t *out)
{
    *out = sfm_retry_t{};
    out->ipt = ipt;
    const pht_t *photo = vexa_get_pht(ctx, photo_id);
    if (!photo)
        return;
    if (const cam_t *cam = vexa_get_cam(ctx, photo->icam))
        out->camera = cam->calib;
    if (photo->nvis <= 0)
        return;
    for (int k = 0; k < kRetrySamples; ++k) {
        // Spreads the 32 samples evenly over the visible points: 320 points give every tenth one,
        // while fewer than 32 repeat some. The product is formed in 64 bits so that a large nvis
        // cannot overflow it.
        const int at = int(int64_t(k) * photo->nvis / kRetrySamples);
        const wpt_t *w = reconstructed(rec, photo->vis[at]);
        // The sample id stays 0 for a point without coordinates, so a point that gains or loses
        // them later shows up as changed support.
        if (!w)
            continue;
        out->sample_ids[k] = w->id;
        out->sample_xyz[k][0] = w->x, out->sample_xyz[k][1] = w->y, out->sample_xyz[k][2] = w->z;
    }
}

// Runs the tests in a fixed order and returns the first that fires, so a photo with both more
// support and a new calibration reports the support.
const char *retry_reason(const sfm_retry_t &stored, const sfm_retry_t &now)
{
    // Growth must reach the larger of 8 and a tenth: from 50 the limit is 58, from 200 it is 220.
    // Lost support does not count here.
    if (now.ipt >= stored.ipt + std::max(8, stored.ipt / 10))
        return "new_3d_support";
    const cam_param_t &a = stored.camera, &b = now.camera;
    // Focal lengths and principal point may drift by 0.1 and distortion terms by 1e-5 before the
    // calibration counts as changed.
    const auto moved = [](double x, double y, double tol) { return std::fabs(x - y) > tol; };
    if (a.type != b.type || moved(a.fx, b.fx, 0.1) || moved(a.fy, b.fy, 0.1) || moved(a.cx, b.cx, 0.1) ||
        moved(a.cy, b.cy, 0.1) || moved(a.k1, b.k1, 1e-5) || moved(a.k2, b.k2, 1e-5) || moved(a.k3, b.k3, 1e-5) ||
        moved(a.k4, b.k4, 1e-5) || moved(a.p1, b.p1, 1e-5) || moved(a.p2, b.p2, 1e-5))
        return "calibration_changed";
    // Must come before the geometry test: once all ids agree, equal sample positions refer to the
    // same points and their coordinates can be compared.
    for (int k = 0; k < kRetrySamples; ++k)
        if (stored.sample_ids[k] != now.sample_ids[k])
            return "support_changed";
    // The spread is the largest coordinate difference from the first valid sample, which makes the
    // movement test below relative to the extent of the points.
    int first = -1;
    double spread = 0.0, change = 0.0;
    for (int k = 0; k < kRetrySamples; ++k) {
        if (!stored.sample_ids[k])
            continue;
        if (first < 0)
            first = k;
        for (int c = 0; c < 3; ++c) {
            spread = std::max(spread, std::fabs(stored.sample_xyz[k][c] - stored.sample_xyz[first][c]));
            change = std::max(change, std::fabs(stored.sample_xyz[k][c] - now.sample_xyz[k][c]));
        }
    }
    // Samples spread over 300 units must move by more than 0.3 in one coordinate; 0.001 is the
    // lower limit for tight groups. Without a valid sample there is nothing to compare.
    if (first >= 0 && change > std::max(0.001, 0.001 * spread))
        return "geometry_changed";
    return nullptr;
}

void log_unoriented(vexa_t *ctx, const sfm_recon_t *rec, const char *tag)
{
    ori_log("[ORI] [%s] ndir=%d npt=%d\n", tag, rec->ndir, rec->npt);
    int oriented = 0, unoriented = 0, with_3d = 0, listed = 0;
    for (int i = 0; i < rec->nphoto; ++i) {
        const pht_t *p = vexa_get_pht(ctx, rec->ids[size_t(i)]);
        if (!p)
            continue;
        if (p->scale > 0) {
            ++oriented;
            continue;
        }
        ++unoriented;
        const int ipt = rec->ipt[size_t(i)];
        // Such photos count as unoriented but are not listed; with_3d goes on counting after the
        // list is full.
        if (ipt <= 0)
            continue;
        ++with_3d;
        if (listed < kMaxListed) {
            ori_log("[ORI]   unori id=%d ipt=%d nv=%d scale=%d gps=%.3f,%.3f,%.3f\n", p->id, ipt, p->nvis, p->scale,
                    p->pos.xs, p->pos.ys, p->pos.zs);
            ++listed;
        }
    }
    ori_log("[ORI]   oriented=%d unoriented=%d unori_with_3d=%d listed=%d\n", oriented, unoriented, with_3d, listed);
}

namespace {

// The scheduling state of one growth.
class Growth {
public:
    // The retry records are indexed directly by photo id, hence one more than last_pht. Starting
    // last_ at the entry ndir treats the incoming block as already adjusted.
    Growth(vexa_t *ctx, sfm_recon_t *rec, wpt_t *points, xpt_t *observations, uint8_t *flags)
        : ctx_(ctx), rec_(rec), points_(points), observations_(observations), flags_(flags),
          retry_(size_t(std::max(ctx->last_pht, 0)) + 1), start_(ori_log_clock()), entry_ndir_(rec->ndir),
          last_(rec->ndir)
    {
    }

    // Each round builds a queue, tries its photos in order and schedules adjustments. It ends on
    // an empty queue or on cancellation; failed photos drop out of later queues until
    // retry_reason() finds a change, so repeated failures do not keep it going by themselves.
    int run()
    {
        int num_fail = 0;
        while (!cancelled(ctx_)) {
            const int count = build_queue();
            if (count == 0) {
                log_unoriented(ctx_, rec_, "growth_stop");
                break;
            }
            bool rebuild = false;
            for (int q = 0; q < count && !rebuild; ++q) {
                const sfm_cand_t &c = queue_[q];
                const int result = resect(c.id);
                if (result == 0) {
                    ++num_fail;
                    // Has to follow resect(), whose new snapshot clears the mark.
                    retry_[size_t(c.id)].failed = 1;
                } else {
                    num_fail = 0;
                    after_accepted(c.id, result);
                    vexa_update_prog(ctx_, rec_->ndir, nullptr);
                    // A result above 1 abandons the rest of the queue, and the candidates are
                    // measured and ranked again; after a result of 1 the next entry is tried.
                    rebuild = result > 1;
                }
                if (cancelled(ctx_))
                    break;
            }
            if (rebuild)
                continue;
            // num_fail carries over between rounds and is cleared only by an accepted photo. An
            // adjustment here can move points or cameras enough to give failed photos a reason for
            // another attempt, and the gap keeps it from being repeated on an almost unchanged
            // block.
            if (num_fail > 0 && rec_->ndir > 2) {
                if (rec_->ndir - last_ >= budget_gap()) {
                    ori_log("[ORI] netadjust start (num_fail) ndir=%d\n", rec_->ndir);
                    const double t0 = ori_log_clock();
                    const int ret = full_adjust();
                    ori_log("[ORI]   strip_netadjust #%d (num_fail path): ndir=%d ret=%d call_time=%.2fs "
                            "elapsed=%.2fs\n",
                            net_calls_, rec_->ndir, ret, ori_log_clock() - t0, ori_log_clock() - start_);
                } else {
                    ori_log("[ORI]   skip duplicate strip_netadjust (num_fail path): ndir=%d\n", rec_->ndir);
                }
            }
        }
        // Runs before the closing adjustment because it can still add photos, which raises ndir
        // above last_ and makes that adjustment necessary.
        pending_cleanup();
        if (rec_->ndir > 2 && rec_->ndir > last_ && !cancelled(ctx_)) {
            ori_log("[ORI] netadjust start (island end) ndir=%d\n", rec_->ndir);
            const double t0 = ori_log_clock();
            net_adjust();
            ori_log("[ORI]   strip_netadjust #%d (island end): ndir=%d call_time=%.2fs elapsed=%.2fs\n", net_calls_,
                    rec_->ndir, ori_log_clock() - t0, ori_log_clock() - start_);
        }
        ori_log("[ORI] strip_grow: added=%d ndir=%d total=%.2fs | single_orientation calls=%d time=%.2fs | "
                "strip_netadjust calls=%d time=%.2fs | strip_partadjust_neib_wide calls=%d time=%.2fs\n",
                rec_->ndir - entry_ndir_, rec_->ndir, ori_log_clock() - start_, resect_calls_, resect_time_,
                net_calls_, net_time_, part_calls_, part_time_);
        return rec_->ndir;
    }

private:
    // A quarter of the photos at the last full adjustment, rounded up and held between 10 and 100:
    // 4 gives 10, 200 gives 50, 1000 gives 100.
    int budget_gap() const { return std::clamp((last_ + 3) / 4, 10, 100); }

    int build_queue()
    {
        int count = 0;
        for (int i = 0; i < rec_->nphoto; ++i) {
            const pht_t *p = vexa_get_pht(ctx_, rec_->ids[size_t(i)]);
            const int ipt = rec_->ipt[size_t(i)];
            // Pending photos, with a negative scale, compete here like those at 0.
            if (!p || p->scale > 0 || ipt < kMinCandidateSupport)
                continue;
            sfm_retry_t &stored = retry_[size_t(p->id)];
            if (stored.failed) {
                sfm_retry_t now;
                // The stored record is left alone, so small changes add up against the last
                // attempt rather than against the last look.
                retry_snapshot(ctx_, rec_, p->id, ipt, &now);
                const char *reason = retry_reason(stored, now);
                if (!reason)
                    continue;
                ori_log("[ORI] retry id=%d reason=%s support=%d previous=%d\n", p->id, reason, ipt, stored.ipt);
            }
            int support = 0, second = 0;
            double geometry = 0.0;
            const double area = candidate_measures(ctx_, rec_, i, &support, &second, &geometry);
            count = push_resection_candidate(queue_, kQueueCapacity, count, p->id, ipt, int(area), support, second,
                                             geometry);
        }
        // Drops tail entries with less than a tenth of the leader's observations: behind a leader
        // with 500, a tail of 40 goes and one of 60 stays. The queue is sorted by score, not ipt,
        // so trimming stops at the first tail that passes, whatever stands before it.
        while (count > 1 && 0.1 * queue_[0].ipt > queue_[count - 1].ipt)
            --count;
        ori_log("[ORI] nqueue=%d ndir=%d\n", count, rec_->ndir);
        for (int q = 0; q < count; ++q) {
            const sfm_cand_t &c = queue_[q];
            ori_log("[ORI]   cand id=%d ipt=%d area=%d support_cams=%d second=%d geometry=%.3f score=%.0f\n", c.id,
                    c.ipt, c.area, c.support_cams, c.second, c.geometry, c.score());
        }
        return count;
    }

    int resect(int photo_id)
    {
        const int index = sfm_photo_index(ctx_, photo_id);
        // Taken before the attempt, so that the record holds what the resection had to work with
        // and not what it changed.
        retry_snapshot(ctx_, rec_, photo_id, index >= 0 ? rec_->ipt[size_t(index)] : 0, &retry_[size_t(photo_id)]);
        const double t0 = ori_log_clock();
        const int result = single_orientation(ctx_, rec_, photo_id, points_, observations_, flags_);
        resect_time_ += ori_log_clock() - t0;
        ++resect_calls_;
        return result;
    }

    // Chooses between a full adjustment, a local one around the new photo and none. Both counters
    // include the photo just accepted.
    void after_accepted(int photo_id, int result)
    {
        ++since_part_, ++since_full_;
        const int ndir = rec_->ndir;
        const char *reason = nullptr;
        // Up to ten photos each acceptance asks for a full adjustment. Then more than half the
        // block must be new, for instance 16 of 30, and from 202 photos on the limit of 100 new
        // ones is reached first.
        if (ndir <= 10)
            reason = "bootstrap";
        else if (since_full_ > 0.5 * ndir)
            reason = "relative_growth";
        else if (since_full_ > 100)
            reason = "camera_limit";
        // A failed adjustment leaves since_full_ standing, so the reason would return with every
        // photo; the gap spaces the attempts out. After a failure at 4 photos the next comes at
        // 14.
        if (reason && (!last_failed_ || ndir - last_ >= budget_gap())) {
            ori_log("[ORI] netadjust start ndir=%d reason=%s added_since_adjust=%d\n", ndir, reason, since_full_);
            const double t0 = ori_log_clock();
            full_adjust();
            ori_log("[ORI]   strip_netadjust #%d: ndir=%d call_time=%.2fs elapsed=%.2fs\n", net_calls_, rec_->ndir,
                    ori_log_clock() - t0, ori_log_clock() - start_);
            return;
        }
        // Reached only without a full adjustment. Local ones run at once for a result above 1,
        // otherwise with the eleventh photo since the last; since_full_ is not reset, so they do
        // not delay the full one.
        if (result > 1 || since_part_ > 10) {
            const double t0 = ori_log_clock();
            strip_partadjust_neib_wide(ctx_, rec_, photo_id, 12, 36);
            const double took = ori_log_clock() - t0;
            part_time_ += took;
            ++part_calls_;
            ori_log("[ORI]   strip_partadjust_neib_wide #%d: ndir=%d call_time=%.2fs elapsed=%.2fs\n", part_calls_,
                    rec_->ndir, took, ori_log_clock() - start_);
            since_part_ = 0;
        }
    }

    // Only calls, times and counts; callers that need the schedule updated go through
    // full_adjust() or set last_ themselves.
    int net_adjust()
    {
        const double t0 = ori_log_clock();
        const int ok = strip_netadjust(ctx_, rec_, nullptr, 0);
        net_time_ += ori_log_clock() - t0;
        ++net_calls_;
        return ok;
    }

    // A full adjustment with the bookkeeping of the schedule.
    int full_adjust()
    {
        const int ok = net_adjust();
        // Moves on even after a failure, so the budget gap is measured from the last attempt,
        // while the counters restart only after a success.
        last_ = rec_->ndir;
        last_failed_ = !ok;
        if (ok)
            since_part_ = since_full_ = 0;
        return ok;
    }

    // Gives each photo with a negative scale one last resection, without the minimum support the
    // queue asks for.
    void pending_cleanup()
    {
        // The ids are collected first because the resections below can change the scales being
        // tested.
        std::vector<int> pending;
        for (int i = 0; i < rec_->nphoto; ++i)
            if (const pht_t *p = vexa_get_pht(ctx_, rec_->ids[size_t(i)]); p && p->scale < 0)
                pending.push_back(p->id);
        // Adjusts before the retries if photos were added since the last adjustment, so that they
        // start from the updated block.
        if (!pending.empty() && rec_->ndir > last_) {
            ori_log("[ORI] netadjust start (final cleanup) ndir=%d\n", rec_->ndir);
            const double t0 = ori_log_clock();
            net_adjust();
            last_ = rec_->ndir;
            ori_log("[ORI]   strip_netadjust #%d (final cleanup): ndir=%d call_time=%.2fs elapsed=%.2fs\n",
                    net_calls_, rec_->ndir, ori_log_clock() - t0, ori_log_clock() - start_);
        } else {
            ori_log("[ORI]   skip duplicate strip_netadjust (final cleanup): ndir=%d pending=%d\n", rec_->ndir,
                    int(pending.size()));
        }
        for (int id : pending) {
            if (resect(id) > 0) {
                vexa_update_prog(ctx_, rec_->ndir, nullptr);
            } else if (pht_t *p = vexa_get_pht(ctx_, id)) {
                // Ends the pending state: a photo that fails again is left as plainly unoriented.
                p->scale = 0;
            }
        }
    }

    vexa_t *ctx_;
    sfm_recon_t *rec_;
    wpt_t *points_;
    xpt_t *observations_;
    uint8_t *flags_;
    std::vector<sfm_retry_t> retry_;
    sfm_cand_t queue_[kQueueCapacity];
    double start_;
    int entry_ndir_;
    // The ndir after the last scheduled full adjustment, successful or not; the entry value until
    // there is one.
    int last_;
    bool last_failed_ = false;
    // Photos accepted since the last successful full adjustment, and since the last adjustment of
    // either kind, where a failed full one does not count.
    int since_full_ = 0, since_part_ = 0;
    int resect_calls_ = 0, net_calls_ = 0, part_calls_ = 0;
    double resect_time_ = 0.0, net_time_ = 0.0, part_time_ = 0.0;
};

}  // namespace

int strip_grow(vexa_t *ctx, sfm_recon_t *rec, wpt_t *points, xpt_t *observations, uint8_t *flags)
{
    // Must precede the construction of Growth, whose initialisers already read both pointers.
    if (!ctx || !rec)
        return 0;
    return Growth(ctx, rec, points, observations, flags).run();
}

}  // namespace varelto::orientation
