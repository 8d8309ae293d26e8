// Camera calibration from a flat target board: four coded targets and a grid
// of 21 x 12 uncoded targets 24 mm apart. Finds the grid in every photo that
// shows all four codes, estimates focal length and principal point in closed
// form from the photos' board-to-image transforms, derives the poses, and
// refines everything with the calibration adjustment.

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "board_adjustment.h"
#include "board_grid.h"
#include "cameras/targets/target_observation.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"
#include "vexa/runtime.h"
#include "vexamath.h"

namespace varelto::calibration {
namespace {

// Grows four coded points per photo into a full set of grid observations and solves the camera
// from them. calibrate lays out the board as world and control points, then alternates in each
// usable photo between mapping nodes and refitting the transform. The transforms in H run parallel
// to the photo positions in kept and feed both closed_form_camera and initial_pose, whose values
// start the adjustment. State lives in the vexa_t context, where scale 1 marks a photo as taking
// part; vexa_calib_netadjust depends on that mark and on existing poses, so it belongs after
// vexa_calib.
constexpr int kColMin = -7, kColMax = 13, kRowMin = -4, kRowMax = 7;
constexpr double kSpacing = 24.0;

// Board node (column, row) of codes 1 to 4.
constexpr std::array<std::array<int, 2>, 4> kCodeNode = {{{0, 4}, {6, 4}, {6, 0}, {0, 0}}};

int code_at(int c, int r)
{
    for (int k = 0; k < 4; ++k)
        if (kCodeNode[k][0] == c && kCodeNode[k][1] == r) return k + 1;
    return 0;
}

// Index into ctx->pht, or -1 for an unknown id. The per-photo vectors in calibrate are indexed by
// this position, not by photo id.
int photo_position(vexa_t *ctx, int id)
{
    pht_t *p = vexa_get_pht(ctx, id);
    return p ? static_cast<int>(p - ctx->pht) : -1;
}

// Fits the photo's transform from the board x, y of every world point it
// observes to the observations' centred image points.
bool fit_observed(vexa_t *ctx, const pht_t &photo, double h[9])
{
    std::vector<double> from, to;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        const xpt_t *o = vexa_get_xpt(const_cast<wpt_t *>(&w), photo.id);
        if (!o) continue;
        double x, y;
        centred(photo.width, photo.height, o->u, o->v, x, y);
        from.insert(from.end(), {w.x, w.y});
        to.insert(to.end(), {x, y});
    }
    return affine_init_points(static_cast<int>(from.size() / 2), from.data(), to.data(), h) == 1;
}

}  // namespace

// Returns an index into photo.tpt, not a target id, or -1 when no free uncoded target is close
// enough. Targets past the end of used count as free, so an empty vector excludes none.
int nearest_uncoded_target(const pht_t &photo, const std::vector<char> &used, double x, double y)
{
    // A width of 6099 gives 60; a width below 100 gives 0, and then nothing is found. The
    // comparison with best_d is strict, so a target exactly at the radius is refused.
    const double radius = photo.width / 100;  // integer division of the width
    int best = -1;
    double best_d = radius;
    for (int t = 0; t < photo.nt; ++t) {
        const tpt_t &target = photo.tpt[t];
        if (target.code > 0 || (t < static_cast<int>(used.size()) && used[t])) continue;
        double tx, ty;
        centred(photo.width, photo.height, target.u, target.v, tx, ty);
        const double d = std::hypot(tx - x, ty - y);
        if (d < best_d) {
            best_d = d;
            best = t;
        }
    }
    return best;
}

