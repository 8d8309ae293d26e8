// Derivative of a rotation's unit quaternion with respect to the elements of
// its matrix, following the four-branch matrix-to-quaternion conversion.
//
// The quaternion is that of M^T (so a caller holding R passes R's elements
// column by column). Each branch has a leading component L (qw, qx, qy or qz)
// computed from the diagonal, L = sqrt(1 + sum_i d_i m_ii) / 2 with signs
// d_i, and three other components N / (4 L), each N a sum or difference of
// two off-diagonal elements. Hence
//   dL/dm_ii = d_i / (8 L),
//   d(N / 4L)/dm_ab = +-1 / (4 L) for the two elements of N,
//   d(N / 4L)/dm_ii = -N d_i / (32 L^3).
// The elements are treated as independent. When the branch's qw is not
// positive the derivative of -q (the representative with qw >= 0) is given.
#include <cmath>

#include "vexa/geometry.h"

namespace {

enum { M00, M01, M02, M10, M11, M12, M20, M21, M22 };

// A component N / (4 L) with N = s1 * m[e1] + s2 * m[e2].
struct Ratio {
    int e1;
    double s1;
    int e2;
    double s2;
};

struct Branch {
    int lead_row;     // row of out for L, or -1 for qw (not written)
    double d[3];      // signs of m00, m11, m22 under L's square root
    Ratio ratio[4];   // qw, qx, qy, qz as ratios (the lead's own entry unused)
};

// Rows of out: 0 qx, 1 qy, 2 qz; quaternion components: 0 w, 1 x, 2 y, 3 z.
constexpr Branch kBranchW{-1, {1, 1, 1}, {{0, 0, 0, 0}, {M12, 1, M21, -1}, {M20, 1, M02, -1}, {M01, 1, M10, -1}}};
constexpr Branch kBranchX{0, {1, -1, -1}, {{M12, 1, M21, -1}, {0, 0, 0, 0}, {M01, 1, M10, 1}, {M02, 1, M20, 1}}};
constexpr Branch kBranchY{1, {-1, 1, -1}, {{M20, 1, M02, -1}, {M01, 1, M10, 1}, {0, 0, 0, 0}, {M12, 1, M21, 1}}};
constexpr Branch kBranchZ{2, {-1, -1, 1}, {{M01, 1, M10, -1}, {M02, 1, M20, 1}, {M12, 1, M21, 1}, {0, 0, 0, 0}}};

void branch_derivative(const Branch &b, double *out, double lead, double m01, double m02, double m10, double m12,
                       double m20, double m21)
{
    double m[9] = {0, m01, m02, m10, 0, m12, m20, m21, 0};
    const double inv = 1.0 / lead;
    const double inv3 = inv * inv * inv;
    const int diag[3] = {M00, M11, M22};
    for (int k = 0; k < 27; ++k) out[k] = 0.0;

    for (int comp = 1; comp <= 3; ++comp) {
        double *row = out + 9 * (comp - 1);
        if (comp - 1 == b.lead_row) {
            for (int i = 0; i < 3; ++i) row[diag[i]] = b.d[i] * 0.125 * inv;
            continue;
        }
        const Ratio &r = b.ratio[comp];
        const double num = r.s1 * m[r.e1] + r.s2 * m[r.e2];
        row[r.e1] += r.s1 * 0.25 * inv;
        row[r.e2] += r.s2 * 0.25 * inv;
        for (int i = 0; i < 3; ++i) row[diag[i]] = -num * b.d[i] * inv3 / 32.0;
    }

    // The representative with non-negative real part.
    if (b.lead_row >= 0) {
        const Ratio &w = b.ratio[0];
        const double qw = (w.s1 * m[w.e1] + w.s2 * m[w.e2]) * 0.25 * inv;
        if (qw <= 0.0)
            for (int k = 0; k < 27; ++k) out[k] = -out[k];
    }
}

}  // namespace

extern "C" {

void compute_dq_dR_w(double *out, double qw, double m01, double m02, double m10, double m12, double m20, double m21)
{
    branch_derivative(kBranchW, out, qw, m01, m02, m10, m12, m20, m21);
}

void compute_dq_dR_x(double *out, double qx, double m01, double m02, double m10, double m12, double m20, double m21)
{
    branch_derivative(kBranchX, out, qx, m01, m02, m10, m12, m20, m21);
}

void compute_dq_dR_y(double *out, double qy, double m01, double m02, double m10, double m12, double m20, double m21)
{
    branch_derivative(kBranchY, out, qy, m01, m02, m10, m12, m20, m21);
}

void compute_dq_dR_z(double *out, double qz, double m01, double m02, double m10, double m12, double m20, double m21)
{
    branch_derivative(kBranchZ, out, qz, m01, m02, m10, m12, m20, m21);
}

void compute_dq_dR(double *out, double m00, double m01, double m02, double m10, double m11, double m12, double m20,
                   double m21, double m22)
{
    const double tr = m00 + m11 + m22;
    if (tr > 0.0)
        compute_dq_dR_w(out, 0.5 * std::sqrt(1.0 + tr), m01, m02, m10, m12, m20, m21);
    else if (m00 > m22 && m00 > m11)
        compute_dq_dR_x(out, 0.5 * std::sqrt(1.0 + m00 - m11 - m22), m01, m02, m10, m12, m20, m21);
    else if (m11 > m22)
        compute_dq_dR_y(out, 0.5 * std::sqrt(1.0 + m11 - m00 - m22), m01, m02, m10, m12, m20, m21);
    else
        compute_dq_dR_z(out, 0.5 * std::sqrt(1.0 + m22 - m00 - m11), m01, m02, m10, m12, m20, m21);
}

}  // extern "C"
