// Robust refinement of the similarity that brings an island of oriented
// photos onto their measured positions.
#include <cmath>
#include <memory>

#include <ceres/ceres.h>

#include "mathlib/vexamath.h"
#include "orientation/alignment/alignment_cost.h"
#include "orientation/rotation_from_angles.h"
#include "vexa.h"

namespace varelto::ceres_sba {

namespace {

bool finite_position(const sba_ext_t &e)
{
    return std::isfinite(e.xs) && std::isfinite(e.ys) && std::isfinite(e.zs);
}

// The fit itself; may throw only what the solver library throws.
int32_t fit(int32_t count, const sba_ext_t *source, const sba_ext_t *target, double sigma_h, double sigma_v,
            double *scale, sba_ext_t *transform)
{
    if (count < 6 || !source || !target || !scale || !transform)
        return 0;
    const double s0 = *scale;
    if (!std::isfinite(s0) || !(s0 > 0.0) || !std::isfinite(sigma_h) || !(sigma_h > 0.0) ||
        !std::isfinite(sigma_v) || !(sigma_v > 0.0))
        return 0;
    for (int32_t i = 0; i < count; ++i)
        if (!finite_position(source[i]) || !finite_position(target[i]))
            return 0;

    double cs[3] = {0, 0, 0}, cd[3] = {0, 0, 0};
    for (int32_t i = 0; i < count; ++i) {
        cs[0] += source[i].xs, cs[1] += source[i].ys, cs[2] += source[i].zs;
        cd[0] += target[i].xs, cd[1] += target[i].ys, cd[2] += target[i].zs;
    }
    for (int k = 0; k < 3; ++k)
        cs[k] /= count, cd[k] /= count;

    // Spread of the sources: refuse one place and (nearly) a line; a plane
    // is enough.
    double S[9] = {0};
    for (int32_t i = 0; i < count; ++i) {
        const double d[3] = {source[i].xs - cs[0], source[i].ys - cs[1], source[i].zs - cs[2]};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                S[3 * r + c] += d[r] * d[c];
    }
    double vectors[9];
    if (!matrix_eigen_symmetric(S, 3, vectors))
        return 0;
    const double l2 = S[4], l3 = S[8];
    if (!(l3 > 1e-12) || l2 < 0.01 * l3)
        return 0;

    // Start: target - cd = s R (source - cs) + t with t = s0 R0 cs + T0 - cd.
    double R0[9];
    rotation_from_angles(transform->phi, transform->omega, transform->kapa, R0);
    double theta[7];
    ceres::RotationMatrixToAngleAxis(ceres::RowMajorAdapter3x3(static_cast<const double *>(R0)), theta);
    const double T0[3] = {transform->xs, transform->ys, transform->zs};
    for (int r = 0; r < 3; ++r)
        theta[3 + r] = s0 * (R0[3 * r] * cs[0] + R0[3 * r + 1] * cs[1] + R0[3 * r + 2] * cs[2]) + T0[r] - cd[r];
    theta[6] = std::log(s0);

    ceres::Problem problem;
    for (int32_t i = 0; i < count; ++i) {
        const double s[3] = {source[i].xs - cs[0], source[i].ys - cs[1], source[i].zs - cs[2]};
        const double d[3] = {target[i].xs - cd[0], target[i].ys - cd[1], target[i].zs - cd[2]};
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<AlignmentCost<0, 2>, 2, 7>(new AlignmentCost<0, 2>(s, d, sigma_h)),
            new ceres::HuberLoss(2.5), theta);
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<AlignmentCost<2, 1>, 1, 7>(new AlignmentCost<2, 1>(s, d, sigma_v)),
            new ceres::HuberLoss(2.5), theta);
    }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = 30;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);

    const double s = std::exp(theta[6]);
    if (!summary.IsSolutionUsable() || !std::isfinite(s) || !(s > 0.0) || !(summary.final_cost <= summary.initial_cost))
        return 0;
    double R[9];
    ceres::AngleAxisToRotationMatrix(static_cast<const double *>(theta), ceres::RowMajorAdapter3x3(R));
    double T[3];
    for (int r = 0; r < 3; ++r) {
        T[r] = theta[3 + r] + cd[r] - s * (R[3 * r] * cs[0] + R[3 * r + 1] * cs[1] + R[3 * r + 2] * cs[2]);
        if (!std::isfinite(T[r]))
            return 0;
    }

    // Angles in the convention of rotation_from_angles; at omega = +-90 deg
    // phi and kapa turn about one axis, and kapa is set to 0.
    const double h = std::sqrt(R[3] * R[3] + R[4] * R[4]);
    const double omega = std::atan2(-R[5], h);
    double phi, kapa;
    if (h > 1e-10) {
        phi = std::atan2(-R[2], R[8]);
        kapa = std::atan2(R[3], R[4]);
    } else {
        phi = std::atan2(R[6], R[0]);
        kapa = 0.0;
    }
    *scale = s;
    transform->xs = T[0], transform->ys = T[1], transform->zs = T[2];
    transform->phi = phi, transform->omega = omega, transform->kapa = kapa;
    return 1;
}

}  // namespace

}  // namespace varelto::ceres_sba

extern "C" int32_t robust_similarity_fit(int32_t count, const sba_ext_t *source, const sba_ext_t *target,
                                         double sigma_horizontal, double sigma_vertical, double *scale,
                                         sba_ext_t *transform)
{
    // A failed allocation (or any other failure of the solver library) is a
    // refusal: the caller keeps its closed-form similarity.
    try {
        return varelto::ceres_sba::fit(count, source, target, sigma_horizontal, sigma_vertical, scale, transform);
    } catch (...) {
        return 0;
    }
}
