// Nadir attitude priors.
#include "orientation/priors/nadir_priors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

#include "orientation/reconstruction/sfm_recon.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

namespace {

// Converts raw POS attitudes to engine angles and settles which of two yaw readings, half a turn
// apart, a near-nadir photo should hold. Oriented photos with an unambiguous attitude serve as
// anchors: each yields the rotation from its solved attitude to its POS attitude, and anchors in
// the same group vote on the ambiguous photos. The correction entry point runs this vote first and
// then puts unoriented photos back to the coupled reading. Only the angles in pos are rewritten;
// raw and ori are just read.
constexpr double kDeg = M_PI / 180.0;

bool finite_angles(const exori_t &e)
{
    return std::isfinite(e.phi) && std::isfinite(e.omega) && std::isfinite(e.kapa);
}

void rotation(const exori_t &e, double *R)
{
    direction_cos(e.phi, e.omega, e.kapa, R);
}

// Disjoint sets of photo indices. A root is its own parent, and two photos belong together when
// find gives the same root.
struct Groups {
    std::vector<int> parent;
    explicit Groups(int n) : parent(size_t(n)) { std::iota(parent.begin(), parent.end(), 0); }
    int find(int i)
    {
        while (parent[size_t(i)] != i) {
            // Skips to the grandparent, which shortens the path for later lookups. At a root's
            // child this is the root itself, so it cannot overshoot.
            parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
            i = parent[size_t(i)];
        }
        return i;
    }
    void join(int a, int b) { parent[size_t(find(a))] = find(b); }
};

// An observation of a tie point that may join its photo to the others.
bool joins(vexa_t *ctx, const wpt_t &w, const xpt_t &o, const pht_t &photo)
{
    if (photo.scale <= 0)
        return false;
    if (w.type != 5)
        return true;
    // For type 5, state 2 is refused and other nonzero states are accepted; only state 0 has to
    // prove itself by reprojection below.
    if (o.sfm_state == 2)
        return false;
    if (o.sfm_state != 0)
        return true;
    const cam_t *cam = vexa_get_cam(ctx, photo.icam);
    if (!cam || !finite_angles(photo.ori))
        return false;
    // 0.2 percent of the longer side: an image 5472 pixels wide allows about 10.9 pixels. A point
    // behind the camera gives infinity and fails.
    const double tol = 0.002 * std::max(photo.width, photo.height);
    return reprojection_error2(&cam->calib, &photo.ori, &w, &o) <= tol * tol;
}

// The elementwise product sum is the trace of the relative rotation, 1 + 2 cos(angle): 3 gives 0
// degrees, -1 gives 180. Clamping keeps rounding from pushing acos outside its domain.
double angle_deg(const double *P, const double *L)
{
    double s = 0.0;
    for (int i = 0; i < 9; ++i)
        s += P[i] * L[i];
    return std::acos(std::clamp((s - 1.0) / 2.0, -1.0, 1.0)) / kDeg;
}

}  // namespace

// Forms the needed rotation matrix elements from the old angles and reads the new ones back from
// them. All sines and cosines are taken before ext is overwritten.
void convert_attitude_order(exori_t *ext)
{
    const double sp = std::sin(ext->phi), cp = std::cos(ext->phi);
    const double so = std::sin(ext->omega), co = std::cos(ext->omega);
    const double sk = std::sin(ext->kapa), ck = std::cos(ext->kapa);
    const double phi = std::atan2(-(sk * so * cp + ck * sp), cp * co);
    const double omega = -std::asin(std::clamp(sk * sp - ck * so * cp, -1.0, 1.0));
    const double kapa = std::atan2(ck * so * sp + sk * cp, ck * co);
    ext->phi = phi, ext->omega = omega, ext->kapa = kapa;
}

void pos_to_exori_angles(const exori_t *raw, const vexa_poscfg_t *cfg, exori_t *ext)
{
    const double a1 = raw->phi, a2 = raw->omega, a3 = raw->kapa;
    const double b = 90.0 - a3 - cfg->camdir;
    double p = a1, k = b;
    // Folds the roll into +-90 degrees and pays for it with half a turn of yaw. With a1 = -170, a3
    // = 25 and camdir = 10, b is 55, p becomes 10 and k 235, which wraps to -125.
    if (a1 > 90.0)
        p = a1 - 180.0, k = b + 180.0;
    else if (a1 < -90.0)
        p = a1 + 180.0, k = b + 180.0;
    // Below 2 degrees of a2 the roll is dropped, but the half turn already added to k stays.
    ext->phi = std::fabs(a2) < 2.0 ? 0.0 : p * kDeg;
    ext->omega = (a2 + cfg->caminc) * kDeg;
    ext->kapa = std::remainder(k, 360.0) * kDeg;
    convert_attitude_order(ext);
}

