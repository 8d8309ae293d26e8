// Moving-least-squares surface around one point of a cloud: a plane through
// the neighbours (smallest eigenvector of their covariance), a Gaussian-
// weighted polynomial height field over that plane, and the projections onto
// plane and surface with the surface normal there.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vexa/densestore.h"
#include "vexamath.h"

namespace {

// Counts the monomials u^k v^j with k + j <= order: order 2 gives 3 * 4 / 2 = 6, order 3 gives 10.
int coefficient_count(int order)
{
    return (order + 1) * (order + 2) / 2;
}

// Guards each use of coef. A fit that fell back to the plane has order 1, and one that stopped
// early has a null coef and ncoef 0, so either is refused here.
bool polynomial_usable(const mls_result_t *r)
{
    return r->order > 1 && r->ncoef >= coefficient_count(r->order) && r->coef && std::isfinite(r->coef[0]);
}

bool finite3(const double *a)
{
    return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
}

// out = mean + u * u_axis + v * v_axis + w * normal.
void local_to_world(const mls_result_t *r, double u, double v, double w, double *out)
{
    for (int k = 0; k < 3; ++k) out[k] = r->mean[k] + u * r->u_axis[k] + v * r->v_axis[k] + w * r->normal[k];
}

// The plane normal tilted by the surface slopes, normalised.
void surface_normal(const mls_result_t *r, double z_u, double z_v, double *out)
{
    // This is the gradient of w - z(u, v) written in world axes. With z_u = 1 and z_v = 0 it is
    // normal - u_axis, leaning 45 degrees away from the uphill side.
    for (int k = 0; k < 3; ++k) out[k] = r->normal[k] - z_u * r->u_axis[k] - z_v * r->v_axis[k];
    vector_normalize(out);
}

}  // namespace

extern "C" {

void computeMLSSurface(mls_result_t *result, const double *positions, int32_t query, int32_t count,
                       const int32_t *neighbors, double h, int32_t order)
{
    if (!result) return;
    // An earlier coef is overwritten, not freed, so a result that is fitted again must have its
    // coef released first. Clearing both fields before the checks lets the caller free coef after
    // every outcome.
    result->coef = nullptr;
    result->ncoef = 0;
    if (!positions || !neighbors || query < 0 || count < 1) {
        result->valid = false;
        return;
    }

    // Centroid and covariance of the neighbours.
    double centroid[3] = {0, 0, 0};
    for (int32_t i = 0; i < count; ++i) vector_add(centroid, positions + 3 * static_cast<int64_t>(neighbors[i]), centroid);
    vector_scale(centroid, 1.0 / count, centroid);
    double cov[9] = {};
    for (int32_t i = 0; i < count; ++i) {
        double d[3];
        vector_sub(positions + 3 * static_cast<int64_t>(neighbors[i]), centroid, d);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) cov[3 * a + b] += d[a] * d[b];
    }
    matrix_scale(3, 3, cov, 1.0 / (count > 1 ? count - 1 : 1), cov);
    // Taken before the eigen decomposition, which works in cov itself and leaves the smallest
    // eigenvalue in cov[0] for the curvature ratio below.
    const double trace = cov[0] + cov[4] + cov[8];

    double vectors[9];
    double normal[3] = {NAN, NAN, NAN};
    if (matrix_eigen_symmetric(cov, 3, vectors)) {
        normal[0] = vectors[0];
        normal[1] = vectors[3];
        normal[2] = vectors[6];
    }
    vector_copy(positions + 3 * static_cast<int64_t>(query), result->query);
    // The normal starts as NaN, so a failed decomposition and a non-finite one end up here alike.
    // The mean then becomes the query point itself.
    if (!finite3(normal)) {
        result->valid = false;
        vector_copy(result->query, result->mean);
        return;
    }

    result->valid = true;
    // Signed height of the query above the plane through the centroid. The local origin is the
    // query's foot on that plane, not the centroid: with normal (0, 0, 1), centroid z = 2 and
    // query z = 5, distance is 3 and mean has z = 2. The query therefore sits at u = v = 0, which
    // projectQueryPoint relies on.
    const double distance = vector_dot(normal, result->query) - vector_dot(normal, centroid);
    double offset[3];
    vector_scale(normal, distance, offset);
    vector_sub(result->query, offset, result->mean);
    result->curvature = trace != 0 ? std::fabs(cov[0] / trace) : trace;
    vector_copy(normal, result->normal);
    vector_unit_orthogonal(normal, result->v_axis);
    vector_cross(normal, result->v_axis, result->u_axis);
    result->nneighbor = count;
    result->order = order;
    if (order < 2) return;

    const int n = coefficient_count(order);
    // The fixed arrays hold at most 6 unknowns, N being the 6 * 7 / 2 = 21 entries of a packed
    // symmetric matrix. Five neighbours at order 2, or order 3 with its 10 terms, skip the fit and
    // end as order 1.
    if (count >= n && n <= 6) {
        double N[21] = {};
        double U[6] = {};
        double t[6];
        for (int32_t i = 0; i < count; ++i) {
            if (neighbors[i] < 0) continue;
            const double *p = positions + 3 * static_cast<int64_t>(neighbors[i]);
            if (!finite3(p)) continue;
            double q[3];
            vector_sub(p, result->mean, q);
            const double w = std::exp(-vector_norm2(q) / (h * h));
            const double u = vector_dot(q, result->u_axis);
            const double v = vector_dot(q, result->v_axis);
            const double f = vector_dot(q, result->normal);
            int c = 0;
            double uk = 1;
            // Fixes the coefficient layout, with the power of u outermost: for order 2 it is 1, v,
            // v^2, u, uv, u^2. The derivative loop and the direct indexing in projectQueryPoint
            // depend on it.
            for (int k = 0; k <= order; ++k, uk *= u) {
                double vj = 1;
                for (int j = 0; j <= order - k; ++j, vj *= v) t[c++] = uk * vj;
            }
            pnrml(t, n, f, N, U, w);
        }
        double c[6];
        solve_lsq(N, U, c, n, n, nullptr);
        bool finite = true;
        for (int k = 0; k < n; ++k) finite = finite && std::isfinite(c[k]);
        if (finite) {
            // The caller owns this block and releases it with free.
            auto *coef = static_cast<double *>(std::malloc(n * sizeof(double)));
            if (coef) {
                std::memcpy(coef, c, n * sizeof(double));
                result->coef = coef;
                result->ncoef = n;
                return;
            }
        }
    }
    result->order = 1;
}

