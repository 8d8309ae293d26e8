// mpfit next to Ceres Solver: 100000 fits of an 11-point Gaussian (offset,
// amplitude, centre, width, all free) from the same start values with the
// same tolerances (1e-10 on the cost, the parameters and the gradient, at
// most 200 iterations, forward differences; Ceres also with automatic
// derivatives), one thread; the agreement of the fitted parameters; and
// NIST StRD Misra1a, Chwirut2 and Thurber from their first start values
// against the certified parameters, for both. Run by scripts/bench_contour_peer.sh.
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/util/random15.h"
#include "dem.h"

namespace varelto::dem {
namespace {

constexpr int kFits = 100000;
constexpr int kPoints = 11;
// These limits reach Ceres through solver_options(). The mpfit calls below pass a null config and
// so run on that library's defaults, which means a change here alone makes the two sides stop on
// different rules.
constexpr double kTol = 1e-10;
constexpr int kMaxIter = 200;

using Params = std::array<double, 4>;  // offset, amplitude, centre, width

// Input of one fit. The abscissa is not stored: y[i] was sampled at x = i, and both residual
// functions rely on that.
struct Sample {
    double y[kPoints];
    Params start;
};

// Templated so that one formula serves plain doubles and the Jet type of Ceres' automatic
// derivatives. The unqualified exp picks std::exp for double and, by argument lookup, the Ceres
// overload for Jet.
template <class T>
T gauss_at(const T *p, double x)
{
    using std::exp;
    // The width only enters squared, so p[3] and -p[3] give the same curve and a fit may end on
    // either sign. It must not be zero.
    const T u = (T(x) - p[2]) / p[3];
    return p[0] + p[1] * exp(-0.5 * u * u);
}

// Samples at x = 0 .. 10 of Gaussians with offset 0.5 .. 1.5, amplitude
// 1 .. 3, centre 4 .. 6, width 1.2 .. 2.4, plus normal noise of 0.02, from the
// engine's 15-bit generator with a fixed seed. Start: the lowest sample, the
// range, the highest sample's x, width 2.
const std::vector<Sample> &samples()
{
    // Built once, on the first call. Both benchmarks call samples() before their timed loop, so
    // the generation is not measured, and they fit identical data.
    static const std::vector<Sample> all = [] {
        Random15 rng(101);
        NormalDeviates normal;
        // Maps a 15-bit draw 0 .. 32767 onto lo .. hi, both ends included: for 4 .. 6, a draw of 0
        // gives 4 and 32767 gives 6.
        const auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * rng() / 32767.0; };
        std::vector<Sample> out(kFits);
        for (Sample &s : out) {
            // A braced list is evaluated left to right, so the four draws come in a fixed order.
            // Reordering them, or the noise draws below, changes every sample after the first.
            const double truth[4] = {uniform(0.5, 1.5), uniform(1, 3), uniform(4, 6), uniform(1.2, 2.4)};
            int top = 0;
            for (int i = 0; i < kPoints; ++i) {
                s.y[i] = gauss_at(truth, i) + normal(rng, 0.0, 0.02);
                // Strictly greater, so the first of equal maxima is kept.
                if (s.y[i] > s.y[top]) top = i;
            }
            const double lo = *std::min_element(s.y, s.y + kPoints);
            // With a lowest sample of 0.6 and a highest of 2.9 at x = 5, the start is {0.6, 2.3,
            // 5, 2}.
            s.start = {lo, s.y[top] - lo, double(top), 2.0};
        }
        return out;
    }();
    return all;
}

// Callback for mpfit. The derivative array is ignored because mpfit takes its own differences;
// returning 0 lets the fit go on, while a negative value would abort it.
int gauss_residuals(int m, int, double *p, double *dy, double **, void *data)
{
    const auto *s = static_cast<const Sample *>(data);
    for (int i = 0; i < m; ++i) dy[i] = s->y[i] - gauss_at(p, i);
    return 0;
}

// The same residuals as gauss_residuals in the form Ceres calls. The pointer is borrowed from the
// static vector in samples(), which outlives each solve.
struct GaussCost {
    const Sample *s;
    template <class T>
    bool operator()(const T *p, T *r) const
    {
        // The observation is converted to T, since a Jet result needs both operands in its own
        // type; as a constant it carries a zero derivative.
        for (int i = 0; i < kPoints; ++i) r[i] = T(s->y[i]) - gauss_at(p, i);
        return true;
    }
};

ceres::Solver::Options solver_options()
{
    ceres::Solver::Options o;
    // Dense QR suits a Jacobian this small: 11 by 4 here, at most 54 rows or 7 columns in the NIST
    // problems.
    o.linear_solver_type = ceres::DENSE_QR;
    o.function_tolerance = kTol;
    o.parameter_tolerance = kTol;
    o.gradient_tolerance = kTol;
    o.max_num_iterations = kMaxIter;
    o.num_threads = 1;
    // Keeps the per-iteration progress log out of the timing and the output.
    o.logging_type = ceres::SILENT;
    return o;
}

// Handed from BM_ContourFitMpfit to BM_ContourFitCeres. It stays empty if the mpfit benchmark did
// not run first, and the differences are then left out.
std::vector<Params> mpfit_fits;

void BM_ContourFitMpfit(benchmark::State &state)
{
    const std::vector<Sample> &all = samples();
    std::vector<Params> fits(all.size());
    int failed = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter gives the failures of one pass and not the sum of
        // three.
        failed = 0;
        for (size_t k = 0; k < all.size(); ++k) {
            // mpfit writes the result over its start values, so each pass has to begin from a
            // fresh copy.
            fits[k] = all[k].start;
            // The const_cast only satisfies the void pointer; gauss_residuals casts back to const.
            // A fit that ran into its iteration limit returns a positive status and is not counted
            // as failed.
            if (mpfit(gauss_residuals, kPoints, 4, fits[k].data(), nullptr, nullptr, const_cast<Sample *>(&all[k]),
                      nullptr) <= 0)
                ++failed;
        }
    }
    // Copied after the loop, outside the timing.
    mpfit_fits = fits;
    state.counters["fits"] = double(all.size());
    state.counters["failed"] = failed;
    varelto::test::put_load(state);
}

