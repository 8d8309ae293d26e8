// Bounded Levenberg-Marquardt least squares: the trust-region iteration of
// MINPACK-1's lmdif (forward-difference Jacobian, QR factorisation with
// column pivoting, the Levenberg-Marquardt parameter by lmpar, step
// acceptance on the ratio of actual to predicted reduction) over the free
// parameters, with steps clipped at parameter bounds. Matrices are stored by
// columns: element (i, j) of an m-row matrix at [i + j * m].

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "dem.h"

namespace {

// The spacing of doubles just above 1. Here it is the floor for difference steps, the width of the
// snap onto a bound, and the level below which further progress counts as rounding.
constexpr double kMachEps = 2.220446e-16;
constexpr double kDwarf = DBL_MIN;

double enorm(int n, const double *x)
{
    // Dividing by the largest magnitude first keeps the squares from overflowing or underflowing.
    // For (3e200, 4e200) the scale is 4e200, the ratios 0.75 and 1 give a sum of 1.5625, and the
    // result is 1.25 * 4e200 = 5e200.
    double scale = 0;
    for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(x[i]));
    // A zero scale would divide by zero below, and an infinite one would turn the ratios into NaN,
    // so both are returned as they are.
    if (scale == 0 || !std::isfinite(scale)) return scale;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double v = x[i] / scale;
        sum += v * v;
    }
    return scale * std::sqrt(sum);
}

// QR factorisation with column pivoting (Householder): on return the upper
// triangle of a holds R without its diagonal (rdiag), the lower part the
// Householder vectors; column j of the permutation is column ipvt[j] of the
// identity; acnorm the norms of the original columns.
void qrfac(int m, int n, double *a, int *ipvt, double *rdiag, double *acnorm, double *wa)
{
    for (int j = 0; j < n; ++j) {
        acnorm[j] = enorm(m, a + size_t(j) * m);
        // rdiag holds the running norm of what is left of each column, wa the norm when it was
        // last computed in full. Their ratio tells later how much precision the running value has
        // lost.
        rdiag[j] = wa[j] = acnorm[j];
        ipvt[j] = j;
    }
    const int minmn = std::min(m, n);
    for (int j = 0; j < minmn; ++j) {
        int kmax = j;
        // The strict comparison keeps the lowest index on ties, so equal columns are not swapped.
        for (int k = j; k < n; ++k)
            if (rdiag[k] > rdiag[kmax]) kmax = k;
        if (kmax != j) {
            for (int i = 0; i < m; ++i) std::swap(a[i + size_t(j) * m], a[i + size_t(kmax) * m]);
            // A one-way copy is enough, because rdiag[j] is overwritten at the end of this pass
            // and wa[j] is not read again.
            rdiag[kmax] = rdiag[j];
            wa[kmax] = wa[j];
            std::swap(ipvt[j], ipvt[kmax]);
        }
        double *aj = a + size_t(j) * m;
        double ajnorm = enorm(m - j, aj + j);
        if (ajnorm != 0) {
            // Giving the norm the sign of the leading element makes that element at least 1 after
            // the shift, so nothing cancels. The column (3, 4) has norm 5 and becomes (1.6, 0.8),
            // with -5 as the diagonal of R; (-3, 4) becomes (1.6, -0.8) with +5.
            if (aj[j] < 0) ajnorm = -ajnorm;
            for (int i = j; i < m; ++i) aj[i] /= ajnorm;
            aj[j] += 1;
            // Applies the same reflection to the columns still to come. Afterwards ak[j] is the
            // finished element R(j, k), and the rows below it take part in later passes.
            for (int k = j + 1; k < n; ++k) {
                double *ak = a + size_t(k) * m;
                double sum = 0;
                for (int i = j; i < m; ++i) sum += aj[i] * ak[i];
                const double temp = sum / aj[j];
                for (int i = j; i < m; ++i) ak[i] -= temp * aj[i];
                // Removes row j from the column norm without summing again: a norm of 5 with ak[j]
                // = 3 gives t = 0.6 and 5 * sqrt(1 - 0.36) = 4.
                if (rdiag[k] != 0) {
                    double t = ak[j] / rdiag[k];
                    t = std::max(0.0, 1 - t * t);
                    rdiag[k] *= std::sqrt(t);
                    t = rdiag[k] / wa[k];
                    // Once the running norm has dropped to about 7e-8 of the last full one, the
                    // repeated subtraction has left mostly rounding error, so it is summed afresh
                    // from the rows below j.
                    if (0.05 * t * t <= kMachEps) {
                        rdiag[k] = enorm(m - j - 1, ak + j + 1);
                        wa[k] = rdiag[k];
                    }
                }
            }
        }
        rdiag[j] = -ajnorm;
    }
}

