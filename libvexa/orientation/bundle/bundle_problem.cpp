// Problem assembly of the solver-based bundle adjustment: which observations
// and priors become residual blocks, with which weights, losses, held entries
// and bounds. All of the solver's cost templates are instantiated here.
#include "bundle_problem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <ceres/ceres.h>

#include "geometry/camera_frames.h"
#include "bundle_costs.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::ceres_sba {

namespace {

// Turns the bundle inputs into a solver problem. Poses and points are first copied into the store,
// relative to a common origin; each usable observation then becomes a residual block, and control
// points, position and attitude priors and scale bars follow. The calibrating variant also makes
// the intrinsics parameters, and sets held entries and bounds last, since these need blocks the
// problem already knows. The problem refers to parameters by their address in the store, so the
// store's arrays must not be resized or moved while the problem is in use.
constexpr double kDegree = 0.017453292519943295;

// Only the presence of the variable counts: an empty value switches the diagnostics on too.
bool diagnostics_set() { return std::getenv("VARELTO_BA_DIAGNOSTICS") != nullptr; }

// An index map lookup by a 1-based id; -1 when the id or the map is missing.
int lookup(const int32_t *map, int id)
{
    // Id 1 reads map[0]. The map must reach as far as the largest id used, since only the lower
    // end is checked here; callers check the index that comes back against their own counts.
    return (map && id >= 1) ? map[id - 1] : -1;
}

// Shifts everything by the mean of the finite camera positions, so that large map coordinates do
// not eat up digits: positions 500000 and 500010 are stored as -5 and 5. Whatever is later
// compared with a stored position must have store.origin subtracted too.
void fill_store(const BundleInputs &in, BundleParameters &store)
{
    std::array<double, 3> sum{};
    int32_t finite = 0;
    for (int32_t i = 0; i < in.nphoto; ++i) {
        const sba_ext_t &e = in.exts[i];
        // One non-finite position would spoil the mean for all photos. The photo still gets its
        // slot below, where its non-finite pose makes the observation test refuse it.
        if (!std::isfinite(e.xs) || !std::isfinite(e.ys) || !std::isfinite(e.zs))
            continue;
        sum[0] += e.xs, sum[1] += e.ys, sum[2] += e.zs;
        ++finite;
    }
    const std::array<double, 3> o =
        finite > 0 ? std::array<double, 3>{sum[0] / finite, sum[1] / finite, sum[2] / finite} : std::array<double, 3>{};
    store.origin = o;
    // A negative count gives an empty array. The arrays get their final size here, before any
    // block takes a pointer into them.
    store.poses.assign(size_t(std::max(in.nphoto, 0)), {});
    for (int32_t i = 0; i < in.nphoto; ++i) {
        const sba_ext_t &e = in.exts[i];
        store.poses[i] = {e.phi, e.omega, e.kapa, e.xs - o[0], e.ys - o[1], e.zs - o[2]};
    }
    store.points.assign(size_t(std::max(in.npoint, 0)), {});
    for (int32_t i = 0; i < in.npoint; ++i) {
        // A missing point keeps its slot as NaN, so indices stay aligned with the input and its
        // observations are refused as non-finite.
        const wpt_t *p = in.pts[i];
        if (p)
            store.points[i] = {p->x - o[0], p->y - o[1], p->z - o[2]};
        else
            store.points[i] = {NAN, NAN, NAN};
    }
}

// One Huber loss shared by every reprojection block. The problem owns it once
// a block has taken it; until then (and when none does) this holder does.
class SharedLoss {
public:
    explicit SharedLoss(double scale)
    {
        // A scale of zero or less leaves the pointer null, which the solver takes as plain least
        // squares.
        if (scale > 0.0)
            owned_ = std::make_unique<ceres::HuberLoss>(scale);
        // The bare pointer is kept beside the owner because get() must go on answering after the
        // ownership has been given away.
        loss_ = owned_.get();
    }
    ceres::LossFunction *get() const { return loss_; }
    // Called after every block. The first call gives up ownership; later ones release an empty
    // holder and do nothing.
    void handed_over() { owned_.release(); }

private:
    std::unique_ptr<ceres::LossFunction> owned_;
    ceres::LossFunction *loss_ = nullptr;
};

// Visits the observations in order, counting and filtering them; calls
// add(obs, photo, point, camera) for every accepted one.
template <typename Add>
void observation_loop(const BundleInputs &in, BundleParameters &store, Add add)
{
    for (int32_t i = 0; i < in.nobs; ++i) {
        // Counted before any check, so null entries and unknown ids are included. Those are
        // skipped without a rejection count, and accepted plus rejected can be less than this
        // total.
        ++store.observations;
        const xpt_t *o = in.obs ? in.obs[i] : nullptr;
        if (!o)
            continue;
        const int pi = lookup(in.point_index, o->iw);
        const int ph = lookup(in.photo_index, o->iphoto);
        // The camera is found through the photo's id; an observation carries no camera id of its
        // own.
        const int ci = lookup(in.cam_index, o->iphoto);
        if (pi < 0 || pi >= in.npoint || ph < 0 || ph >= in.nphoto || ci < 0 || ci >= in.ncam)
            continue;
        bool nonfinite = false;
        // Tested on the starting values, before the solve. The costs return false for a point that
        // is not in front of the camera, and a solver that cannot evaluate its starting point
        // gives up, so such observations have to stay out.
        if (!ceres_sba_accept_observation(store.poses[ph].data(), store.points[pi].data(), nonfinite)) {
            ++(nonfinite ? store.rejected_nonfinite : store.rejected_depth);
            continue;
        }
        add(*o, ph, pi, ci);
        ++store.accepted;
    }
}

// A prior's robust loss: Huber at 2.5 standard deviations. The prior keeps
// the weight of its standard deviation however many observations the photo
// has: scaled up with them, noisy positions would bend the block.
ceres::LossFunction *prior_loss()
{
    // Each call makes a new loss, which the problem then owns. The residuals are in standard
    // deviations, so a prior 10 sigmas off costs 2 * 2.5 * 10 - 6.25 = 43.75 where plain squares
    // would give 100.
    return new ceres::HuberLoss(2.5);
}

}  // namespace