bool is_ambiguous_nadir_pos(const exori_t *raw)
{
    return std::isfinite(raw->phi) && std::isfinite(raw->omega) && std::isfinite(raw->kapa) &&
           std::fabs(raw->phi) > 90.0 && std::fabs(raw->phi) <= 180.0 && std::fabs(raw->omega) < 2.0;
}

bool same_attitude(const exori_t *a, const exori_t *b)
{
    if (!finite_angles(*a) || !finite_angles(*b))
        return false;
    double Ra[9], Rb[9];
    rotation(*a, Ra);
    rotation(*b, Rb);
    // Matrices are compared because different angle triples can describe one rotation. The negated
    // test also counts NaN as a difference.
    for (int i = 0; i < 9; ++i)
        if (!(std::fabs(Ra[i] - Rb[i]) <= 1e-7))
            return false;
    return true;
}

const char *nadir_reading_name(NadirReading reading)
{
    return reading == NadirReading::coupled_yaw ? "coupled_yaw" : "unshifted_yaw";
}

void nadir_reading(const exori_t *raw, const vexa_poscfg_t *cfg, NadirReading reading, exori_t *ext)
{
    exori_t r = *raw;
    // Moves an ambiguous roll inside +-90 beforehand, so the conversion adds no half turn: -170
    // becomes 10 and the yaw stays at 55 instead of 235.
    if (reading == NadirReading::unshifted_yaw)
        r.phi = r.phi > 0.0 ? r.phi - 180.0 : r.phi + 180.0;
    pos_to_exori_angles(&r, cfg, ext);
}

int resolve_nadir_prior_ambiguity(vexa_t *ctx, int count, const int32_t *ids, uint8_t *decided)
{
    // Four photos are the minimum, since a decision takes three anchors besides the candidate.
    if (!ctx || !ctx->poscfg.usepos || ctx->npht < 4 || ctx->last_pht <= 0 || !std::isfinite(ctx->poscfg.camdir) ||
        !std::isfinite(ctx->poscfg.caminc))
        return 0;
    const int n = ctx->npht;
    bool any = false;
    for (int i = 0; i < n && !any; ++i)
        any = ctx->pht[i].scale > 0 && is_ambiguous_nadir_pos(&ctx->pht[i].raw);
    if (!any)
        return 0;

    // Members and their groups.
    std::vector<uint8_t> member(size_t(n), 0);
    Groups groups(n);
    if (ids) {
        int first = -1;
        for (int k = 0; k < count; ++k) {
            const int i = sfm_photo_index(ctx, ids[k]);
            if (i < 0)
                continue;
            member[size_t(i)] = 1;
            // Everything listed is joined to the first known photo, making one group; unknown ids
            // are skipped and repeats do no harm.
            if (first < 0)
                first = i;
            else
                groups.join(i, first);
        }
    } else {
        std::fill(member.begin(), member.end(), 1);
        for (int p = 0; p < ctx->nwpt; ++p) {
            const wpt_t &w = ctx->wpt[p];
            if (!w.coord)
                continue;
            int first = -1;
            for (int k = 0; k < w.nxpt; ++k) {
                const int i = sfm_photo_index(ctx, w.xpt[k].iphoto);
                if (i < 0 || !joins(ctx, w, w.xpt[k], ctx->pht[i]))
                    continue;
                // Groups grow across points: if one point links photos A and B and another B and
                // C, all three vote together.
                if (first < 0)
                    first = i;
                else
                    groups.join(i, first);
            }
        }
    }

    // Anchors: oriented photos whose unambiguous POS attitude is in place.
    const vexa_poscfg_t &cfg = ctx->poscfg;
    std::vector<int> anchors;
    std::vector<std::array<double, 9>> offsets;
    for (int i = 0; i < n; ++i) {
        const pht_t &p = ctx->pht[i];
        const exori_t &raw = p.raw;
        if (!member[size_t(i)] || p.scale <= 0 || !finite_angles(p.ori) || !finite_angles(raw) ||
            std::fabs(raw.phi) > 90.0 || (raw.phi == 0.0 && raw.omega == 0.0 && raw.kapa == 0.0))
            continue;
        // The anchor counts only if pos still equals what the current mounting settings give for
        // raw.
        exori_t expected = p.pos;
        pos_to_exori_angles(&raw, &cfg, &expected);
        if (!same_attitude(&p.pos, &expected))
            continue;
        double Rp[9], Ra[9];
        rotation(p.pos, Rp);
        rotation(p.ori, Ra);
        // O = Rp * transpose(Ra), so O * Ra = Rp.
        std::array<double, 9> O{};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k)
                    O[size_t(r * 3 + c)] += Rp[r * 3 + k] * Ra[c * 3 + k];
        anchors.push_back(i);
        offsets.push_back(O);
    }

    int changed = 0;
    for (int i = 0; i < n; ++i) {
        pht_t &p = ctx->pht[i];
        if (!member[size_t(i)] || p.scale <= 0 || !is_ambiguous_nadir_pos(&p.raw) || !finite_angles(p.ori))
            continue;
        exori_t reading[2] = {p.pos, p.pos};
        nadir_reading(&p.raw, &cfg, NadirReading::coupled_yaw, &reading[0]);
        nadir_reading(&p.raw, &cfg, NadirReading::unshifted_yaw, &reading[1]);
        // A pos that matches neither reading is left alone and gets no decision.
        if (!same_attitude(&p.pos, &reading[0]) && !same_attitude(&p.pos, &reading[1]))
            continue;
        double Rc[9], L[2][9];
        rotation(p.ori, Rc);
        rotation(reading[0], L[0]);
        rotation(reading[1], L[1]);
        int votes[2] = {0, 0}, N = 0;
        const int group = groups.find(i);
        for (size_t a = 0; a < anchors.size(); ++a) {
            if (groups.find(anchors[a]) != group)
                continue;
            // Counts abstaining anchors too, so they weigh against the three-quarter share.
            ++N;
            // P = O * Rc, the POS attitude this anchor predicts for the candidate.
            double P[9] = {};
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    for (int k = 0; k < 3; ++k)
                        P[r * 3 + c] += offsets[a][size_t(r * 3 + k)] * Rc[k * 3 + c];
            const double coupled = angle_deg(P, L[0]), unshifted = angle_deg(P, L[1]);
            // The readings lie 180 degrees apart, so a clear vote is near one and far from the
            // other. A quarter turn off both gives no vote.
            if (coupled < 45.0 && unshifted > 135.0)
                ++votes[0];
            else if (unshifted < 45.0 && coupled > 135.0)
                ++votes[1];
        }
        int choice = -1;
        // 3 of 4 votes pass, 3 of 5 miss the required 3.75, and 2 of 2 miss the minimum of three.
        if (votes[1] >= 3 && votes[1] >= 0.75 * N)
            choice = 1;
        else if (votes[0] >= 3 && votes[0] >= 0.75 * N)
            choice = 0;
        if (choice < 0)
            continue;
        // Marked even when pos already holds the chosen reading, so the mark means decided, not
        // changed.
        if (decided)
            decided[i] = 1;
        if (same_attitude(&p.pos, &reading[choice]))
            continue;
        // Candidates have a raw roll beyond 90 degrees and so are never anchors; changing one
        // cannot affect later votes.
        p.pos.phi = reading[choice].phi, p.pos.omega = reading[choice].omega, p.pos.kapa = reading[choice].kapa;
        std::fprintf(stderr, "SFM_PRIOR_AMBIGUITY photo=%d interpretation=%s votes=%d anchors=%d\n", p.id,
                     nadir_reading_name(choice ? NadirReading::unshifted_yaw : NadirReading::coupled_yaw),
                     votes[choice], N);
        ++changed;
    }
    return changed;
}

}  // namespace varelto::orientation