// Solves min |(A; D) x - (b; 0)| given the QR factors of A (R in the upper
// triangle of r, ldr rows) and qtb = Q^T b; sdiag gets the diagonal of S.
void qrsolv(int n, double *r, int ldr, const int *ipvt, const double *diag, const double *qtb, double *x,
            double *sdiag, double *wa)
{
    auto R = [&](int i, int j) -> double & { return r[i + size_t(j) * ldr]; };
    for (int j = 0; j < n; ++j) {
        // Mirrors R into the lower triangle, where the rotations then work. The strict upper
        // triangle stays untouched and the diagonal is parked in x, so the caller can solve again
        // with another diag on the same factors.
        for (int i = j; i < n; ++i) R(i, j) = R(j, i);
        x[j] = R(j, j);
        wa[j] = qtb[j];
    }
    // Each pass rotates one row of D into the triangle. Parameter l sits in pivoted column j, so
    // its row starts with a single nonzero at position j, and the rotations push the fill to the
    // right until it is gone.
    for (int j = 0; j < n; ++j) {
        const int l = ipvt[j];
        if (diag[l] != 0) {
            for (int k = j; k < n; ++k) sdiag[k] = 0;
            sdiag[j] = diag[l];
            // The right-hand side belonging to the row of D. It starts at zero and has to go
            // through the same rotations as the row.
            double qtbpj = 0;
            for (int k = j; k < n; ++k) {
                if (sdiag[k] == 0) continue;
                double s, c;
                // Divides the smaller magnitude by the larger, so the ratio cannot overflow. With
                // R(k, k) = 3 and sdiag[k] = 4, cotan is 0.75, s = 0.8 and c = 0.6, and the new
                // diagonal is 0.6 * 3 + 0.8 * 4 = 5.
                if (std::fabs(R(k, k)) < std::fabs(sdiag[k])) {
                    const double cotan = R(k, k) / sdiag[k];
                    s = 0.5 / std::sqrt(0.25 + 0.25 * cotan * cotan);
                    c = s * cotan;
                } else {
                    const double tan = sdiag[k] / R(k, k);
                    c = 0.5 / std::sqrt(0.25 + 0.25 * tan * tan);
                    s = c * tan;
                }
                R(k, k) = c * R(k, k) + s * sdiag[k];
                const double temp = c * wa[k] + s * qtbpj;
                qtbpj = -s * wa[k] + c * qtbpj;
                wa[k] = temp;
                for (int i = k + 1; i < n; ++i) {
                    const double t = c * R(i, k) + s * sdiag[i];
                    sdiag[i] = -s * R(i, k) + c * sdiag[i];
                    R(i, k) = t;
                }
            }
        }
        // The diagonal of S moves out to sdiag and that of R comes back from x. The rest of S
        // stays, transposed, in the strict lower triangle, where lmpar reads it for its Newton
        // correction.
        sdiag[j] = R(j, j);
        R(j, j) = x[j];
    }
    // From the first zero on the diagonal onwards the unknowns are set to zero, which gives a
    // usable solution of a singular system without dividing by zero.
    int nsing = n;
    for (int j = 0; j < n; ++j) {
        if (sdiag[j] == 0 && nsing == n) nsing = j;
        if (nsing < n) wa[j] = 0;
    }
    // Back substitution with S. Since S is stored transposed, its row j is read down column j as
    // R(i, j) with i > j.
    for (int k = 0; k < nsing; ++k) {
        const int j = nsing - 1 - k;
        double sum = 0;
        for (int i = j + 1; i < nsing; ++i) sum += R(i, j) * wa[i];
        wa[j] = (wa[j] - sum) / sdiag[j];
    }
    for (int j = 0; j < n; ++j) x[ipvt[j]] = wa[j];
}