// Applies the same depth limit as the costs. On a false return, nonfinite tells the two reasons
// apart; it is set first so that each early return reports a non-finite value, and cleared just
// before the depth test.
bool ceres_sba_accept_observation(const double *camera, const double *point, bool &nonfinite)
{
    nonfinite = true;
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(camera[k]))
            return false;
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(point[k]))
            return false;
    double X, Y, Z;
    point_in_camera(camera, point, X, Y, Z);
    // Finite inputs can still overflow in the subtraction or the rotation, so the result is
    // checked as well.
    if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(Z))
        return false;
    nonfinite = false;
    return Z < kFrontDepth;
}

// The variant with fixed intrinsics: only poses and points are parameters. Expects a problem
// without earlier blocks on this store, since filling the store replaces its arrays.
void ceres_sba_build_problem(const BundleInputs &in, double huber_scale, ceres::Problem &problem,
                             BundleParameters &store)
{
    fill_store(in, store);
    SharedLoss loss(huber_scale);
    observation_loop(in, store, [&](const xpt_t &o, int ph, int pi, int ci) {
        const cam_param_t &cam = in.cams[ci];
        // The distortion comes out of the observation once, here, so the
        // solve evaluates no lens model.
        xpt_t plane = o;
        inner_orientation(&cam, &o, &plane, 2);
        const geometry::Focal f = geometry::focal_of(cam);
        problem.AddResidualBlock(autodiff<ReprojectionCost, 2, 6, 3>(new ReprojectionCost(plane.u, plane.v, f.fx, f.fy)),
                                 loss.get(), store.poses[ph].data(), store.points[pi].data());
        loss.handed_over();
    });
    ceres_sba_add_priors(in.nobs, in, problem, store);
}