double getPolynomialValue(const mls_result_t *result, double u, double v)
{
    mls_derivatives_t d;
    getPolynomialPartialDerivative(&d, result, u, v);
    return d.z;
}

void getPolynomialPartialDerivative(mls_derivatives_t *out, const mls_result_t *result, double u, double v)
{
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    if (!result || !polynomial_usable(result)) return;
    const int p = result->order;
    // One block holds both power tables, pu in the first p + 2 slots and pv in the rest, so a
    // single free suffices. If allocation fails, the zeroed output stands.
    auto *pu = static_cast<double *>(std::malloc(2 * (p + 2) * sizeof(double)));
    if (!pu) return;
    double *pv = pu + p + 2;
    pu[0] = pv[0] = 1;
    for (int k = 1; k <= p + 1; ++k) {
        pu[k] = pu[k - 1] * u;
        pv[k] = pv[k - 1] * v;
    }
    int i = 0;
    for (int k = 0; k <= p; ++k)
        for (int j = 0; j <= p - k; ++j, ++i) {
            const double c = result->coef[i];
            out->z += c * pu[k] * pv[j];
            // The guards on k and j keep the lowered power indices from going below zero. For the
            // term 4uv at u = 2, v = 3 the sums gain z = 24, z_u = 12, z_v = 8 and z_uv = 4.
            if (k > 0) out->z_u += c * k * pu[k - 1] * pv[j];
            if (j > 0) out->z_v += c * j * pu[k] * pv[j - 1];
            if (k > 1) out->z_uu += c * k * (k - 1) * pu[k - 2] * pv[j];
            if (j > 1) out->z_vv += c * j * (j - 1) * pu[k] * pv[j - 2];
            if (k > 0 && j > 0) out->z_uv += c * k * j * pu[k - 1] * pv[j - 1];
        }
    std::free(pu);
}

void getMLSCoordinates(const mls_result_t *result, const double *point, double *out)
{
    double q[3];
    vector_sub(point, result->mean, q);
    out[0] = vector_dot(q, result->u_axis);
    out[1] = vector_dot(q, result->v_axis);
    out[2] = vector_dot(q, result->normal);
}

void projectPointToMLSPlane(mls_projection_t *out, const mls_result_t *result, double u, double v)
{
    out->u = u;
    out->v = v;
    vector_copy(result->normal, out->normal);
    local_to_world(result, u, v, 0, out->point);
}

void projectPointSimpleToPolynomialSurface(mls_projection_t *out, const mls_result_t *result, double u, double v)
{
    out->u = u;
    out->v = v;
    double w = 0;
    if (polynomial_usable(result)) {
        mls_derivatives_t d;
        getPolynomialPartialDerivative(&d, result, u, v);
        surface_normal(result, d.z_u, d.z_v, out->normal);
        w = d.z;
    } else {
        vector_copy(result->normal, out->normal);
    }
    local_to_world(result, u, v, w, out->point);
}