void BM_ContourFitCeres(benchmark::State &state, bool automatic)
{
    const std::vector<Sample> &all = samples();
    const ceres::Solver::Options options = solver_options();
    std::vector<Params> fits(all.size());
    int failed = 0;
    for (auto _ : state) {
        failed = 0;
        for (size_t k = 0; k < all.size(); ++k) {
            fits[k] = all[k].start;
            // The problem owns the cost function and that owns its functor, so nothing is deleted
            // by hand. Setting up and tearing down the problem is part of the measured time, as a
            // caller fitting one line at a time would pay it.
            ceres::Problem problem;
            ceres::CostFunction *cost;
            if (automatic)
                cost = new ceres::AutoDiffCostFunction<GaussCost, kPoints, 4>(new GaussCost{&all[k]});
            else
                cost = new ceres::NumericDiffCostFunction<GaussCost, ceres::FORWARD, kPoints, 4>(
                    new GaussCost{&all[k]});
            // No loss function, so this is plain least squares. Ceres minimises half the sum of
            // squares, which has the same minimum as mpfit's full sum. The parameter block is
            // updated in place.
            problem.AddResidualBlock(cost, nullptr, fits[k].data());
            ceres::Solver::Summary summary;
            ceres::Solve(options, &problem, &summary);
            // Also true for a solve that stopped at the iteration limit, which matches how the
            // mpfit side counts.
            if (!summary.IsSolutionUsable()) ++failed;
        }
    }
    state.counters["fits"] = double(all.size());
    state.counters["failed"] = failed;
    // Agreement with mpfit's fits (the width by its magnitude: the model
    // holds its square): the largest relative difference of each parameter.
    if (mpfit_fits.size() == fits.size()) {
        const char *names[4] = {"diff_offset", "diff_amplitude", "diff_centre", "diff_width"};
        for (int j = 0; j < 4; ++j) {
            double worst = 0;
            for (size_t k = 0; k < fits.size(); ++k) {
                const double a = std::fabs(mpfit_fits[k][size_t(j)]), b = std::fabs(fits[k][size_t(j)]);
                // Widths of -1.8 and 1.8 differ by 0 here, while centres of 5.0 and 5.001 give
                // 0.001 / 5.001, about 2e-4.
                worst = std::max(worst, std::fabs(j == 3 ? a - b : mpfit_fits[k][size_t(j)] - fits[k][size_t(j)]) /
                                            std::max(a, b));
            }
            state.counters[names[j]] = worst;
        }
    }
    varelto::test::put_load(state);
}