// The Levenberg-Marquardt parameter for the trust region of radius delta.
void lmpar(int n, double *r, int ldr, const int *ipvt, const double *diag, const double *qtb, double delta,
           double &par, double *x, double *sdiag, double *wa1, double *wa2)
{
    auto R = [&](int i, int j) -> double & { return r[i + size_t(j) * ldr]; };
    // First tries the Gauss-Newton step, that is par = 0, by back substitution with R. Unknowns
    // from the first zero pivot onwards are set to zero.
    int nsing = n;
    for (int j = 0; j < n; ++j) {
        wa1[j] = qtb[j];
        if (R(j, j) == 0 && nsing == n) nsing = j;
        if (nsing < n) wa1[j] = 0;
    }
    for (int k = 0; k < nsing; ++k) {
        const int j = nsing - 1 - k;
        wa1[j] /= R(j, j);
        const double temp = wa1[j];
        for (int i = 0; i < j; ++i) wa1[i] -= R(i, j) * temp;
    }
    for (int j = 0; j < n; ++j) x[ipvt[j]] = wa1[j];

    int iter = 0;
    for (int j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
    double dxnorm = enorm(n, wa2);
    double fp = dxnorm - delta;
    // A full step up to 10 percent longer than the radius is taken as it is: with delta = 10, a
    // scaled length of 11 still passes. sdiag is not filled on this path.
    if (fp <= 0.1 * delta) {
        par = 0;
        return;
    }
    // The lower bound on par is the Newton step from par = 0. It needs a solve with the transpose
    // of R, so with a rank-deficient R the bound stays zero.
    double parl = 0;
    if (nsing >= n) {
        for (int j = 0; j < n; ++j) {
            const int l = ipvt[j];
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int i = 0; i < j; ++i) sum += R(i, j) * wa1[i];
            wa1[j] = (wa1[j] - sum) / R(j, j);
        }
        const double temp = enorm(n, wa1);
        parl = ((fp / delta) / temp) / temp;
    }
    // The upper bound is the length of the scaled gradient divided by delta. The elements of diag
    // are divisors here and must not be zero.
    for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int i = 0; i <= j; ++i) sum += R(i, j) * qtb[i];
        wa1[j] = sum / diag[ipvt[j]];
    }
    const double gnorm = enorm(n, wa1);
    double paru = gnorm / delta;
    if (paru == 0) paru = kDwarf / std::min(delta, 0.1);
    // par comes in with the value left by the previous call, which is a good first guess once it
    // is clamped between the two bounds.
    par = std::max(par, parl);
    par = std::min(par, paru);
    if (par == 0) par = gnorm / dxnorm;
    for (;;) {
        ++iter;
        if (par == 0) par = std::max(kDwarf, 0.001 * paru);
        const double s = std::sqrt(par);
        for (int j = 0; j < n; ++j) wa1[j] = s * diag[j];
        qrsolv(n, r, ldr, ipvt, wa1, qtb, x, sdiag, wa2);
        // qrsolv used wa2 as scratch space, so the scaled step has to be formed again before its
        // length is measured.
        for (int j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
        dxnorm = enorm(n, wa2);
        const double previous = fp;
        fp = dxnorm - delta;
        // Stops when the length is within 10 percent of delta, after ten rounds, or when no
        // positive lower bound exists and the step, already too short, has not grown.
        if (std::fabs(fp) <= 0.1 * delta || (parl == 0 && fp <= previous && previous < 0) || iter == 10) break;
        for (int j = 0; j < n; ++j) {
            const int l = ipvt[j];
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        // Forward substitution with the transpose of S, using the lower triangle and sdiag just
        // left by qrsolv. The length of the result gives the slope for the Newton correction.
        for (int j = 0; j < n; ++j) {
            wa1[j] /= sdiag[j];
            const double temp = wa1[j];
            for (int i = j + 1; i < n; ++i) wa1[i] -= R(i, j) * temp;
        }
        const double temp = enorm(n, wa1);
        // The correction takes the sign of fp: a step that is too long raises par and so shortens
        // the next one, while a step that is too short lowers it.
        const double parc = ((fp / delta) / temp) / temp;
        if (fp > 0) parl = std::max(parl, par);
        if (fp < 0) paru = std::min(paru, par);
        par = std::max(parl, par + parc);
    }
}

// Covariance (R^T R)^-1 in the original column order, in place in the n x n
// upper part of r; columns past the numerical rank (tol relative to the
// first diagonal element) are zero.
void covar(int n, double *r, int ldr, const int *ipvt, double tol, double *wa)
{
    auto R = [&](int i, int j) -> double & { return r[i + size_t(j) * ldr]; };
    // Column pivoting puts the largest diagonal element first, up to rounding, so it serves as the
    // scale for judging the others. If it is zero itself, l stays -1 and the whole result is zero.
    const double tolr = tol * std::fabs(R(0, 0));
    int l = -1;
    // Inverts R in place within the upper triangle, column by column, and stops at the first
    // negligible pivot. l is the last column that was inverted.
    for (int k = 0; k < n; ++k) {
        if (std::fabs(R(k, k)) <= tolr) break;
        R(k, k) = 1 / R(k, k);
        for (int j = 0; j < k; ++j) {
            const double temp = R(k, k) * R(j, k);
            R(j, k) = 0;
            for (int i = 0; i <= j; ++i) R(i, k) -= temp * R(i, j);
        }
        l = k;
    }
    // Multiplies the inverse of R by its own transpose, still in the upper triangle. In the
    // one-parameter case R = -5 becomes -0.2 here and then 0.04, which is 1/25.
    for (int k = 0; k <= l; ++k) {
        for (int j = 0; j < k; ++j) {
            const double temp = R(j, k);
            for (int i = 0; i <= j; ++i) R(i, j) += temp * R(i, k);
        }
        const double temp = R(k, k);
        for (int i = 0; i <= k; ++i) R(i, k) *= temp;
    }
    // Undoes the pivoting by writing each element to its original position in the lower triangle,
    // where it cannot overwrite upper elements still to be read. The diagonal goes through wa for
    // the same reason.
    for (int j = 0; j < n; ++j) {
        const int jj = ipvt[j];
        const bool sing = j > l;
        for (int i = 0; i <= j; ++i) {
            if (sing) R(i, j) = 0;
            const int ii = ipvt[i];
            if (ii > jj) R(ii, jj) = R(i, j);
            if (ii < jj) R(jj, ii) = R(i, j);
        }
        wa[jj] = R(j, j);
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i <= j; ++i) R(i, j) = R(j, i);
        R(j, j) = wa[j];
    }
}