void projectPointOrthogonalToPolynomialSurface(mls_projection_t *out, const mls_result_t *result, const double *uvw)
{
    const double u = uvw[0], v = uvw[1], w = uvw[2];
    if (!polynomial_usable(result)) {
        projectPointToMLSPlane(out, result, u, v);
        return;
    }
    double gu = u, gv = v, gw = getPolynomialValue(result, u, v);
    const double dist1 = std::fabs(gw - w);
    mls_derivatives_t d;
    // Newton iteration on half the squared distance from (u, v, w) to the surface: e1 and e2 are
    // its gradient, J its Hessian, inverted in place. For z = u^2 / 2 and the point u = 1, w = 0,
    // the first step has e1 = 0.5 and J[0] = 2.5, moving gu to 0.8.
    for (int iter = 0; iter < 100; ++iter) {
        getPolynomialPartialDerivative(&d, result, gu, gv);
        const double dw = gw - w;
        const double e1 = (gu - u) + d.z_u * dw;
        const double e2 = (gv - v) + d.z_v * dw;
        double J[4] = {1 + d.z_uu * dw + d.z_u * d.z_u, d.z_uv * dw + d.z_u * d.z_v, d.z_uv * dw + d.z_v * d.z_u,
                       1 + d.z_vv * dw + d.z_v * d.z_v};
        bool fallback = !matrix_invert(J, 2, nullptr, nullptr);
        if (!fallback) {
            gu -= J[0] * e1 + J[1] * e2;
            gv -= J[2] * e1 + J[3] * e2;
            gw = getPolynomialValue(result, gu, gv);
            const double du = gu - u, dv = gv - v, dz = gw - w;
            // A step must not end farther away than the starting point straight along the normal.
            // The separate finite test is needed because a NaN distance compares false.
            fallback = std::sqrt(du * du + dv * dv + dz * dz) > dist1 || !std::isfinite(gw);
        }
        if (fallback) {
            gu = u;
            gv = v;
            gw = getPolynomialValue(result, u, v);
            break;
        }
        if (std::sqrt(e1 * e1 + e2 * e2) < 1e-8) break;
    }
    // d still holds the slopes from before the last step, so they are evaluated again for the
    // final position.
    getPolynomialPartialDerivative(&d, result, gu, gv);
    out->u = gu;
    out->v = gv;
    surface_normal(result, d.z_u, d.z_v, out->normal);
    local_to_world(result, gu, gv, gw, out->point);
}

int32_t projectQueryPoint(const mls_result_t *result, int32_t method, int32_t required, mls_projection_t *out)
{
    if (!result || !out) return 0;
    if (polynomial_usable(result) && result->nneighbor >= required && method != 0) {
        if (method == 2) {
            double uvw[3];
            getMLSCoordinates(result, result->query, uvw);
            projectPointOrthogonalToPolynomialSurface(out, result, uvw);
        } else {
            const double *c = result->coef;
            // At u = v = 0 only the constant term survives, and the slopes are the coefficients of
            // u and v, at indices order + 1 and 1. This path leaves out->u and out->v unwritten.
            local_to_world(result, 0, 0, c[0], out->point);
            surface_normal(result, c[result->order + 1], c[1], out->normal);
        }
        return 1;
    }
    vector_copy(result->mean, out->point);
    vector_copy(result->normal, out->normal);
    return result->valid ? 1 : 0;
}

int32_t projectPoint(const mls_result_t *result, const double *point, int32_t method, int32_t required,
                     mls_projection_t *out)
{
    if (!result || !point || !out) return 0;
    double uvw[3];
    getMLSCoordinates(result, point, uvw);
    if (polynomial_usable(result) && result->nneighbor >= required && method != 0) {
        if (method == 2) projectPointOrthogonalToPolynomialSurface(out, result, uvw);
        else projectPointSimpleToPolynomialSurface(out, result, uvw[0], uvw[1]);
        return 1;
    }
    projectPointToMLSPlane(out, result, uvw[0], uvw[1]);
    // Zero here means the plane was used, whereas projectQueryPoint returns 1 for a valid plane.
    return 0;
}

void calculatePrincipalCurvatures(const mls_result_t *result, double u, double v, double *out)
{
    out[0] = out[1] = 1e-5;
    if (!result || !polynomial_usable(result)) return;
    mls_derivatives_t d;
    getPolynomialPartialDerivative(&d, result, u, v);
    const double Z = 1 + d.z_u * d.z_u + d.z_v * d.z_v;
    const double K = (d.z_uu * d.z_vv - d.z_uv * d.z_uv) / (Z * Z);
    const double H = ((1 + d.z_v * d.z_v) * d.z_uu - 2 * d.z_u * d.z_v * d.z_uv + (1 + d.z_u * d.z_u) * d.z_vv) /
                     (2 * std::pow(Z, 1.5));
    // H^2 - K >= 0 in exact arithmetic; rounding may take it below zero.
    const double root = std::sqrt(std::max(0.0, H * H - K));
    double k1 = H + root, k2 = H - root;
    // Orders the pair by magnitude, smaller first: H = 2 and K = 3 give 3 and 1, stored as 1 and
    // 3. Signs are relative to the fitted normal, positive where the surface bends towards it.
    if (std::fabs(k1) > std::fabs(k2)) std::swap(k1, k2);
    out[0] = k1;
    out[1] = k2;
}

}  // extern "C"