namespace {

// One round of grid transfer into a photo; the number of observations added.
int transfer_round(vexa_t *ctx, int position, const double h[9])
{
    const pht_t &photo = ctx->pht[position];
    // Targets already serving an observation in this photo are marked first and newly taken ones
    // as they are used, so that two nodes cannot share a target.
    std::vector<char> used(photo.nt, 0);
    for (int i = 0; i < ctx->nwpt; ++i) {
        const xpt_t *o = vexa_get_xpt(&ctx->wpt[i], photo.id);
        if (!o) continue;
        for (int t = 0; t < photo.nt; ++t)
            if (photo.tpt[t].id == o->id && photo.tpt[t].code <= 0) used[t] = 1;
    }
    int added = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        // A node keeps the observation it has. Rounds only add, so the open nodes run out and the
        // caller's loop ends.
        if (vexa_get_xpt(&w, photo.id)) continue;
        double mapped[2];
        if (!affine_trans(h, w.x, w.y, mapped)) continue;
        const int best = nearest_uncoded_target(photo, used, mapped[0], mapped[1]);
        if (best < 0) continue;
        xpt_t obs = targets::target_observation(photo, best);
        if (vexa_add_xpt2wpt(&w, &obs)) {
            used[best] = 1;
            ++added;
        }
    }
    return added;
}

// Removes the board nodes outside the rows and columns that are seen well.
void trim_grid(vexa_t *ctx)
{
    std::unordered_map<int, int> seen;  // world point id -> observation count
    for (int i = 0; i < ctx->nwpt; ++i)
        seen[ctx->wpt[i].id] = ctx->wpt[i].nxpt;
    std::vector<int> row_count(kRowMax - kRowMin + 1, 0), col_count(kColMax - kColMin + 1, 0);
    struct Node { int wid, r, c; };
    std::vector<Node> nodes;
    for (int i = 0; i < ctx->nctrl; ++i) {
        int rr, cc;
        if (std::sscanf(ctx->ctrl[i].name, "%d_%d", &rr, &cc) != 2) continue;
        // Undoes the offset of 10 that calibrate puts into the names: 17_23 is row 7, column 13.
        // The two must change together.
        const Node n{ctx->ctrl[i].wid, rr - 10, cc - 10};
        nodes.push_back(n);
        const auto it = seen.find(n.wid);
        // A node counts from three observations up, and a row or column needs at least three such
        // nodes to set a limit. With two in row 7 and three in row 6, rhi becomes 6.
        if (it == seen.end() || it->second <= 2) continue;
        if (n.r >= kRowMin && n.r <= kRowMax) ++row_count[n.r - kRowMin];
        if (n.c >= kColMin && n.c <= kColMax) ++col_count[n.c - kColMin];
    }
    // The limits are searched from the outside inwards, so a sparse row between two good ones
    // stays. If no row qualifies, the row limits keep the full range and remove nothing; columns
    // work the same way.
    int rlo = kRowMin, rhi = kRowMax, clo = kColMin, chi = kColMax;
    for (int r = kRowMin; r <= kRowMax; ++r)
        if (row_count[r - kRowMin] > 2) { rlo = r; break; }
    for (int r = kRowMax; r >= kRowMin; --r)
        if (row_count[r - kRowMin] > 2) { rhi = r; break; }
    for (int c = kColMin; c <= kColMax; ++c)
        if (col_count[c - kColMin] > 2) { clo = c; break; }
    for (int c = kColMax; c >= kColMin; --c)
        if (col_count[c - kColMin] > 2) { chi = c; break; }
    std::vector<int> removed;
    for (const Node &n : nodes)
        if (n.r < rlo || n.r > rhi || n.c < clo || n.c > chi) {
            vexa_remove_ctrl(ctx, n.wid);
            removed.push_back(n.wid);
        }
    if (!removed.empty()) vexa_remove_wpts(ctx, static_cast<int>(removed.size()), removed.data());
}

