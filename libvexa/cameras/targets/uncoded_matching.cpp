// Matching of un-coded targets across an oriented coded-target block. Around
// every well-intersected coded point, triples of photos with a good base
// match their free targets along epipolar lines; each unambiguous triple
// becomes a point of type 2, extended into the other photos of the seed.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "vexa/cameras.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"
#include "vexa/records.h"
#include "target_observation.h"
#include "uncoded_matching.h"

namespace varelto::targets {

// The largest angle lies opposite the longest side, so the sides are sorted and the law of cosines
// is applied to the last one. The divisor 2.094395102 is 2 pi / 3. Sides 3, 4, 5 give cosine 0,
// angle pi / 2 and score 1.5 - 0.75 = 0.75.
double triple_score(const double *a, const double *b, const double *c)
{
    const double ab = std::sqrt(sq(a[0] - b[0]) + sq(a[1] - b[1]) + sq(a[2] - b[2]));
    const double bc = std::sqrt(sq(b[0] - c[0]) + sq(b[1] - c[1]) + sq(b[2] - c[2]));
    const double ca = std::sqrt(sq(c[0] - a[0]) + sq(c[1] - a[1]) + sq(c[2] - a[2]));
    double s[3] = {ab, bc, ca};
    std::sort(s, s + 3);
    const double P = s[0], Q = s[1], L = s[2];
    if (!(P > 0) || !(Q > 0)) return 0;  // coincident centres: no base
    // Rounding on nearly collinear centres can push the quotient just below -1, where acos would
    // return NaN.
    const double cosine = std::clamp((P * P + Q * Q - L * L) / (2 * P * Q), -1.0, 1.0);
    return 1.5 - std::acos(cosine) / 2.094395102;
}

// best_b and best_c are written at each improvement, so they can be set although the result is 0,
// and they keep the caller's values when no pair is within the tolerance. Test the return value
// before using them.
int pick_candidate_pair(const std::vector<double> &distances, int nb, int nc, double tolerance, int &best_b,
                        int &best_c)
{
    // With a single improvement second stays at 1e10, so a lone pair passes the ratio test. Pairs
    // scanned after the best one leave second alone, which makes the outcome depend on the
    // row-by-row scan order.
    double best = 1e10, second = 1e10;
    int improvements = 0;
    for (int b = 0; b < nb; ++b)
        for (int c = 0; c < nc; ++c) {
            const double d = distances[static_cast<size_t>(b) * nc + c];
            if (d < tolerance && d < best) {
                second = best;
                best = d;
                best_b = b;
                best_c = c;
                ++improvements;
            }
        }
    return improvements > 0 && second / best >= 2 ? 1 : 0;
}

namespace {

struct Triple {
    int a, b, c;  // photo ids
    double score;
};

double line_distance(const double *l, double u, double v)
{
    return std::fabs(l[0] * u + l[1] * v + l[2]) / std::sqrt(l[0] * l[0] + l[1] * l[1]);
}

// Multiplies the row-major 3 x 3 matrix F by (u, v, 1). The result is the line l[0] u + l[1] v +
// l[2] = 0 in the other photo, the form line_distance takes.
void epipolar_line(const double *F, double u, double v, double *l)
{
    l[0] = F[0] * u + F[1] * v + F[2];
    l[1] = F[3] * u + F[4] * v + F[5];
    l[2] = F[6] * u + F[7] * v + F[8];
}

// A zero scale counts as not oriented. Null is accepted, so the result of a photo lookup can be
// passed in directly.
bool oriented(const pht_t *p)
{
    return p && p->scale != 0;
}

const cam_param_t *nominal_camera(vexa_t *ctx, const pht_t *p)
{
    const cam_t *cam = vexa_get_cam(ctx, p->icam);
    return cam ? &cam->nominal : nullptr;
}

bool free_target(const tpt_t &t)
{
    return t.code <= 0;
}

// One matching run over the context. The target assignments persist across seeds and triples, so a
// target used for one point is no candidate for a later triple; results therefore depend on the
// order of seeds and on the triples' scores.
class UncodedMatcher {
public:
    // Reads pht[0], so the context must hold at least one photo. The assignment table is sized
    // here from the current target counts, so no photo or target may be added during the run.
    explicit UncodedMatcher(vexa_t *ctx) : ctx_(ctx)
    {
        // One thousandth of the first photo's width, in pixels: 3 for a width of 3000. The same
        // limit serves for residuals, epipolar distances and reprojection.
        tolerance_ = 0.001 * ctx->pht[0].width;
        assigned_.resize(ctx->npht);
        for (int i = 0; i < ctx->npht; ++i)
            assigned_[i].assign(std::max(ctx->pht[i].nt, 0), 0);
    }

