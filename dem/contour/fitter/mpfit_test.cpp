/*
 * Checks mpfit through its C interface on three fronts: convergence on two NIST data sets, fixed
 * and bounded parameters on a noise-free Gaussian, and the status codes for bad input or an early
 * stop. Each test hands mpfit a residual callback plus a data pointer, which the callback casts
 * back to its own struct, so callback and struct must be changed together. The start values are
 * overwritten in place, so each fit works on its own copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dem.h"

namespace varelto::dem {
namespace {

// NIST StRD nonlinear regression data sets: observations and the model.
struct Problem {
    // Paired by index and of equal length; the length of x becomes the residual count m.
    std::vector<double> x, y;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    double (*model)(const double *b, double x);
};

int residuals(int m, int, double *p, double *dy, double **, void *data)
{
    const auto *pr = static_cast<const Problem *>(data);
    for (int i = 0; i < m; ++i) dy[i] = pr->y[size_t(i)] - pr->model(p, pr->x[size_t(i)]);
    return 0;
}

const Problem kMisra1a{{77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1,
                        760.0},
                       {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47,
                        81.78},
                       [](const double *b, double x) { return b[0] * (1 - std::exp(-b[1] * x)); }};

const Problem kChwirut2{
    {0.5,  1.0, 1.75, 3.75, 5.75, 0.875, 2.25, 3.25, 5.25, 0.75, 1.75, 2.75, 4.75, 0.625, 1.25, 2.25, 4.25, 0.5,
     3.0,  0.75, 3.0, 1.5,  6.0,  3.0,   6.0,  1.5,  3.0,  0.5,  2.0,  4.0,  0.75, 2.0,   5.0,  0.75, 2.25, 3.75,
     5.75, 3.0, 0.75, 2.5,  4.0,  0.75,  2.5,  4.0,  0.75, 2.5,  4.0,  0.5,  6.0,  3.0,   0.5,  2.75, 0.5,  1.75},
    {92.9,  57.1,  31.05, 11.5875, 8.025, 63.6,  21.4,  14.25, 8.475, 63.8,  26.8,  16.4625, 7.125, 67.3,
     41.0,  21.15, 8.175, 81.50,   13.12, 59.9,  14.62, 32.9,  5.44,  12.56, 5.44,  32.0,    13.95, 75.8,
     20.0,  10.42, 59.5,  21.67,   8.55,  62.0,  20.2,  7.76,  3.75,  11.81, 54.7,  23.7,    11.55, 61.3,
     17.7,  8.74,  59.2,  16.3,    8.62,  81.0,  4.87,  14.62, 81.7,  17.17, 81.3,  28.9},
    [](const double *b, double x) { return std::exp(-b[0] * x) / (b[1] + b[2] * x); }};

TEST(Mpfit, NistProblemsFromTheirFirstStartReachTheCertifiedValues)
{
    struct Case {
        const Problem *problem;
        std::vector<double> start, certified;
    };
    const Case cases[] = {
        {&kMisra1a, {500, 1e-4}, {2.3894212918E+02, 5.5015643181E-04}},
        {&kChwirut2, {0.1, 0.01, 0.02}, {1.6657666537E-01, 5.1653291286E-03, 1.2150007096E-02}},
    };
    for (const Case &c : cases) {
        std::vector<double> p = c.start;
        // Zeroed because mpfit also reads this struct: its null array pointers say that no errors,
        // covariance or residuals are wanted.
        mpfit_result_t result{};
        const int status = mpfit(residuals, int(c.problem->x.size()), int(p.size()), p.data(), nullptr, nullptr,
                                 const_cast<Problem *>(c.problem), &result);
        EXPECT_GT(status, 0);
        EXPECT_EQ(result.status, status);
        EXPECT_STREQ(result.version, "1.3");
        // The sum of squares after the fit must be below the one at the start values.
        EXPECT_LT(result.bestnorm, result.orignorm);
        // Compared as a ratio, since one absolute tolerance could not fit both 238.9 and 5.5e-4.
        for (size_t j = 0; j < p.size(); ++j) EXPECT_NEAR(p[j] / c.certified[j], 1.0, 1e-6) << j;
    }
}

// y = P0 + P1 exp(-(x - P2)^2 / (2 P3^2)) at 11 points.
struct Gauss {
    double x[11], y[11];
};

int gauss(int m, int, double *p, double *dy, double **, void *data)
{
    const auto *g = static_cast<const Gauss *>(data);
    for (int i = 0; i < m; ++i) {
        const double u = g->x[i] - p[2];
        dy[i] = g->y[i] - (p[0] + p[1] * std::exp(-u * u / (2 * p[3] * p[3])));
    }
    return 0;
}

// Samples without noise from offset 0.75, amplitude 2, centre 0 and width 1.5, so a fit can
// recover them to 1e-8. x runs from -2.5 to 2.5, with the peak of 2.75 at i = 5.
Gauss exact_gauss()
{
    Gauss g{};
    for (int i = 0; i < 11; ++i) {
        g.x[i] = -2.5 + 0.5 * i;
        g.y[i] = 0.75 + 2.0 * std::exp(-g.x[i] * g.x[i] / (2 * 1.5 * 1.5));
    }
    return g;
}

TEST(Mpfit, GaussianAmplitudeAndWidthWithOffsetAndCentreFixed)
{
    Gauss g = exact_gauss();
    // Offset and centre start at their true values because they are held there; only amplitude and
    // width start off.
    double p[4] = {0.75, 1.0, 0.0, 1.0};
    mpfit_param_t pars[4] = {};
    pars[0].fixed = pars[2].fixed = 1;
    double xerror[4], covar[16];
    mpfit_result_t result{};
    result.xerror = xerror;
    result.covar = covar;
    EXPECT_GT(mpfit(gauss, 11, 4, p, pars, nullptr, &g, &result), 0);
    EXPECT_NEAR(p[1], 2.0, 1e-8);
    // The model squares the width, so either sign is a correct answer.
    EXPECT_NEAR(std::fabs(p[3]), 1.5, 1e-8);
    // Exact comparison: a fixed parameter must come back bit for bit.
    EXPECT_EQ(p[0], 0.75);
    EXPECT_EQ(p[2], 0.0);
    EXPECT_EQ(result.nfree, 2);
    EXPECT_EQ(xerror[0], 0.0);  // fixed: no uncertainty
    EXPECT_EQ(covar[0], 0.0);
    // The matrix is 4 by 4 with the fixed parameters included, so the variance of the amplitude
    // sits at index 1 * 4 + 1 = 5.
    EXPECT_GE(covar[1 * 4 + 1], 0.0);

    // A bound holds the width: the fit stops on it and counts it pegged.
    double q[4] = {0.75, 1.0, 0.0, 1.0};
    // The upper limit of 1.2 lies below the true 1.5 and above the start of 1.0, so the start is
    // valid and the fit is pushed against the limit.
    pars[3].limited[1] = 1;
    pars[3].limits[1] = 1.2;
    EXPECT_GT(mpfit(gauss, 11, 4, q, pars, nullptr, &g, &result), 0);
    EXPECT_EQ(q[3], 1.2);
    EXPECT_EQ(result.npegged, 1);
}

int infinite(int m, int, double *, double *dy, double **, void *)
{
    for (int i = 0; i < m; ++i) dy[i] = std::numeric_limits<double>::infinity();
    return 0;
}

TEST(Mpfit, InputErrorsAndTheIterationLimit)
{
    Gauss g = exact_gauss();
    // The defaults describe a valid call, so a row only spells out its fields up to the one that
    // it breaks. The initialisers are positional: a new field belongs at the end.
    struct Case {
        const char *what;
        int status;
        mp_func f = gauss;
        int m = 11;
        bool null_p = false;
        int fixed = 0;           // parameters 0..fixed-1 held
        double lo = 0, hi = 0;   // bounds on P1 when lo < hi or lo > hi
        bool bounded = false;
        int side = 0;
        bool reserved = false;
        bool finite_check = false;
        int maxiter = 0;
    };
    // P1 starts at 1.0, so bounds of 2 .. 3 exclude it. It lies outside 3 .. 2 as well, yet that
    // row expects MP_ERR_BOUNDS: inverted bounds take precedence over a bad start. With 3
    // residuals for 4 free parameters the degrees of freedom would be negative.
    const Case cases[] = {
        {"reserved pointer set", MP_ERR_INPUT, gauss, 11, false, 0, 0, 0, false, 0, true},
        {"non-finite residual", MP_ERR_NAN, infinite, 11, false, 0, 0, 0, false, 0, false, true},
        {"no function", MP_ERR_FUNC, nullptr},
        {"no residuals", MP_ERR_NPOINTS, gauss, 0},
        {"no parameter array", MP_ERR_NPOINTS, gauss, 11, true},
        {"all fixed", MP_ERR_NFREE, gauss, 11, false, 4},
        {"start outside its bounds", MP_ERR_INITBOUNDS, gauss, 11, false, 0, 2, 3, true},
        {"inconsistent bounds", MP_ERR_BOUNDS, gauss, 11, false, 0, 3, 2, true},
        {"unknown side", MP_ERR_PARAM, gauss, 11, false, 0, 0, 0, false, 7},
        {"fewer residuals than free parameters", MP_ERR_DOF, gauss, 3},
        {"one iteration", MP_MAXITER, gauss, 11, false, 0, 0, 0, false, 0, false, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        double p[4] = {0.5, 1.0, 0.3, 1.0};
        const double start[4] = {0.5, 1.0, 0.3, 1.0};
        mpfit_param_t pars[4] = {};
        for (int j = 0; j < c.fixed; ++j) pars[j].fixed = 1;
        if (c.bounded) {
            pars[1].limited[0] = pars[1].limited[1] = 1;
            pars[1].limits[0] = c.lo;
            pars[1].limits[1] = c.hi;
        }
        pars[2].side = c.side;
        int reserved = 0;
        mpfit_config_t config{};
        config.iterproc = c.reserved ? &reserved : nullptr;
        // The row with infinite residuals sets this field to 1 and expects MP_ERR_NAN; the other
        // rows leave it 0.
        config.nofinitecheck = c.finite_check ? 1 : 0;
        config.maxiter = c.maxiter;
        mpfit_result_t result{};
        EXPECT_EQ(mpfit(c.f, c.m, 4, c.null_p ? nullptr : p, pars, &config, &g, &result), c.status);
        EXPECT_EQ(result.status, c.status);
        // A rejected call must leave the start values untouched. MP_MAXITER is positive and skips
        // this check, as that fit may have moved them.
        if (c.status <= 0)
            for (int j = 0; j < 4; ++j) EXPECT_EQ(p[j], start[j]);
    }
}

}  // namespace
}  // namespace varelto::dem