// Principal point and focal length from the kept photos' transforms; false
// when the principal point is not determined or no photo gives a positive f².
bool closed_form_camera(const std::vector<std::array<double, 9>> &H, double &x0, double &y0, double &F)
{
    double N[3] = {0, 0, 0}, U[2] = {0, 0};
    for (const auto &h : H) {
        const double h11 = h[0], h12 = h[1], h21 = h[3], h22 = h[4], h31 = h[6], h32 = h[7];
        const double s = h31 * h31 + h32 * h32;
        // Eliminating f² from the two constraints used below leaves one equation per photo, linear
        // in x0 and y0 because the squared terms cancel. A photo taken square to the board has h31
        // = h32 = 0 and adds only zeros, so photos tilted in different directions are needed.
        const double row[2] = {s * (h32 * h11 - h31 * h12), s * (h32 * h21 - h31 * h22)};
        const double c = (h11 * h31 + h12 * h32) * (h11 * h32 - h12 * h31) +
                         (h21 * h32 - h22 * h31) * (h31 * h21 + h32 * h22);
        nrml(row, 2, c, N, U);
    }
    double x[2];
    if (!solve_lsq(N, U, x, 2, 2, nullptr) || !std::isfinite(x[0]) || !std::isfinite(x[1])) return false;
    x0 = x[0];
    y0 = x[1];
    double sum = 0;
    int count = 0;
    for (const auto &h : H) {
        const double h11 = h[0], h12 = h[1], h21 = h[3], h22 = h[4], h31 = h[6], h32 = h[7];
        const double A = h11 - h31 * x0, B = h12 - h32 * x0, C = h21 - h31 * y0, D = h22 - h32 * y0;
        // Two constraints on f²: the board axes are orthogonal and equally
        // long. Each is read where its denominator is the larger one (a photo
        // tilted about one board axis has h31·h32 near 0), the other when
        // that gives no positive value.
        const double orthogonal = -(A * B + C * D) / (h31 * h32);
        const double equal = (A * A + C * C - B * B - D * D) / (h32 * h32 - h31 * h31);
        const bool orthogonal_first = std::fabs(h31 * h32) >= std::fabs(h32 * h32 - h31 * h31);
        double f2 = orthogonal_first ? orthogonal : equal;
        if (!(f2 > 0) || !std::isfinite(f2)) f2 = orthogonal_first ? equal : orthogonal;
        if (f2 > 0 && std::isfinite(f2)) {
            sum += std::sqrt(f2);
            ++count;
        }
    }
    if (count == 0) return false;
    F = sum / count;
    return std::isfinite(F) && F > 0;
}

// The photo's pose from its board-to-image transform (K, R and t).
bool initial_pose(std::array<double, 9> h, double x0, double y0, double F, exori_t &ori)
{
    // The transform is known only up to a factor, sign included. h[8] is the depth of the board
    // origin up to a positive scale, and the camera looks along its negative z axis, so it has to
    // be negative. h is a copy; the caller's transform keeps its sign.
    if (h[8] > 0)
        for (double &v : h)
            v = -v;
    // Inverts the projection x = x0 - F·X/Z, y = y0 - F·Y/Z, leaving the board's x axis, y axis
    // and origin in camera coordinates, still with a common factor.
    const double Kinv[9] = {-1 / F, 0, x0 / F, 0, -1 / F, y0 / F, 0, 0, 1};
    double M[9];
    matrix_mult(Kinv, h.data(), M, 3, 3, 3);
    double r1[3] = {M[0], M[3], M[6]}, r2[3] = {M[1], M[4], M[7]}, t[3] = {M[2], M[5], M[8]};
    // Both axes should have length 1, so their mean length fixes the factor: two lengths of 0.002
    // give s = 500. Two zero columns make s infinite, and the pose is refused before ori is
    // touched.
    const double s = 2 / (vector_norm(r1) + vector_norm(r2));
    if (!std::isfinite(s)) return false;
    vector_scale(r1, s, r1);
    vector_scale(r2, s, r2);
    vector_scale(t, s, t);
    double r3[3];
    vector_cross(r1, r2, r3);
    // The axes go in as rows, so R turns camera coordinates into board coordinates and the camera
    // position is -R·t. Noise leaves r1 and r2 not quite perpendicular; U·Vt is the orthogonal
    // matrix nearest to A.
    double A[9] = {r1[0], r1[1], r1[2], r2[0], r2[1], r2[2], r3[0], r3[1], r3[2]};
    double U[9], Vt[9], R[9];
    if (!svd(A, 3, 3, U, Vt)) return false;
    matrix_mult(U, Vt, R, 3, 3, 3);
    double C[3];
    matrix_product331(R, t, C);
    ori.xs = -C[0];
    ori.ys = -C[1];
    ori.zs = -C[2];
    ori.phi = std::atan2(-R[2], R[8]);
    // Rounding can push R[5] slightly past 1 in size, where asin would give NaN.
    ori.omega = std::asin(std::max(-1.0, std::min(1.0, -R[5])));
    ori.kapa = std::atan2(R[3], R[4]);
    return true;
}