// State shared by the solver and the difference code. Indices j over free parameters are turned
// into positions k in the full vector through ifree; the matrices and the step know only free
// ones.
struct Fit {
    mp_func funct;
    int m, npar, nfree;
    // The caller's array. run reads it at the start and writes the free entries back at its end,
    // while trial points are built in xnew.
    double *xall;
    void *priv;
    const mpfit_param_t *pars;
    bool finite_check;
    std::vector<int> ifree;
    std::vector<double> xnew;  // full parameter vector for evaluations
    int nfev = 0;

    // Residuals at the full vector p into f: 0, the function's negative
    // status, or MP_ERR_NAN for a non-finite residual when checked.
    int call(double *p, double *f, double **derivs = nullptr)
    {
        const int rc = funct(m, npar, p, f, derivs, priv);
        // Counts all evaluations, those for the Jacobian and those that fail included, and this is
        // the number compared with maxfev.
        ++nfev;
        if (rc < 0) return rc;
        if (finite_check)
            for (int i = 0; i < m; ++i)
                if (!std::isfinite(f[i])) return MP_ERR_NAN;
        return 0;
    }
};

// Forward (or as asked, backward, two-sided or analytic) differences of the
// residuals by every free parameter into fjac (m x nfree).
int fdjac2(Fit &fit, const double *x, const double *fvec, double *fjac, double epsfcn, const std::vector<char> &qulim,
           const std::vector<double> &ulim, double *wa, double *wa2)
{
    const int m = fit.m;
    // The square root balances the truncation error of a difference against rounding in the
    // residuals. At the floor it is about 1.5e-8, so a parameter of 200 is moved by about 3e-6.
    const double eps = std::sqrt(std::max(epsfcn, kMachEps));
    double *xp = fit.xnew.data();
    for (int j = 0; j < fit.nfree; ++j) xp[fit.ifree[size_t(j)]] = x[j];

    // Analytic derivatives first, in one call, straight into their columns.
    bool any_analytic = false, any_debug = false;
    // Null entries tell the user function which derivatives are not wanted from it; the others
    // point at the Jacobian column to fill.
    std::vector<double *> dvec(size_t(fit.npar), nullptr);
    if (fit.pars)
        for (int j = 0; j < fit.nfree; ++j) {
            const mpfit_param_t &p = fit.pars[fit.ifree[size_t(j)]];
            if (p.side == 3) {
                any_analytic = true;
                dvec[size_t(fit.ifree[size_t(j)])] = fjac + size_t(j) * m;
            }
            if (p.deriv_debug) any_debug = true;
        }
    if (any_analytic) {
        for (int j = 0; j < fit.nfree; ++j)
            if (dvec[size_t(fit.ifree[size_t(j)])]) std::fill_n(fjac + size_t(j) * m, m, 0.0);
        // The residuals of this call land in wa and are not used; just the derivative columns
        // matter.
        const int rc = fit.call(xp, wa, dvec.data());
        if (rc < 0) return rc;
    }
    if (any_debug) std::printf("FJAC DEBUG BEGIN\n");
    if (any_debug) std::printf("#  %10s %10s %10s %10s %10s %10s\n", "IPNT", "FUNC", "DERIV_U", "DERIV_N", "DIFF_ABS", "DIFF_REL");
    for (int j = 0; j < fit.nfree; ++j) {
        const int k = fit.ifree[size_t(j)];
        const mpfit_param_t *p = fit.pars ? &fit.pars[k] : nullptr;
        const int side = p ? p->side : 0;
        const bool debug = p && p->deriv_debug;
        // An analytic column with debugging on still goes through the numeric difference below,
        // for comparison.
        if (side == 3 && !debug) continue;
        const double temp = x[j];
        double h = eps * std::fabs(temp);
        // Later settings win: relstep over step, step over the default. With x = 200, step = 0.5
        // and relstep = 0.01 the step is 2. A relative step at x = 0 vanishes, and eps takes its
        // place.
        if (p && p->step > 0) h = p->step;
        if (p && p->relstep > 0) h = std::fabs(p->relstep * temp);
        if (h == 0) h = eps;
        // In automatic mode the step turns backward when going forward would pass the upper limit:
        // at x = 10 with limit 10 and h = 0.1 the function is evaluated at 9.9. The quotient below
        // divides by the signed h, so the derivative keeps its sign.
        if (side == -1 || (side == 0 && qulim[size_t(j)] && temp > ulim[size_t(j)] - h)) h = -h;
        xp[k] = temp + h;
        int rc = fit.call(xp, wa);
        // Puts the saved value back instead of subtracting h, which could leave a rounding error,
        // and does so before the status check so that a failure does not leave xp displaced.
        xp[k] = temp;
        if (rc < 0) return rc;
        double *col = fjac + size_t(j) * m;
        if (debug) std::printf("FJAC PARM %d\n", k);
        if (side == 2) {
            xp[k] = temp - h;
            rc = fit.call(xp, wa2);
            xp[k] = temp;
            if (rc < 0) return rc;
        }
        for (int i = 0; i < m; ++i) {
            const double numeric = side == 2 ? (wa[i] - wa2[i]) / (2 * h) : (wa[i] - fvec[i]) / h;
            if (!debug) {
                col[i] = numeric;
                continue;
            }
            const double analytic = side == 3 ? col[i] : numeric;
            const double diff = analytic - numeric;
            const double tol = p->deriv_abstol + std::fabs(analytic) * p->deriv_reltol;
            // With a tolerance set, just the rows that exceed it are printed; with none, the rows
            // where either derivative is nonzero.
            if ((p->deriv_abstol != 0 || p->deriv_reltol != 0) ? std::fabs(diff) > tol : (analytic != 0 || numeric != 0))
                std::printf("   %10d %10.4g %10.4g %10.4g %10.4g %10.4g\n", i, fvec[i], analytic, numeric, diff,
                            analytic == 0 ? 0.0 : diff / analytic);
            if (side != 3) col[i] = numeric;
        }
    }
    if (any_debug) std::printf("FJAC DEBUG END\n");
    return 0;
}