    void run()
    {
        // The count is taken before matching starts, so the type 2 points appended by the run do
        // not become seeds themselves.
        const int seeds = ctx_->nwpt;
        for (int s = 0; s < seeds; ++s) {
            const wpt_t &seed = ctx_->wpt[s];
            if (!seed.coord || seed.nxpt < 3) continue;
            // The seed's observations (photo ids and residuals) as they stand.
            std::vector<xpt_t> views(seed.xpt, seed.xpt + seed.nxpt);
            // Works on the copied views because create_point inserts into the point array, which
            // may move and leave the seed reference dangling.
            for (const Triple &t : triples(views))
                match_triple(t, views);
        }
        vexa_update_vis(ctx_);
    }

private:
    // Builds the photo triples of a seed, best score first, from observations whose residuals are
    // within the tolerance. Triples with a repeated or unoriented photo are dropped.
    std::vector<Triple> triples(const std::vector<xpt_t> &views)
    {
        std::vector<int> ok;
        for (size_t i = 0; i < views.size(); ++i)
            if (std::fabs(views[i].u1) <= tolerance_ && std::fabs(views[i].v1) <= tolerance_)
                ok.push_back(static_cast<int>(i));
        std::vector<Triple> list;
        const size_t n = ok.size();
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j)
                for (size_t k = j + 1; k < n; ++k) {
                    const int ia = views[ok[i]].iphoto, ib = views[ok[j]].iphoto, ic = views[ok[k]].iphoto;
                    if (ia == ib || ib == ic || ia == ic) continue;
                    const pht_t *pa = vexa_get_pht(ctx_, ia), *pb = vexa_get_pht(ctx_, ib), *pc = vexa_get_pht(ctx_, ic);
                    if (!oriented(pa) || !oriented(pb) || !oriented(pc)) continue;
                    const double ca[3] = {pa->ori.xs, pa->ori.ys, pa->ori.zs};
                    const double cb[3] = {pb->ori.xs, pb->ori.ys, pb->ori.zs};
                    const double cc[3] = {pc->ori.xs, pc->ori.ys, pc->ori.zs};
                    const double score = triple_score(ca, cb, cc);
                    // A score above 0.4 means a largest angle below 1.1 * 2 pi / 3, about 132
                    // degrees; flatter triangles are rejected. The negated form also rejects NaN.
                    if (!(score > 0.4)) continue;
                    list.push_back({ia, ib, ic, score});
                    // Insertion step that keeps the list in descending order; equal scores stay in
                    // the order found.
                    for (size_t m = list.size() - 1; m > 0 && list[m].score > list[m - 1].score; --m)
                        std::swap(list[m], list[m - 1]);
                    // The limit counts accepted triples in enumeration order, so combinations
                    // after the 32nd are not scored.
                    if (list.size() >= 32) return list;
                }
        return list;
    }

    // Turns a photo record into its index in ctx_->pht, which is what assigned_ uses; photo ids
    // are a different numbering. The pointer must point into that array.
    int position(const pht_t *p) const { return static_cast<int>(p - ctx_->pht); }

    // For a free target in photo A, gathers the free targets of B and C near its epipolar lines,
    // then lets the B-C geometry decide which pair belongs together. An accepted pair becomes a
    // point at once, and extend then looks for it in the seed's remaining photos.
    void match_triple(const Triple &t, const std::vector<xpt_t> &views)
    {
        pht_t *pa = vexa_get_pht(ctx_, t.a), *pb = vexa_get_pht(ctx_, t.b), *pc = vexa_get_pht(ctx_, t.c);
        if (!oriented(pa) || !oriented(pb) || !oriented(pc)) return;
        const cam_param_t *ca = nominal_camera(ctx_, pa), *cb = nominal_camera(ctx_, pb), *cc = nominal_camera(ctx_, pc);
        if (!ca || !cb || !cc) return;
        double Fab[9], Fac[9], Fbc[9];
        ext2fund(ca, cb, &pa->ori, &pb->ori, Fab);
        ext2fund(ca, cc, &pa->ori, &pc->ori, Fac);
        ext2fund(cb, cc, &pb->ori, &pc->ori, Fbc);
        const int ia = position(pa), ib = position(pb), ic = position(pc);
        for (int ta = 0; ta < pa->nt; ++ta) {
            if (assigned_[ia][ta] || !free_target(pa->tpt[ta])) continue;
            double l[3];
            epipolar_line(Fab, pa->tpt[ta].u, pa->tpt[ta].v, l);
            cand_b_.clear();
            for (int k = 0; k < pb->nt; ++k)
                if (!assigned_[ib][k] && free_target(pb->tpt[k]) &&
                    line_distance(l, pb->tpt[k].u, pb->tpt[k].v) < tolerance_)
                    cand_b_.push_back(k);
            epipolar_line(Fac, pa->tpt[ta].u, pa->tpt[ta].v, l);
            cand_c_.clear();
            for (int k = 0; k < pc->nt; ++k)
                if (!assigned_[ic][k] && free_target(pc->tpt[k]) &&
                    line_distance(l, pc->tpt[k].u, pc->tpt[k].v) < tolerance_)
                    cand_c_.push_back(k);
            if (cand_b_.empty() || cand_c_.empty()) continue;
            const int nb = static_cast<int>(cand_b_.size()), nc = static_cast<int>(cand_c_.size());
            // Row b, column c sits at b * nc + c, the layout pick_candidate_pair reads: with nc =
            // 3, pair (1, 2) is element 5.
            distances_.resize(static_cast<size_t>(nb) * nc);
            for (int b = 0; b < nb; ++b) {
                epipolar_line(Fbc, pb->tpt[cand_b_[b]].u, pb->tpt[cand_b_[b]].v, l);
                for (int c = 0; c < nc; ++c)
                    distances_[static_cast<size_t>(b) * nc + c] =
                        line_distance(l, pc->tpt[cand_c_[c]].u, pc->tpt[cand_c_[c]].v);
            }
            int bb = -1, bc = -1;
            if (!pick_candidate_pair(distances_, nb, nc, tolerance_, bb, bc)) continue;
            // The pairs hold array positions, not ids: photo position first, then target index.
            const int id = create_point({{ia, ta}, {ib, cand_b_[bb]}, {ic, cand_c_[bc]}});
            if (id <= 0) continue;
            extend(id, t, views);
            // Photo records stay where they are; the point array may have moved.
            pa = &ctx_->pht[ia];
            pb = &ctx_->pht[ib];
            pc = &ctx_->pht[ic];
        }
    }