// NIST StRD problems of the fitter's tests and Thurber: observations, model,
// first start values, certified parameters.
struct Misra1a {
    // Each problem struct offers the same members (m, n, x, y, start, certified, at), which the
    // templates below read by name. x and y pair up by index.
    static constexpr int m = 14, n = 2;
    static constexpr double x[m] = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8,
                                    378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0};
    static constexpr double y[m] = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02,
                                    44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78};
    static constexpr double start[n] = {500, 1e-4};
    static constexpr double certified[n] = {2.3894212918E+02, 5.5015643181E-04};
    template <class T>
    static T at(const T *b, double x)
    {
        using std::exp;
        // The two parameters differ by more than five orders of magnitude, about 239 against
        // 5.5e-4, which tests how a fitter scales its steps.
        return b[0] * (1.0 - exp(-b[1] * x));
    }
};

struct Chwirut2 {
    static constexpr int m = 54, n = 3;
    static constexpr double x[m] = {0.5,  1.0,  1.75, 3.75, 5.75, 0.875, 2.25, 3.25, 5.25, 0.75, 1.75,
                                    2.75, 4.75, 0.625, 1.25, 2.25, 4.25, 0.5, 3.0,  0.75, 3.0,  1.5,
                                    6.0,  3.0,  6.0,  1.5,  3.0,  0.5,  2.0,  4.0,  0.75, 2.0,  5.0,
                                    0.75, 2.25, 3.75, 5.75, 3.0,  0.75, 2.5,  4.0,  0.75, 2.5,  4.0,
                                    0.75, 2.5,  4.0,  0.5,  6.0,  3.0,  0.5,  2.75, 0.5,  1.75};
    static constexpr double y[m] = {92.9,  57.1,  31.05, 11.5875, 8.025, 63.6,  21.4,  14.25, 8.475, 63.8,  26.8,
                                    16.4625, 7.125, 67.3, 41.0,  21.15, 8.175, 81.50, 13.12, 59.9,  14.62, 32.9,
                                    5.44,  12.56, 5.44,  32.0,  13.95, 75.8,  20.0,  10.42, 59.5,  21.67, 8.55,
                                    62.0,  20.2,  7.76,  3.75,  11.81, 54.7,  23.7,  11.55, 61.3,  17.7,  8.74,
                                    59.2,  16.3,  8.62,  81.0,  4.87,  14.62, 81.7,  17.17, 81.3,  28.9};
    static constexpr double start[n] = {0.1, 0.01, 0.02};
    static constexpr double certified[n] = {1.6657666537E-01, 5.1653291286E-03, 1.2150007096E-02};
    template <class T>
    static T at(const T *b, double x)
    {
        using std::exp;
        return exp(-b[0] * x) / (b[1] + b[2] * x);
    }
};