// Each outer pass takes a Jacobian, factors it and tests the gradient; the inner loop then asks
// lmpar for a step, clips it at the bounds, evaluates it and adjusts delta and par. A rejected
// step is retried on the same factors, an accepted one leads to a new Jacobian. The work arrays
// change meaning along the way, so check what each holds before moving a statement.
int run(Fit &fit, const mpfit_config_t &conf, mpfit_result_t *result)
{
    const int m = fit.m, n = fit.nfree;
    const mpfit_param_t *pars = fit.pars;
    std::vector<double> x(static_cast<size_t>(n)), llim(static_cast<size_t>(n)), ulim(static_cast<size_t>(n));
    std::vector<char> qllim(static_cast<size_t>(n)), qulim(static_cast<size_t>(n));
    bool qanylim = false;
    for (int j = 0; j < n; ++j) {
        const int k = fit.ifree[size_t(j)];
        x[size_t(j)] = fit.xall[k];
        if (!pars) continue;
        qllim[size_t(j)] = pars[k].limited[0] != 0;
        qulim[size_t(j)] = pars[k].limited[1] != 0;
        llim[size_t(j)] = pars[k].limits[0];
        ulim[size_t(j)] = pars[k].limits[1];
        if (qllim[size_t(j)] || qulim[size_t(j)]) qanylim = true;
    }
    std::vector<double> fvec(static_cast<size_t>(m)), fjac(size_t(m) * size_t(n)), qtf(static_cast<size_t>(n)), diag(size_t(n), 1.0);
    std::vector<double> wa1(static_cast<size_t>(n)), wa2(static_cast<size_t>(n)), wa3(static_cast<size_t>(n)), wa4(static_cast<size_t>(m)), wam(static_cast<size_t>(m));
    std::vector<int> ipvt(static_cast<size_t>(n));

    fit.xnew.assign(fit.xall, fit.xall + fit.npar);
    int iflag = fit.call(fit.xnew.data(), fvec.data());
    // A failure at the starting point leaves xall and the statistics in result as they were.
    if (iflag < 0) return iflag;
    double fnorm = enorm(m, fvec.data()), fnorm1 = fnorm;
    const double orignorm = fnorm * fnorm;
    double par = 0, delta = 0, xnorm = 0;
    int iter = 1, info = 0;

    for (;;) {  // outer: a new Jacobian
        iflag = fdjac2(fit, x.data(), fvec.data(), fjac.data(), conf.epsfcn, qulim, ulim, wam.data(), wa4.data());
        if (iflag < 0) break;
        // For a parameter on a bound, sum is the derivative of half the sum of squares. If descent
        // would lead outside, the column is zeroed and the parameter drops out of this step. At a
        // lower bound with residual 2 and derivative 3, sum is 6, so going lower would help but is
        // not allowed. This must come before the factorisation.
        if (qanylim)
            for (int j = 0; j < n; ++j) {
                const bool lpeg = qllim[size_t(j)] && x[size_t(j)] == llim[size_t(j)];
                const bool upeg = qulim[size_t(j)] && x[size_t(j)] == ulim[size_t(j)];
                if (!lpeg && !upeg) continue;
                double sum = 0;
                for (int i = 0; i < m; ++i) sum += fvec[size_t(i)] * fjac[size_t(i) + size_t(j) * m];
                if ((lpeg && sum > 0) || (upeg && sum < 0)) std::fill_n(fjac.begin() + ptrdiff_t(j) * m, m, 0.0);
            }
        qrfac(m, n, fjac.data(), ipvt.data(), wa1.data(), wa2.data(), wa3.data());
        if (iter == 1) {
            // A column of zeros would give a zero scale, which lmpar divides by, so 1 is used.
            // With douserscale set, diag keeps its initial ones throughout.
            if (!conf.douserscale)
                for (int j = 0; j < n; ++j) diag[size_t(j)] = wa2[size_t(j)] == 0 ? 1.0 : wa2[size_t(j)];
            for (int j = 0; j < n; ++j) wa3[size_t(j)] = diag[size_t(j)] * x[size_t(j)];
            xnorm = enorm(n, wa3.data());
            // The first radius is a multiple of the scaled length of the starting point, or the
            // bare factor if that point is the origin.
            delta = conf.stepfactor * xnorm;
            if (delta == 0) delta = conf.stepfactor;
        }
        // Applies the Householder reflections to a copy of the residuals, which gives the first n
        // elements of Q^T fvec. The reflection in column j has to be used before its leading
        // element is replaced by the diagonal of R, which lmpar expects there.
        wa4 = fvec;
        for (int j = 0; j < n; ++j) {
            double *col = fjac.data() + size_t(j) * m;
            if (col[j] != 0) {
                double sum = 0;
                for (int i = j; i < m; ++i) sum += col[i] * wa4[size_t(i)];
                const double temp = -sum / col[j];
                for (int i = j; i < m; ++i) wa4[size_t(i)] += col[i] * temp;
            }
            col[j] = wa1[size_t(j)];
            qtf[size_t(j)] = wa4[size_t(j)];
        }
        // gnorm is the largest cosine of the angle between the residual vector and a Jacobian
        // column. Zero residuals leave it at 0, so the loop ends below and the later divisions by
        // fnorm are not reached.
        double gnorm = 0;
        if (fnorm != 0)
            for (int j = 0; j < n; ++j) {
                const int l = ipvt[size_t(j)];
                if (wa2[size_t(l)] == 0) continue;
                double sum = 0;
                for (int i = 0; i <= j; ++i) sum += fjac[size_t(i) + size_t(j) * m] * (qtf[size_t(i)] / fnorm);
                gnorm = std::max(gnorm, std::fabs(sum / wa2[size_t(l)]));
            }
        if (gnorm <= conf.gtol) info = MP_OK_DIR;
        if (info) break;
        // No steps are wanted: the Jacobian has been factored by now, so the covariance can still
        // be computed at the starting point.
        if (conf.maxiter == 0) {
            info = MP_MAXITER;
            break;
        }
        // The scales can grow but not shrink. This is the last use of the column norms in wa2,
        // which lmpar overwrites next.
        if (!conf.douserscale)
            for (int j = 0; j < n; ++j) diag[size_t(j)] = std::max(diag[size_t(j)], wa2[size_t(j)]);

        for (;;) {  // inner: until a step is accepted
            lmpar(n, fjac.data(), m, ipvt.data(), diag.data(), qtf.data(), delta, par, wa1.data(), wa2.data(),
                  wa3.data(), wa4.data());
            // lmpar solves for the vector that reproduces the residuals; the step that reduces
            // them is its negative.
            for (int j = 0; j < n; ++j) wa1[size_t(j)] = -wa1[size_t(j)];
            double alpha = 1.0;
            if (qanylim) {
                for (int j = 0; j < n; ++j) {
                    const double xj = x[size_t(j)];
                    const bool lpeg = qllim[size_t(j)] && xj <= llim[size_t(j)];
                    const bool upeg = qulim[size_t(j)] && xj >= ulim[size_t(j)];
                    const bool moves = std::fabs(wa1[size_t(j)]) > kMachEps;
                    if (lpeg && wa1[size_t(j)] < 0) wa1[size_t(j)] = 0;
                    if (upeg && wa1[size_t(j)] > 0) wa1[size_t(j)] = 0;
                    // One factor shortens the whole step, which keeps its direction. From x = 1
                    // with step -4 and lower limit 0, alpha is (0 - 1) / -4 = 0.25 and the step
                    // ends on the limit.
                    if (moves && qllim[size_t(j)] && xj + wa1[size_t(j)] < llim[size_t(j)])
                        alpha = std::min(alpha, (llim[size_t(j)] - xj) / wa1[size_t(j)]);
                    if (moves && qulim[size_t(j)] && xj + wa1[size_t(j)] > ulim[size_t(j)])
                        alpha = std::min(alpha, (ulim[size_t(j)] - xj) / wa1[size_t(j)]);
                }
            }
            for (int j = 0; j < n; ++j) {
                wa1[size_t(j)] *= alpha;
                double v = x[size_t(j)] + wa1[size_t(j)];
                if (qanylim) {
                    // Within rounding of a bound: on the bound.
                    const double u = ulim[size_t(j)], lo = llim[size_t(j)];
                    // The thresholds lie a relative rounding unit inside each bound, or an
                    // absolute one if the bound is 0. Snapping to the exact bound matters because
                    // the pegging test and the npegged count compare with ==.
                    const double u1 = u * (1 - (u >= 0 ? 1 : -1) * kMachEps) - (u == 0 ? kMachEps : 0);
                    const double l1 = lo * (1 + (lo >= 0 ? 1 : -1) * kMachEps) + (lo == 0 ? kMachEps : 0);
                    if (qulim[size_t(j)] && v >= u1) v = u;
                    if (qllim[size_t(j)] && v <= l1) v = lo;
                }
                wa2[size_t(j)] = v;
                wa3[size_t(j)] = diag[size_t(j)] * wa1[size_t(j)];
            }
            const double pnorm = enorm(n, wa3.data());
            // Until a first step has been accepted, the radius is also held to the length of the
            // step actually tried.
            if (iter == 1) delta = std::min(delta, pnorm);
            for (int j = 0; j < n; ++j) fit.xnew[size_t(fit.ifree[size_t(j)])] = wa2[size_t(j)];
            iflag = fit.call(fit.xnew.data(), wa4.data());
            if (iflag < 0) break;
            fnorm1 = enorm(m, wa4.data());
            double actred = -1;
            // Relative drop in the sum of squares: from norm 10 to 8 it is 1 - 0.64 = 0.36. If the
            // norm grew tenfold or more, it stays at -1, which forces a rejection.
            if (0.1 * fnorm1 < fnorm) {
                const double t = fnorm1 / fnorm;
                actred = 1 - t * t;
            }
            // Multiplies R by the permuted step. As Q does not change lengths, the norm of this
            // vector equals that of the Jacobian times the step, and the overwritten Jacobian is
            // not needed.
            for (int j = 0; j < n; ++j) {
                wa3[size_t(j)] = 0;
                const double t = wa1[size_t(ipvt[size_t(j)])];
                for (int i = 0; i <= j; ++i) wa3[size_t(i)] += fjac[size_t(i) + size_t(j) * m] * t;
            }
            const double temp1 = enorm(n, wa3.data()) * alpha / fnorm;
            const double temp2 = std::sqrt(alpha * par) * pnorm / fnorm;
            const double prered = temp1 * temp1 + temp2 * temp2 / 0.5;
            const double dirder = -(temp1 * temp1 + temp2 * temp2);
            const double ratio = prered != 0 ? actred / prered : 0;
            if (ratio <= 0.25) {
                // The shrink factor is one half if the residual did not grow, otherwise the
                // minimum of a parabola along the step, but no less than 0.1. With actred = -1 and
                // dirder = -0.5 it is -0.25 / -1 = 0.25, so the radius is cut to a quarter and par
                // grows fourfold.
                double t = actred >= 0 ? 0.5 : 0.5 * dirder / (dirder + 0.5 * actred);
                if (0.1 * fnorm1 >= fnorm || t < 0.1) t = 0.1;
                delta = t * std::min(delta, pnorm / 0.1);
                par /= t;
            } else if (par == 0 || ratio >= 0.75) {
                delta = pnorm / 0.5;
                par *= 0.5;
            }
            // Even a small fraction of the predicted gain is enough to accept. Otherwise x, fvec
            // and fnorm stay as they were, and the next try uses the changed delta and par.
            if (ratio >= 1e-4) {
                for (int j = 0; j < n; ++j) {
                    x[size_t(j)] = wa2[size_t(j)];
                    wa2[size_t(j)] = diag[size_t(j)] * x[size_t(j)];
                }
                fvec = wa4;
                xnorm = enorm(n, wa2.data());
                fnorm = fnorm1;
                ++iter;
            }
            // The last condition keeps a step that gained more than twice the prediction from
            // counting as converged.
            if (std::fabs(actred) <= conf.ftol && prered <= conf.ftol && 0.5 * ratio <= 1) info = MP_OK_CHI;
            if (delta <= conf.xtol * xnorm) info = info == MP_OK_CHI ? MP_OK_BOTH : MP_OK_PAR;
            if (info) break;
            // From here on a later assignment replaces an earlier one, so the tests against
            // rounding level take precedence over the limits. maxfev is tested after a step and
            // can be overshot by the calls a Jacobian takes.
            if (conf.maxfev > 0 && fit.nfev >= conf.maxfev) info = MP_MAXITER;
            if (iter >= conf.maxiter) info = MP_MAXITER;
            if (std::fabs(actred) <= kMachEps && prered <= kMachEps && 0.5 * ratio <= 1) info = MP_FTOL;
            if (delta <= kMachEps * xnorm) info = MP_XTOL;
            if (gnorm <= kMachEps) info = MP_GTOL;
            if (info) break;
            if (ratio >= 1e-4) break;
        }
        if (info || iflag < 0) break;
    }

    if (iflag < 0) info = iflag;
    // x is the last accepted point, also when the function failed later on. Fixed entries are not
    // written.
    for (int j = 0; j < n; ++j) fit.xall[fit.ifree[size_t(j)]] = x[size_t(j)];
    if (result) {
        result->bestnorm = std::pow(enorm(m, fvec.data()), 2);
        result->orignorm = orignorm;
        result->niter = iter;
        result->nfev = fit.nfev;
        result->npar = fit.npar;
        result->nfree = n;
        result->nfunc = m;
        result->npegged = 0;
        for (int j = 0; j < n; ++j)
            if ((qllim[size_t(j)] && x[size_t(j)] == llim[size_t(j)]) || (qulim[size_t(j)] && x[size_t(j)] == ulim[size_t(j)]))
                ++result->npegged;
        if (result->resid) std::memcpy(result->resid, fvec.data(), sizeof(double) * size_t(m));
        // fjac still holds R from the latest Jacobian, which was taken before the last accepted
        // step. covar overwrites it, and both outputs below read from it.
        if ((result->covar || result->xerror) && info > 0) {
            covar(n, fjac.data(), m, ipvt.data(), conf.covtol, wa2.data());
            if (result->covar) {
                std::fill_n(result->covar, size_t(fit.npar) * size_t(fit.npar), 0.0);
                // Spreads the free block over the full matrix, leaving zeros for fixed parameters.
                // With three parameters of which 0 and 2 are free, the free element (1, 0) goes to
                // index 0 * 3 + 2 = 2.
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i)
                        result->covar[size_t(fit.ifree[size_t(j)]) * size_t(fit.npar) + size_t(fit.ifree[size_t(i)])] =
                            fjac[size_t(i) + size_t(j) * m];
            }
            if (result->xerror) {
                std::fill_n(result->xerror, size_t(fit.npar), 0.0);
                for (int j = 0; j < n; ++j) {
                    const double c = fjac[size_t(j) + size_t(j) * m];
                    // Standard errors come straight from the diagonal, without scaling by the
                    // final sum of squares. Fixed parameters and those beyond the numerical rank
                    // keep 0.
                    if (c > 0) result->xerror[fit.ifree[size_t(j)]] = std::sqrt(c);
                }
            }
        }
    }
    return info;
}

}  // namespace