// Adds whichever constraints the configuration gives a positive standard deviation. It reads
// store.origin and points into the store's poses and points, so the store must be filled first. A
// null configuration adds nothing.
void ceres_sba_add_priors(int32_t nobs, const BundleInputs &in, ceres::Problem &problem, BundleParameters &store)
{
    const double n = nobs;
    const sba_cfg_t *cfg = in.cfg;
    if (in.nctrl > 0 && in.ctrls && cfg && cfg->ctrl > 0.0) {
        // Control weights grow with the number of observations per control point, so that many
        // image residuals do not drown a few surveyed points. With a deviation of 0.01, 2000
        // observations and 4 points, w is 10000 * 500 = 5000000. The cost squares its residual,
        // hence the square roots below.
        double w = 1.0 / (cfg->ctrl * cfg->ctrl);
        if (nobs >= 1)
            w *= n / in.nctrl;
        for (int32_t i = 0; i < in.nctrl; ++i) {
            const ctrl_t &c = in.ctrls[i];
            const int pi = lookup(in.point_index, c.wid);
            if (pi < 0 || pi >= in.npoint)
                continue;
            // Type 0 constrains x and y, type 1 the height, type 2 all three. Any other type gets
            // two zero weights and no block.
            const double wh = (c.type == 0 || c.type == 2) ? w : 0.0;
            const double wv = (c.type == 1 || c.type == 2) ? w : 0.0;
            if (wh > 0.0 || wv > 0.0)
                problem.AddResidualBlock(autodiff<ControlPointCost, 3, 3>(new ControlPointCost(
                                             c.x - store.origin[0], c.y - store.origin[1], c.z - store.origin[2],
                                             std::sqrt(wh), std::sqrt(wh), std::sqrt(wv))),
                                         nullptr, store.points[pi].data());
        }
    }
    if (in.npos > 0 && in.pos && cfg) {
        // The configuration holds degrees, the attitude residual is in radians: 1 degree becomes
        // about 0.01745.
        const double imu = cfg->imu * kDegree;
        const bool attitude = cfg->imu > 0.0, horizontal = cfg->gpsh > 0.0, vertical = cfg->gpsv > 0.0;
        if (attitude || horizontal || vertical) {
            // Entry m belongs to photo m directly, without an id lookup, so the shorter of the two
            // lists sets the end.
            const int32_t m_end = std::min(in.npos, in.nphoto);
            for (int32_t m = 0; m < m_end; ++m) {
                const sba_ext_t &p = in.pos[m];
                if (!is_valid_pos(&p))
                    continue;
                double *camera = store.poses[m].data();
                if (horizontal)
                    problem.AddResidualBlock(
                        autodiff<PositionPriorCost<0, 2>, 2, 6>(new PositionPriorCost<0, 2>(
                            p.xs - store.origin[0], p.ys - store.origin[1], cfg->gpsh)),
                        prior_loss(), camera);
                if (vertical)
                    problem.AddResidualBlock(
                        autodiff<PositionPriorCost<2, 1>, 1, 6>(
                            new PositionPriorCost<2, 1>(p.zs - store.origin[2], cfg->gpsv)),
                        prior_loss(), camera);
                if (attitude) {
                    double R[9];
                    // Comparing rotations and not angles avoids a jump at a full turn: kapa of 359
                    // and 1 degrees differ by 2 degrees, not 358. The origin plays no part, as a
                    // shift leaves attitudes unchanged.
                    rotation_from_angles(p.phi, p.omega, p.kapa, R);
                    problem.AddResidualBlock(autodiff<RotationPriorCost, 3, 6>(new RotationPriorCost(R, imu)),
                                             prior_loss(), camera);
                }
            }
        }
    }
    if (in.nscale > 0 && in.scales && cfg && cfg->scalestd > 0.0) {
        double w = 1.0 / (cfg->scalestd * cfg->scalestd);
        if (nobs >= 1)
            w *= n / in.nscale;
        for (int32_t i = 0; i < in.nscale; ++i) {
            const scale_t &s = in.scales[i];
            const int a = lookup(in.point_index, s.left), b = lookup(in.point_index, s.right);
            // The solver does not accept the same parameter block twice in one residual, so a bar
            // whose ends are one point is left out.
            if (a < 0 || a >= in.npoint || b < 0 || b >= in.npoint || a == b)
                continue;
            const auto &pa = store.points[a], &pb = store.points[b];
            const double d = std::sqrt((pa[0] - pb[0]) * (pa[0] - pb[0]) + (pa[1] - pb[1]) * (pa[1] - pb[1]) +
                                       (pa[2] - pb[2]) * (pa[2] - pb[2]));
            // The distance has no finite derivative where the ends coincide. Written as a
            // negation, the test also refuses ends that are NaN, as missing points are.
            if (!(d > 1e-12))
                continue;
            problem.AddResidualBlock(autodiff<ScaleBarCost, 1, 3, 3>(new ScaleBarCost(s.length, std::sqrt(w))),
                                     nullptr, store.points[a].data(), store.points[b].data());
        }
    }
}