struct Thurber {
    static constexpr int m = 37, n = 7;
    static constexpr double x[m] = {-3.067, -2.981, -2.921, -2.912, -2.840, -2.797, -2.702, -2.699, -2.633, -2.481,
                                    -2.363, -2.322, -1.501, -1.460, -1.274, -1.212, -1.100, -1.046, -0.915, -0.714,
                                    -0.566, -0.545, -0.400, -0.309, -0.109, -0.103, 0.010,  0.119,  0.377,  0.790,
                                    0.963,  1.006,  1.115,  1.572,  1.841,  2.047,  2.200};
    static constexpr double y[m] = {80.574,   84.248,   87.264,   87.195,   89.076,   89.608,   89.868,   90.101,
                                    92.405,   95.854,   100.696,  101.060,  401.672,  390.724,  567.534,  635.316,
                                    733.054,  759.087,  894.206,  990.785,  1090.109, 1080.914, 1122.643, 1178.351,
                                    1260.531, 1273.514, 1288.339, 1327.543, 1353.863, 1414.509, 1425.208, 1421.384,
                                    1442.962, 1464.350, 1468.705, 1447.894, 1457.628};
    static constexpr double start[n] = {1000, 1000, 400, 40, 0.7, 0.3, 0.03};
    static constexpr double certified[n] = {1.2881396800E+03, 1.4910792535E+03, 5.8323836877E+02, 7.5416644291E+01,
                                            9.6629502864E-01, 3.9797285797E-01, 4.9727297349E-02};
    template <class T>
    static T at(const T *b, double x)
    {
        // A cubic over a cubic in Horner form. The constant term of the denominator is held at 1,
        // since otherwise a common factor on both polynomials would leave the curve unchanged and
        // the parameters undetermined.
        return (b[0] + x * (b[1] + x * (b[2] + x * b[3]))) / (1.0 + x * (b[4] + x * (b[5] + x * b[6])));
    }
};

// The data set comes in as the type P, so the user pointer stays unused and the call passes null
// for it.
template <class P>
int nist_residuals(int m, int, double *b, double *dy, double **, void *)
{
    for (int i = 0; i < m; ++i) dy[i] = P::y[i] - P::at(b, P::x[i]);
    return 0;
}

template <class P>
struct NistCost {
    template <class T>
    bool operator()(const T *b, T *r) const
    {
        for (int i = 0; i < P::m; ++i) r[i] = T(P::y[i]) - P::at(b, P::x[i]);
        return true;
    }
};

// Each parameter's relative error against the certified value, for mpfit
// and Ceres (forward differences), from the first start values.
template <class P>
void BM_ContourFitNist(benchmark::State &state)
{
    // Declared outside the loop because the counters read the last pass after it. They are only
    // set inside, so at least one iteration has to run.
    double ours[P::n], peer[P::n];
    int status = 0;
    for (auto _ : state) {
        std::copy(P::start, P::start + P::n, ours);
        std::copy(P::start, P::start + P::n, peer);
        status = mpfit(nist_residuals<P>, P::m, P::n, ours, nullptr, nullptr, nullptr, nullptr);
        ceres::Problem problem;
        problem.AddResidualBlock(new ceres::NumericDiffCostFunction<NistCost<P>, ceres::FORWARD, P::m, P::n>(
                                     new NistCost<P>),
                                 nullptr, peer);
        ceres::Solver::Summary summary;
        ceres::Solve(solver_options(), &problem, &summary);
    }
    state.counters["mpfit_status"] = status;
    for (int j = 0; j < P::n; ++j) {
        const std::string b = "b" + std::to_string(j + 1);
        // Relative, so large and small parameters compare: 239 against a certified 238.94213 gives
        // about 2.4e-4. No certified value is zero.
        state.counters["mpfit_" + b] = std::fabs(ours[j] / P::certified[j] - 1);
        state.counters["ceres_" + b] = std::fabs(peer[j] / P::certified[j] - 1);
    }
}

// Benchmarks run in the order of registration, and this one must stay ahead of the Ceres pair,
// which compares against its fits.
BENCHMARK(BM_ContourFitMpfit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ContourFitCeres, numeric, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ContourFitCeres, automatic, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// One iteration is enough, as the result of interest is the error counters and not the time.
BENCHMARK_TEMPLATE(BM_ContourFitNist, Misra1a)->Iterations(1);
BENCHMARK_TEMPLATE(BM_ContourFitNist, Chwirut2)->Iterations(1);
BENCHMARK_TEMPLATE(BM_ContourFitNist, Thurber)->Iterations(1);

}  // namespace
}  // namespace varelto::dem