// Merges the caller's settings with the defaults, checks the input, collects the free parameters
// and hands over to run. The checks come before any evaluation, so a rejected call leaves xall
// unchanged.
extern "C" int mpfit(mp_func funct, int m, int npar, double *xall, mpfit_param_t *pars, mpfit_config_t *config,
                     void *private_data, mpfit_result_t *result)
{
    if (result) {
        result->status = 0;
        std::snprintf(result->version, sizeof result->version, "1.3");
    }
    // The returns below go through this, so that result->status agrees with the return value.
    auto done = [&](int status) {
        if (result) result->status = status;
        return status;
    };
    mpfit_config_t conf{};
    conf.ftol = conf.xtol = conf.gtol = 1e-10;
    conf.epsfcn = kMachEps;
    conf.stepfactor = 100;
    conf.covtol = 1e-14;
    conf.maxiter = 200;
    conf.nprint = 1;
    if (config) {
        // Settings that are zero or negative keep their default in most cases below, so a zeroed
        // config is valid. A per-iteration callback is refused instead of being ignored.
        if (config->iterproc) return done(MP_ERR_INPUT);
        if (config->ftol > 0) conf.ftol = config->ftol;
        if (config->xtol > 0) conf.xtol = config->xtol;
        if (config->gtol > 0) conf.gtol = config->gtol;
        if (config->epsfcn > 0) conf.epsfcn = config->epsfcn;
        if (config->stepfactor > 0) conf.stepfactor = config->stepfactor;
        if (config->covtol > 0) conf.covtol = config->covtol;
        if (config->maxiter > 0) conf.maxiter = config->maxiter;
        // 0 already means the default of 200, so -1 is the way to ask for no iterations.
        if (config->maxiter == -1) conf.maxiter = 0;
        conf.maxfev = config->maxfev;
        if (config->nprint > 0) conf.nprint = config->nprint;
        conf.douserscale = config->douserscale;
        conf.nofinitecheck = config->nofinitecheck;
    }
    if (!funct) return done(MP_ERR_FUNC);
    if (m < 1 || !xall) return done(MP_ERR_NPOINTS);
    if (npar < 1) return done(MP_ERR_NFREE);
    // The work arrays are vectors; running out of memory becomes a status here, so that this
    // exception does not cross the C interface. xall still has its starting values then, since run
    // writes it after its last allocation.
    try {
        Fit fit{funct, m, npar, 0, xall, private_data, pars, conf.nofinitecheck != 0, {}, {}};
        for (int k = 0; k < npar; ++k) {
            if (pars) {
                const mpfit_param_t &p = pars[k];
                // Side and step settings are checked for fixed parameters too, whereas bounds are
                // checked for free ones only.
                if (p.side < -1 || p.side > 3 || p.step < 0 || p.relstep < 0) return done(MP_ERR_PARAM);
                if (p.fixed) continue;
                // Equal limits are refused as well; a parameter meant to stay put has to be marked
                // fixed.
                if (p.limited[0] && p.limited[1] && p.limits[0] >= p.limits[1]) return done(MP_ERR_BOUNDS);
                if ((p.limited[0] && xall[k] < p.limits[0]) || (p.limited[1] && xall[k] > p.limits[1]))
                    return done(MP_ERR_INITBOUNDS);
            }
            fit.ifree.push_back(k);
        }
        fit.nfree = static_cast<int>(fit.ifree.size());
        if (fit.nfree == 0) return done(MP_ERR_NFREE);
        // As many residuals as free parameters is still allowed. The solver relies on this, since
        // R needs n rows within the m-row Jacobian and lmpar uses an array of length m as scratch
        // for n values.
        if (m < fit.nfree) return done(MP_ERR_DOF);
        return done(run(fit, conf, result));
    } catch (const std::bad_alloc &) {
        return done(MP_ERR_MEMORY);
    }
}