// The variant that also adjusts the intrinsics. Observations go in raw, since the lens terms
// change during the solve, and all photos of one camera share its intrinsic block. nominal_cams
// may be null; otherwise it needs an entry for each camera.
void ceres_sba_build_calib_problem(const BundleInputs &in, const sba_cam_t *nominal_cams, bool samefocal,
                                   double huber_scale, ceres::Problem &problem, BundleParameters &store)
{
    fill_store(in, store);
    const sba_cfg_t *cfg = in.cfg;
    const int32_t ncam = std::max(in.ncam, 0);
    store.intrinsics.assign(size_t(ncam), {});
    for (int32_t c = 0; c < ncam; ++c) {
        const sba_cam_t &k = in.cams[c];
        store.intrinsics[c] = {k.cx, k.cy, k.fx, k.fy, k.k1, k.k2, k.k3, k.k4, k.p1, k.p2};
        // Both focal lengths start from their mean, so 3500 and 3490 both become 3495 and the
        // equal-focal prior below starts at zero. Nothing is changed when neither is to be
        // adjusted.
        if (samefocal && cfg && (cfg->fx || cfg->fy))
            store.intrinsics[c][2] = store.intrinsics[c][3] = (k.fx + k.fy) / 2.0;
    }
    std::vector<int> per_camera(size_t(ncam), 0);
    SharedLoss loss(huber_scale);
    observation_loop(in, store, [&](const xpt_t &o, int ph, int pi, int ci) {
        const sba_cam_t &cam = in.cams[ci];
        const double x = o.u - cam.width / 2.0, y = cam.height / 2.0 - o.v;
        ceres::CostFunction *cost =
            cam.type == 1 ? autodiff<FisheyeSelfCalibCost, 2, 6, 3, 10>(new FisheyeSelfCalibCost(x, y))
                          : autodiff<PinholeSelfCalibCost, 2, 6, 3, 10>(new PinholeSelfCalibCost(x, y));
        problem.AddResidualBlock(cost, loss.get(), store.poses[ph].data(), store.points[pi].data(),
                                 store.intrinsics[ci].data());
        loss.handed_over();
        ++per_camera[ci];
    });
    ceres_sba_add_priors(in.nobs, in, problem, store);

    const bool diagnostics = diagnostics_set();
    for (int32_t c = 0; c < ncam; ++c) {
        double *block = store.intrinsics[c].data();
        // A camera without accepted observations never entered the problem, and the solver aborts
        // when asked to change a block it does not know.
        if (!problem.HasParameterBlock(block))
            continue;
        const sba_cam_t &cam = in.cams[c];
        const sba_cam_t &nominal = nominal_cams ? nominal_cams[c] : cam;
        const int k = per_camera[c];
        if (cfg && (cfg->cx || cfg->cy) && k > 0) {
            // The expected centre falls back to the current camera one value at a time, so a
            // partly filled nominal camera still serves.
            const double centre_x = std::isfinite(nominal.cx) ? nominal.cx : cam.cx;
            const double centre_y = std::isfinite(nominal.cy) ? nominal.cy : cam.cy;
            const double width = nominal.width >= 1 ? nominal.width : cam.width;
            const double height = nominal.height >= 1 ? nominal.height : cam.height;
            // One percent of the image size, but at least 5 pixels: 40 for a width of 4000, 5 for
            // a width of 400. A coordinate that is not adjusted gets 0, which makes its prior
            // inactive.
            const double sx = cfg->cx ? std::max(0.01 * width, 5.0) : 0.0;
            const double sy = cfg->cy ? std::max(0.01 * height, 5.0) : 0.0;
            double prior[10], sigma[10] = {sx, sy};
            prior[0] = centre_x;
            prior[1] = centre_y;
            // The cost copies all ten values, so the rest must be set, but their sigmas are zero
            // and they have no effect.
            for (int e = 2; e < 10; ++e)
                prior[e] = block[e];
            problem.AddResidualBlock(autodiff<IntrinsicPriorCost, 10, 10>(new IntrinsicPriorCost(prior, sigma)),
                                     nullptr, block);
            if (diagnostics) {
                std::fprintf(stderr,
                             "SFM_BA_PRINCIPAL_PRIOR calibration=%d observations=%zu cx_center=%.9g "
                             "cy_center=%.9g cx_sigma=%.9g cy_sigma=%.9g\n",
                             int(c), size_t(k), centre_x, centre_y, sx, sy);
                std::fflush(stderr);
            }
        }
        if (samefocal && std::fabs(cam.fx) > 1e-12 && std::fabs(cam.fy) > 1e-12) {
            // Scaled so that a difference of one millionth of the focal length counts as one unit:
            // at 4000 pixels the weight is 250 and a difference of 0.004 gives a residual of 1.
            // The two stay separate parameters, tied very stiffly.
            const double weight = 1.0 / (0.5 * (std::fabs(cam.fx) + std::fabs(cam.fy)) * 1e-6);
            problem.AddResidualBlock(autodiff<FocalAspectPriorCost, 1, 10>(new FocalAspectPriorCost(weight)),
                                     nullptr, block);
        }
    }

    for (int32_t c = 0; c < ncam; ++c) {
        double *block = store.intrinsics[c].data();
        if (!problem.HasParameterBlock(block))
            continue;
        const sba_cam_t &cam = in.cams[c];
        const int32_t switches[10] = {cfg ? cfg->cx : 0, cfg ? cfg->cy : 0, cfg ? cfg->fx : 0, cfg ? cfg->fy : 0,
                                      cfg ? cfg->k1 : 0, cfg ? cfg->k2 : 0, cfg ? cfg->k3 : 0, cfg ? cfg->k4 : 0,
                                      cfg ? cfg->p1 : 0, cfg ? cfg->p2 : 0};
        bool free_entry[10];
        std::vector<int> held;
        for (int e = 0; e < 10; ++e) {
            // The fisheye model does not read p1 and p2. Left free, they would have no influence
            // on its residuals and nothing in the observations would determine them, so they are
            // held whatever the switches say.
            free_entry[e] = switches[e] != 0 && !(cam.type == 1 && e >= 8);
            if (!free_entry[e])
                held.push_back(e);
        }
        // With nothing left to adjust, the whole block is fixed and needs neither a manifold nor
        // bounds.
        if (held.size() == 10) {
            problem.SetParameterBlockConstant(block);
            continue;
        }
        // Held entries keep their starting values while the others move: with only fx and fy free,
        // eight are held and the solver steps in two dimensions. The problem owns the manifold.
        if (!held.empty())
            problem.SetManifold(block, new ceres::SubsetManifold(10, held));
        if (!cfg)
            continue;
        const double m = std::max(cam.width, cam.height);
        if (m > 0) {
            // Keeps a free focal length between a tenth and ten times the longer image side, 400
            // to 40000 for 4000 pixels. Held entries get no bounds, so a fixed value outside the
            // range stays acceptable.
            for (int e = 2; e <= 3; ++e)
                if (free_entry[e]) {
                    problem.SetParameterLowerBound(block, e, 0.1 * m);
                    problem.SetParameterUpperBound(block, e, 10.0 * m);
                }
            if ((free_entry[2] || free_entry[3]) && diagnostics) {
                std::fprintf(stderr,
                             "SFM_BA_FOCAL_BOUNDS calibration=%d max_image_dim=%.9g lower=%.9g upper=%.9g "
                             "refine_fx=%d refine_fy=%d\n",
                             int(c), m, 0.1 * m, 10.0 * m, int(free_entry[2]), int(free_entry[3]));
                std::fflush(stderr);
            }
        }
        // Only k1 and k2 are bounded; the higher distortion terms and p1, p2 remain unlimited when
        // free.
        for (int e = 4; e <= 5; ++e)
            if (free_entry[e]) {
                problem.SetParameterLowerBound(block, e, -1.0);
                problem.SetParameterUpperBound(block, e, 1.0);
            }
    }
}

}  // namespace varelto::ceres_sba