using namespace varelto::orientation;

extern "C" {

VEXA_API int32_t vexa_resolve_nadir_priors(vexa_t *ctx, int32_t count, const int32_t *ids)
{
    return resolve_nadir_prior_ambiguity(ctx, count, ids, nullptr);
}

VEXA_API int32_t vexa_correct_nadir_priors(vexa_t *ctx)
{
    if (!ctx || !ctx->poscfg.usepos || !std::isfinite(ctx->poscfg.camdir) || !std::isfinite(ctx->poscfg.caminc))
        return 0;
    std::vector<uint8_t> decided(size_t(std::max(ctx->npht, 0)), 0);
    // May return 0 early, for example with fewer than four photos; decided then stays zero and the
    // loop below still runs.
    int n = resolve_nadir_prior_ambiguity(ctx, 0, nullptr, decided.data());
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        if (decided[size_t(i)] || p.scale > 0 || !is_ambiguous_nadir_pos(&p.raw) || !finite_angles(p.pos))
            continue;
        exori_t unshifted = p.pos, coupled = p.pos;
        nadir_reading(&p.raw, &ctx->poscfg, NadirReading::unshifted_yaw, &unshifted);
        // Only a pos that holds the unshifted reading is reset, so other values survive and a
        // second run changes nothing here.
        if (!same_attitude(&p.pos, &unshifted))
            continue;
        nadir_reading(&p.raw, &ctx->poscfg, NadirReading::coupled_yaw, &coupled);
        p.pos.phi = coupled.phi, p.pos.omega = coupled.omega, p.pos.kapa = coupled.kapa;
        ++n;
    }
    return n;
}

}  // extern "C"