void step_every_tenth(vexa_t *ctx, int accepted)
{
    if (accepted % 10 == 0) vexa_step_prog(ctx, nullptr);
}

void step_each(vexa_t *ctx, int)
{
    vexa_step_prog(ctx, nullptr);
}

int calibrate(vexa_t *ctx, cam_t *camera)
{
    vexa_clear_ctrl(ctx);

    // Coded points: the four codes of the board; anything else goes.
    std::vector<int> drop;
    // Ids are collected first because removal changes the array being walked. Afterwards each
    // remaining code is 1 to 4, which the indexing by w.code - 1 below relies on.
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].code < 1 || ctx->wpt[i].code > 4) drop.push_back(ctx->wpt[i].id);
    if (!drop.empty()) vexa_remove_wpts(ctx, static_cast<int>(drop.size()), drop.data());

    const int npht = ctx->npht;
    std::vector<int> coded_count(npht, 0);
    std::vector<std::array<double, 8>> code_image(npht);
    std::array<int, 4> code_wid = {0, 0, 0, 0};
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        const auto &node = kCodeNode[w.code - 1];
        w.x = kSpacing * node[0];
        w.y = kSpacing * node[1];
        w.z = 0;
        w.coord = 1;
        code_wid[w.code - 1] = w.id;
        for (int j = 0; j < w.nxpt; ++j) {
            const int pos = photo_position(ctx, w.xpt[j].iphoto);
            if (pos < 0) continue;
            ++coded_count[pos];
            const pht_t &p = ctx->pht[pos];
            centred(p.width, p.height, w.xpt[j].u, w.xpt[j].v, code_image[pos][2 * (w.code - 1)],
                    code_image[pos][2 * (w.code - 1) + 1]);
        }
    }

    // Board nodes with their control points.
    for (int r = kRowMin; r <= kRowMax; ++r)
        for (int c = kColMin; c <= kColMax; ++c) {
            const int code = code_at(c, r);
            int wid = code ? code_wid[code - 1] : 0;
            if (!code) {
                wpt_t w;
                std::memset(&w, 0, sizeof w);
                w.x = kSpacing * c;
                w.y = kSpacing * r;
                w.coord = 1;
                wid = vexa_insert_wpt(ctx, &w);
            }
            // A code without a world point leaves wid at 0, and its node gets no control point.
            if (wid <= 0) continue;
            char name[32];
            std::snprintf(name, sizeof name, "%d_%d", r + 10, c + 10);
            vexa_insert_ctrl(ctx, wid, name, 2, kSpacing * c, kSpacing * r, 0);
        }
    vexa_step_prog(ctx, nullptr);

    // Photos showing all four codes, with their board-to-image transforms.
    std::vector<int> kept;
    std::vector<std::array<double, 9>> H;
    double board_codes[8];
    for (int k = 0; k < 4; ++k) {
        board_codes[2 * k] = kSpacing * kCodeNode[k][0];
        board_codes[2 * k + 1] = kSpacing * kCodeNode[k][1];
    }
    for (int i = 0; i < npht; ++i) {
        if (coded_count[i] != 4) continue;
        std::array<double, 9> h;
        if (!affine_init_points(4, board_codes, code_image[i].data(), h.data())) continue;
        kept.push_back(i);
        H.push_back(h);
    }
    vexa_step_prog(ctx, nullptr);
    // At this return the board is already laid out in the context, but the camera has not been
    // written.
    if (kept.size() < 3) return 0;

    // Grid transfer.
    for (size_t k = 0; k < kept.size(); ++k) {
        std::array<double, 9> h = H[k];
        // Each round maps with one fixed transform, then refits it to the enlarged set of
        // observations, which steadies the prediction far from the codes. If a refit fails, H[k]
        // keeps the last transform that succeeded.
        while (transfer_round(ctx, kept[k], h.data()) > 0) {
            vexa_update_vis(ctx);
            if (!fit_observed(ctx, ctx->pht[kept[k]], h.data())) break;
            H[k] = h;
        }
    }
    vexa_update_vis(ctx);

    trim_grid(ctx);
    vexa_update_vis(ctx);
    vexa_step_prog(ctx, nullptr);

    double x0, y0, F;
    if (!closed_form_camera(H, x0, y0, F)) return 0;
    // Copying nominal carries over the fields not set here, such as k4 and the image size.
    // Distortion starts at zero because the closed form assumes a pinhole camera.
    camera->calib = camera->nominal;
    camera->calib.fx = camera->calib.fy = F;
    camera->calib.cx = x0;
    camera->calib.cy = y0;
    camera->calib.p1 = camera->calib.p2 = camera->calib.k1 = camera->calib.k2 = camera->calib.k3 = 0;
    vexa_step_prog(ctx, nullptr);

    for (size_t k = 0; k < kept.size(); ++k) {
        pht_t &p = ctx->pht[kept[k]];
        exori_t ori = p.ori;
        if (initial_pose(H[k], x0, y0, F, ori)) {
            ori.rms = p.ori.rms;
            p.ori = ori;
        }
        // Set even when no pose could be derived and the old one stays; vexa_calib_netadjust
        // selects its photos by this value.
        p.scale = 1;
    }
    vexa_step_prog(ctx, nullptr);

    const double rms = adjust_board(ctx, camera, kept, step_every_tenth);
    vexa_step_prog(ctx, nullptr);
    // Camera, poses and scales have been written by now, so a 0 from here does not mean an
    // unchanged context.
    if (!std::isfinite(rms)) return 0;
    set_photo_results(ctx, kept);
    return 1;
}

}  // namespace
}  // namespace varelto::calibration

