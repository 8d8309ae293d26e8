// Pose transfers, the robust POS prior cost and the integer quantile.
#include "orientation/alignment/pose_transfer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace varelto::orientation {

// Expresses the change of a photo's pose as a map for points, applies that map, and supplies the
// cost and quantile measures. The map is built once per pose change and can then be applied to
// many points.
void pose_transfer(const exori_t *old_pose, const exori_t *new_pose, double scale, pose_transfer_t *out)
{
    double Ro[9], Rn[9];
    direction_cos(old_pose->phi, old_pose->omega, old_pose->kapa, Ro);
    direction_cos(new_pose->phi, new_pose->omega, new_pose->kapa, Rn);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Row r of the new rotation times row c of the old one: this is the product with the
            // transpose, which undoes the old rotation first.
            double s = 0.0;
            for (int k = 0; k < 3; ++k)
                s += Rn[r * 3 + k] * Ro[c * 3 + k];
            out->M[r * 3 + c] = scale * s;
        }
    out->c_old[0] = old_pose->xs, out->c_old[1] = old_pose->ys, out->c_old[2] = old_pose->zs;
    out->c_new[0] = new_pose->xs, out->c_new[1] = new_pose->ys, out->c_new[2] = new_pose->zs;
}

void pose_transfer_apply(const pose_transfer_t &t, const double *p, double *out)
{
    // The offset is taken before out is written, so p and out may be the same array.
    const double d[3] = {p[0] - t.c_old[0], p[1] - t.c_old[1], p[2] - t.c_old[2]};
    for (int r = 0; r < 3; ++r)
        out[r] = t.c_new[r] + t.M[r * 3] * d[0] + t.M[r * 3 + 1] * d[1] + t.M[r * 3 + 2] * d[2];
}

double gps_prior_cost(const exori_t *position, const exori_t *pos, double gpsh, double gpsv)
{
    // Both branches give 6.25 with slope 5 at x = 2.5, so cost and gradient have no jump there.
    auto term = [](double x) { return x <= 2.5 ? x * x : 5.0 * x - 6.25; };
    const double h = gpsh > 0.0 ? std::hypot(position->xs - pos->xs, position->ys - pos->ys) / gpsh : 0.0;
    const double v = gpsv > 0.0 ? std::fabs(position->zs - pos->zs) / gpsv : 0.0;
    return term(h) + term(v);
}

double int_quantile(const int *values, int n, double q)
{
    if (!values || n < 1)
        return 0.0;
    std::vector<int> sorted(values, values + n);
    std::sort(sorted.begin(), sorted.end());
    // NaN would pass through clamp and make the index meaningless; any q that is not finite,
    // +infinity included, reads the smallest value.
    const double c = std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 0.0;
    return sorted[size_t(std::floor((n - 1) * c))];
}

}  // namespace varelto::orientation