    xpt_t observation_of(int photo_pos, int target) const
    {
        return target_observation(ctx_->pht[photo_pos], target);
    }

    // Returns the new point's id, or 0 when the insertion fails. Each target is marked with that
    // id as it is added, which removes it from later candidate searches.
    int create_point(std::initializer_list<std::pair<int, int>> targets)
    {
        wpt_t w;
        std::memset(&w, 0, sizeof w);
        w.type = 2;
        const int id = vexa_insert_wpt(ctx_, &w);
        if (id <= 0) return 0;
        wpt_t *point = vexa_get_wpt(ctx_, id);
        for (const auto &[pos, target] : targets) {
            xpt_t o = observation_of(pos, target);
            vexa_add_xpt2wpt(point, &o);
            assigned_[pos][target] = id;
        }
        // The position must be computed before extend runs, since extend projects the point into
        // other photos.
        vexa_coord(ctx_, point, 0);
        return id;
    }

    // Projects the point into the seed's photos outside the triple and looks for a free target
    // there. An unassigned target is added as an observation; one owned by another point suggests
    // both are the same object, so a merge is attempted.
    void extend(int id, const Triple &t, const std::vector<xpt_t> &views)
    {
        for (const xpt_t &view : views) {
            if (view.iphoto == t.a || view.iphoto == t.b || view.iphoto == t.c) continue;
            pht_t *w = vexa_get_pht(ctx_, view.iphoto);
            if (!oriented(w)) continue;
            const cam_param_t *cam = nominal_camera(ctx_, w);
            if (!cam) continue;
            wpt_t *point = vexa_get_wpt(ctx_, id);
            xpt_t projected;
            std::memset(&projected, 0, sizeof projected);
            projection(cam, &w->ori, point, &projected);
            const int pos = position(w);
            for (int k = 0; k < w->nt; ++k) {
                if (!free_target(w->tpt[k])) continue;
                if (std::hypot(w->tpt[k].u - projected.u, w->tpt[k].v - projected.v) >= tolerance_) continue;
                const int owner = assigned_[pos][k];
                if (owner == 0) {
                    xpt_t o = observation_of(pos, k);
                    vexa_add_xpt2wpt(point, &o);  // refused when the point is seen in this photo
                } else if (owner != id) {
                    merge_points(ctx_, id, owner);
                }
                assigned_[pos][k] = id;
                break;  // only the first target within the tolerance
            }
        }
        // Recomputed once after the loop, so that the added observations contribute to the final
        // position.
        vexa_coord(ctx_, vexa_get_wpt(ctx_, id), 0);
    }

    vexa_t *ctx_;
    double tolerance_ = 0;
    // Indexed by photo position, then target index: 0 for unassigned, otherwise the id of the
    // point holding the target.
    std::vector<std::vector<int>> assigned_;
    // Scratch buffers kept as members so their storage is reused from target to target.
    std::vector<int> cand_b_, cand_c_;
    std::vector<double> distances_;
};

}  // namespace

void merge_points(vexa_t *ctx, int a, int b)
{
    // Refused (nothing changes) when either is missing or both share a photo.
    vexa_merge_wpt(ctx, a, b);
}

}  // namespace varelto::targets

extern "C" {

// Returns how many points were appended. A point emptied by a later merge is still counted, so the
// number can exceed that of points with observations. The checks also protect the matcher's
// constructor, which reads the first photo.
int32_t vexa_uncode_match(vexa_t *ctx)
{
    if (!ctx || ctx->nwpt <= 0 || ctx->npht <= 0 || !ctx->pht) return 0;
    const int start = ctx->nwpt;
    varelto::targets::UncodedMatcher(ctx).run();
    return ctx->nwpt - start;
}

}  // extern "C"