extern "C" {

int32_t vexa_calib(vexa_t *ctx)
{
    using namespace varelto::calibration;
    cam_t *camera = calibration_camera(ctx);
    if (!camera) return 0;
    vexa_begin_prog(ctx, 20, "Calibrating camera...");
    const int result = calibrate(ctx, camera);
    vexa_end_prog(ctx);
    return result;
}

// Refines the current camera and poses without laying out the board or searching for targets
// again.
int32_t vexa_calib_netadjust(vexa_t *ctx)
{
    using namespace varelto::calibration;
    cam_t *camera = calibration_camera(ctx);
    if (!camera) return 0;
    vexa_begin_prog(ctx, 100, "Bundle adjustment...");
    std::vector<int> photos;
    for (int i = 0; i < ctx->npht; ++i)
        if (ctx->pht[i].scale != 0) photos.push_back(i);
    // NAN stands for no result, so an empty photo list ends like a failed adjustment: no photo
    // results are written and 0 is returned.
    double rms = NAN;
    if (!photos.empty()) rms = adjust_board(ctx, camera, photos, step_each);
    if (std::isfinite(rms)) set_photo_results(ctx, photos);
    vexa_end_prog(ctx);
    return std::isfinite(rms) ? 1 : 0;
}

}  // extern "C"
