// Plane projective transforms (homographies) fitted to point pairs.
//
// The fit normalises both point sets (centroid to the origin, mean distance
// sqrt(2)), solves the linear equations by singular value decomposition and
// then refines the eight free coefficients by Gauss-Newton on the transfer
// error in the target plane, so that noisy pairs give the maximum-likelihood
// transform for noise in the target points.
#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "vexamath.h"

namespace {

struct Normaliser {
    Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
};

bool normaliser(int n, const double *xy, Normaliser &out)
{
    double cx = 0, cy = 0;
    for (int i = 0; i < n; ++i) {
        cx += xy[2 * i];
        cy += xy[2 * i + 1];
    }
    cx /= n;
    cy /= n;
    double mean = 0;
    for (int i = 0; i < n; ++i)
        mean += std::hypot(xy[2 * i] - cx, xy[2 * i + 1] - cy);
    mean /= n;
    if (!(mean > 0) || !std::isfinite(mean)) return false;
    const double s = std::sqrt(2.0) / mean;
    out.T << s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1;
    return true;
}

// Transfer residuals of all pairs through H (target minus mapped source) and
// their sum of squares; false when a point maps to infinity.
bool transfer_cost(int n, const double *from, const double *to, const Eigen::Matrix3d &H, double &cost)
{
    cost = 0;
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d p = H * Eigen::Vector3d(from[2 * i], from[2 * i + 1], 1.0);
        if (std::fabs(p(2)) < 1e-300) return false;
        const double ex = to[2 * i] - p(0) / p(2);
        const double ey = to[2 * i + 1] - p(1) / p(2);
        cost += ex * ex + ey * ey;
    }
    return std::isfinite(cost);
}

// Gauss-Newton (Levenberg damped) on the transfer error with h33 held.
void refine(int n, const double *from, const double *to, Eigen::Matrix3d &H)
{
    if (std::fabs(H(2, 2)) < 1e-12 * H.norm()) return;  // keep the linear solution
    H /= H(2, 2);
    double cost = 0;
    if (!transfer_cost(n, from, to, H, cost)) return;
    double lambda = 1e-3;
    for (int iter = 0; iter < 20 && cost > 0; ++iter) {
        Eigen::Matrix<double, 8, 8> N = Eigen::Matrix<double, 8, 8>::Zero();
        Eigen::Matrix<double, 8, 1> g = Eigen::Matrix<double, 8, 1>::Zero();
        for (int i = 0; i < n; ++i) {
            const double x = from[2 * i], y = from[2 * i + 1];
            const Eigen::Vector3d p = H * Eigen::Vector3d(x, y, 1.0);
            const double w = p(2);
            const double mx = p(0) / w, my = p(1) / w;
            Eigen::Matrix<double, 8, 1> jx, jy;
            jx << x / w, y / w, 1 / w, 0, 0, 0, -mx * x / w, -mx * y / w;
            jy << 0, 0, 0, x / w, y / w, 1 / w, -my * x / w, -my * y / w;
            N += jx * jx.transpose() + jy * jy.transpose();
            g += jx * (to[2 * i] - mx) + jy * (to[2 * i + 1] - my);
        }
        bool accepted = false;
        for (int trial = 0; trial < 10 && !accepted; ++trial) {
            Eigen::Matrix<double, 8, 8> D = N;
            D.diagonal() *= 1.0 + lambda;
            const Eigen::Matrix<double, 8, 1> d = D.ldlt().solve(g);
            if (!d.allFinite()) break;
            Eigen::Matrix3d Hn = H;
            for (int k = 0; k < 8; ++k)
                Hn(k / 3, k % 3) += d(k);
            double c = 0;
            if (transfer_cost(n, from, to, Hn, c) && c < cost) {
                const double gain = (cost - c) / cost;
                H = Hn;
                cost = c;
                lambda *= 0.1;
                accepted = true;
                if (gain < 1e-14) return;
            } else {
                lambda *= 10;
            }
        }
        if (!accepted) return;
    }
}

}  // namespace

extern "C" {

int affine_init_points(int n, const double *from_xy, const double *to_xy, double h[9])
{
    if (n < 4 || !from_xy || !to_xy || !h) return 0;
    for (int i = 0; i < 2 * n; ++i)
        if (!std::isfinite(from_xy[i]) || !std::isfinite(to_xy[i])) return 0;
    Normaliser nf, nt;
    if (!normaliser(n, from_xy, nf) || !normaliser(n, to_xy, nt)) return 0;

    // Four pairs give eight rows; a zero row makes the ninth singular value.
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(std::max(2 * n, 9), 9);
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d p = nf.T * Eigen::Vector3d(from_xy[2 * i], from_xy[2 * i + 1], 1.0);
        const Eigen::Vector3d q = nt.T * Eigen::Vector3d(to_xy[2 * i], to_xy[2 * i + 1], 1.0);
        A.row(2 * i) << p(0), p(1), 1, 0, 0, 0, -q(0) * p(0), -q(0) * p(1), -q(0);
        A.row(2 * i + 1) << 0, 0, 0, p(0), p(1), 1, -q(1) * p(0), -q(1) * p(1), -q(1);
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
    const Eigen::VectorXd s = svd.singularValues();
    // Four pairs leave exactly one null direction; a second one (collinear or
    // coincident points) means the transform is not determined.
    if (s.size() < 9 || !(s(0) > 0) || s(7) <= 1e-10 * s(0)) return 0;
    const Eigen::VectorXd v = svd.matrixV().col(8);
    Eigen::Matrix3d Hn;
    Hn << v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8);
    Eigen::Matrix3d H = nt.T.inverse() * Hn * nf.T;
    if (!H.allFinite() || std::fabs(H.determinant()) <= 1e-14 * std::pow(H.norm(), 3)) return 0;
    refine(n, from_xy, to_xy, H);
    if (!H.allFinite()) return 0;
    for (int k = 0; k < 9; ++k)
        h[k] = H(k / 3, k % 3);
    return 1;
}

int affine_trans(const double h[9], double x, double y, double out[2])
{
    if (!h || !out) return 0;
    const double w = h[6] * x + h[7] * y + h[8];
    const double scale = std::fabs(h[6] * x) + std::fabs(h[7] * y) + std::fabs(h[8]);
    if (!std::isfinite(w) || std::fabs(w) <= 1e-12 * scale || w == 0) return 0;
    out[0] = (h[0] * x + h[1] * y + h[2]) / w;
    out[1] = (h[3] * x + h[4] * y + h[5]) / w;
    return std::isfinite(out[0]) && std::isfinite(out[1]) ? 1 : 0;
}

}  // extern "C"
