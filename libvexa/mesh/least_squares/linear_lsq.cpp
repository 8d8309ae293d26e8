// The only Ceres user of texturing.
#include "mesh/least_squares/linear_lsq.h"

#include <ceres/ceres.h>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace varelto::mvs {
namespace {

// One residual g * (a . x - b) over k scalar parameter blocks. It also keeps
// the variables it names, so that the problem holds each residual once: the
// bound checks after a solve read it.
class LinearResidual final : public ceres::CostFunction {
public:
    LinearResidual(const int *index, const double *coefficient, int k, double weighted_target, double sqrt_weight,
                   double huber)
        : index_(index, index + k),
          coefficient_(coefficient, coefficient + k),
          weighted_target_(weighted_target),
          sqrt_weight_(sqrt_weight),
          huber_(huber)
    {
        set_num_residuals(1);
        mutable_parameter_block_sizes()->assign(static_cast<size_t>(k), 1);
    }

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override
    {
        double sum = 0;
        for (size_t i = 0; i < coefficient_.size(); ++i) sum += coefficient_[i] * parameters[i][0];
        residuals[0] = sqrt_weight_ * sum - weighted_target_;
        if (jacobians)
            for (size_t i = 0; i < coefficient_.size(); ++i)
                if (jacobians[i]) jacobians[i][0] = sqrt_weight_ * coefficient_[i];
        return true;
    }

    // Adds the gradient of this residual's loss (half its square, or the
    // Huber loss of threshold huber) at x to g.
    void add_gradient(const std::vector<double> &x, std::vector<double> &g) const
    {
        double value = -weighted_target_;
        for (size_t i = 0; i < index_.size(); ++i)
            value += sqrt_weight_ * coefficient_[i] * x[static_cast<size_t>(index_[i])];
        const double scale = huber_ > 0 && std::fabs(value) > huber_ ? huber_ / std::fabs(value) : 1.0;
        for (size_t i = 0; i < index_.size(); ++i)
            g[static_cast<size_t>(index_[i])] += scale * value * (sqrt_weight_ * coefficient_[i]);
    }

    const std::vector<int> &index() const { return index_; }
    const std::vector<double> &coefficient() const { return coefficient_; }
    double weighted_target() const { return weighted_target_; }
    double sqrt_weight() const { return sqrt_weight_; }
    double huber() const { return huber_; }

private:
    std::vector<int> index_;
    std::vector<double> coefficient_;
    double weighted_target_;
    double sqrt_weight_;
    double huber_;  // threshold, 0 without loss
};

}  // namespace
}  // namespace varelto::mvs

struct linear_lsq {
    std::vector<double> x;
    std::vector<double> lower, upper;
    std::vector<uint8_t> bounded;  // set_bounds was called
    // Every residual in the order given, with whether it is a coupling.
    std::vector<std::unique_ptr<varelto::mvs::LinearResidual>> rows;
    std::vector<uint8_t> is_coupling;
    bool coupled = false, uncoupled = false;
    // The general solver's problem, made from the above when first needed:
    // problems with couplings mostly never need it.
    std::unique_ptr<ceres::Problem> problem;
    std::vector<ceres::ResidualBlockId> factored;  // its residuals that are not couplings
    // Scratch of add_row, kept between calls: problems have many short
    // residuals.
    std::vector<int> merged_index;
    std::vector<double> merged_coefficient;

    ceres::Problem &general()
    {
        if (problem) return *problem;
        ceres::Problem::Options o;
        // Every residual was checked (indices in range, each variable named
        // once) when it was added; the residuals stay ours.
        o.disable_all_safety_checks = true;
        o.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        problem = std::make_unique<ceres::Problem>(o);
        for (double &v : x) problem->AddParameterBlock(&v, 1);
        for (size_t i = 0; i < x.size(); ++i) {
            if (!bounded[i]) continue;
            double *v = &x[i];
            // Ceres refuses a box of zero width: such a variable is held at
            // its value.
            if (lower[i] == upper[i]) problem->SetParameterBlockConstant(v);
            problem->SetParameterLowerBound(v, 0, lower[i]);
            problem->SetParameterUpperBound(v, 0, upper[i]);
        }
        std::vector<double *> blocks;
        for (size_t r = 0; r < rows.size(); ++r) {
            const varelto::mvs::LinearResidual &row = *rows[r];
            blocks.clear();
            for (int i : row.index()) blocks.push_back(&x[static_cast<size_t>(i)]);
            ceres::LossFunction *loss = row.huber() > 0 ? new ceres::HuberLoss(row.huber()) : nullptr;
            const ceres::ResidualBlockId id = problem->AddResidualBlock(rows[r].get(), loss, blocks);
            if (!is_coupling[r]) factored.push_back(id);
        }
        return *problem;
    }

    // The gradient of the cost (half the sum of the losses of the squared
    // residuals) at x.
    std::vector<double> gradient() const
    {
        std::vector<double> g(x.size(), 0.0);
        for (const auto &r : rows) r->add_gradient(x, g);
        return g;
    }
};

linear_lsq *linear_lsq_new(int n)
{
    if (n < 1) return nullptr;
    auto p = std::make_unique<linear_lsq>();
    p->x.assign(static_cast<size_t>(n), 0.0);
    p->lower.assign(static_cast<size_t>(n), -std::numeric_limits<double>::infinity());
    p->upper.assign(static_cast<size_t>(n), std::numeric_limits<double>::infinity());
    p->bounded.assign(static_cast<size_t>(n), 0);
    return p.release();
}

int linear_lsq_set_bounds(linear_lsq *p, int index, double lower, double upper)
{
    if (!p || index < 0 || static_cast<size_t>(index) >= p->x.size() || lower > upper) return 0;
    const size_t i = static_cast<size_t>(index);
    // The solvers start only from inside the box.
    p->x[i] = std::clamp(p->x[i], lower, upper);
    p->lower[i] = lower;
    p->upper[i] = upper;
    p->bounded[i] = 1;
    if (p->problem) {
        double *v = &p->x[i];
        if (lower == upper) {
            p->problem->SetParameterBlockConstant(v);
        } else if (p->problem->IsParameterBlockConstant(v)) {
            p->problem->SetParameterBlockVariable(v);
        }
        p->problem->SetParameterLowerBound(v, 0, lower);
        p->problem->SetParameterUpperBound(v, 0, upper);
    }
    return 1;
}

namespace {

int add_row(linear_lsq *p, int k, const int *indices, const double *coefficients, double target, double weight,
            double huber_scale, bool coupling)
{
    if (!p || k < 1 || !indices || !coefficients || !(weight > 0)) return 0;
    for (int i = 0; i < k; ++i)
        if (indices[i] < 0 || static_cast<size_t>(indices[i]) >= p->x.size()) return 0;
    // Ceres refuses (by aborting) a residual that names a block twice: a
    // repeated variable becomes one block with the coefficients added.
    std::vector<int> &merged_index = p->merged_index;
    std::vector<double> &merged_coefficient = p->merged_coefficient;
    std::vector<double *> blocks;
    merged_index.clear();
    merged_coefficient.clear();
    const double g = std::sqrt(weight);
    for (int i = 0; i < k; ++i) {
        size_t j = 0;
        while (j < merged_index.size() && merged_index[j] != indices[i]) ++j;
        if (j == merged_index.size()) {
            merged_index.push_back(indices[i]);
            merged_coefficient.push_back(coefficients[i]);
        } else {
            merged_coefficient[j] += coefficients[i];
        }
    }
    auto residual = std::make_unique<varelto::mvs::LinearResidual>(
        merged_index.data(), merged_coefficient.data(), static_cast<int>(merged_index.size()), g * target, g,
        huber_scale > 0 ? g * huber_scale : 0);
    if (p->problem) {
        blocks.clear();
        for (int i : merged_index) blocks.push_back(&p->x[static_cast<size_t>(i)]);
        ceres::LossFunction *loss = huber_scale > 0 ? new ceres::HuberLoss(g * huber_scale) : nullptr;
        const ceres::ResidualBlockId id = p->problem->AddResidualBlock(residual.get(), loss, blocks);
        if (!coupling) p->factored.push_back(id);
    }
    (coupling ? p->coupled : p->uncoupled) = true;
    p->rows.push_back(std::move(residual));
    p->is_coupling.push_back(coupling ? 1 : 0);
    return 1;
}

}  // namespace

int linear_lsq_add_residual(linear_lsq *p, int k, const int *indices, const double *coefficients, double target,
                            double weight, double huber_scale)
{
    return add_row(p, k, indices, coefficients, target, weight, huber_scale, false);
}

int linear_lsq_add_coupling(linear_lsq *p, int k, const int *indices, const double *coefficients, double target,
                            double weight)
{
    return add_row(p, k, indices, coefficients, target, weight, 0, true);
}

namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// The residuals of a problem as flat arrays, coefficients and targets times
// sqrt(weight).
struct FlatRows {
    std::vector<size_t> start{0};
    std::vector<int> index;
    std::vector<double> a;
    std::vector<double> target, huber;
    std::vector<uint8_t> coupling;

    explicit FlatRows(const linear_lsq &p)
    {
        const size_t m = p.rows.size();
        start.reserve(m + 1);
        target.reserve(m);
        huber.reserve(m);
        for (size_t r = 0; r < m; ++r) {
            const varelto::mvs::LinearResidual &row = *p.rows[r];
            for (size_t i = 0; i < row.index().size(); ++i) {
                index.push_back(row.index()[i]);
                a.push_back(row.sqrt_weight() * row.coefficient()[i]);
            }
            start.push_back(index.size());
            target.push_back(row.weighted_target());
            huber.push_back(row.huber());
        }
        coupling = p.is_coupling;
    }
    size_t size() const { return target.size(); }
};

// Minimises the problem with couplings by projected Newton steps on its
// piecewise quadratic cost: each step solves the normal equations of the
// residuals inside their Huber threshold, on the variables not held on a
// bound, by conjugate gradients preconditioned with the sparse LDL^T factor
// of all those residuals but the couplings. The cost is convex, so its
// minimum is the one the general solver reaches; once a full step leaves
// the set of residuals inside their threshold and the set of held variables
// as they were, the step was exact and the minimum is reached. False (x
// untouched) when the factor fails or the steps do not settle within
// max_iterations: the caller then solves the general way.
bool solve_coupled(linear_lsq *p, int max_iterations, double *initial_cost, double *final_cost, int32_t *iterations)
{
    const size_t n = p->x.size();
    const FlatRows f(*p);
    const size_t m = f.size();
    std::vector<double> x = p->x;

    std::vector<double> r(m);
    auto evaluate = [&](const std::vector<double> &at) {
        double cost = 0;
        for (size_t k = 0; k < m; ++k) {
            double v = -f.target[k];
            for (size_t e = f.start[k]; e < f.start[k + 1]; ++e) v += f.a[e] * at[static_cast<size_t>(f.index[e])];
            r[k] = v;
            const double h = f.huber[k];
            cost += h > 0 && std::fabs(v) > h ? h * std::fabs(v) - 0.5 * h * h : 0.5 * v * v;
        }
        return cost;
    };
    std::vector<double> g(n);
    auto gradient = [&]() {
        std::fill(g.begin(), g.end(), 0.0);
        for (size_t k = 0; k < m; ++k) {
            const double h = f.huber[k], v = r[k];
            const double s = h > 0 && std::fabs(v) > h ? (v > 0 ? h : -h) : v;
            for (size_t e = f.start[k]; e < f.start[k + 1]; ++e) g[static_cast<size_t>(f.index[e])] += s * f.a[e];
        }
    };

    // The residuals that name each variable, couplings left out.
    std::vector<size_t> by_variable_start(n + 1, 0);
    for (size_t k = 0; k < m; ++k)
        if (!f.coupling[k])
            for (size_t e = f.start[k]; e < f.start[k + 1]; ++e) ++by_variable_start[static_cast<size_t>(f.index[e]) + 1];
    for (size_t i = 0; i < n; ++i) by_variable_start[i + 1] += by_variable_start[i];
    std::vector<size_t> by_variable(by_variable_start[n]), entry_of(by_variable_start[n]);
    {
        std::vector<size_t> fill(by_variable_start.begin(), by_variable_start.end() - 1);
        for (size_t k = 0; k < m; ++k)
            if (!f.coupling[k])
                for (size_t e = f.start[k]; e < f.start[k + 1]; ++e) {
                    const size_t i = static_cast<size_t>(f.index[e]);
                    by_variable[fill[i]] = k;
                    entry_of[fill[i]++] = e;
                }
    }
    // The factor's pattern, upper triangle column by column: every pair of
    // variables of a residual that is not a coupling, and the diagonal.
    SparseMatrix h(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    {
        std::vector<int> outer_index(n + 1, 0), inner_index;
        std::vector<size_t> seen(n, SIZE_MAX);
        for (size_t j = 0; j < n; ++j) {
            const size_t first = inner_index.size();
            seen[j] = j;
            inner_index.push_back(static_cast<int>(j));
            for (size_t u = by_variable_start[j]; u < by_variable_start[j + 1]; ++u) {
                const size_t k = by_variable[u];
                for (size_t e = f.start[k]; e < f.start[k + 1]; ++e) {
                    const size_t i = static_cast<size_t>(f.index[e]);
                    if (i < j && seen[i] != j) {
                        seen[i] = j;
                        inner_index.push_back(static_cast<int>(i));
                    }
                }
            }
            std::sort(inner_index.begin() + static_cast<std::ptrdiff_t>(first), inner_index.end());
            outer_index[j + 1] = static_cast<int>(inner_index.size());
        }
        h.resizeNonZeros(static_cast<Eigen::Index>(inner_index.size()));
        std::copy(outer_index.begin(), outer_index.end(), h.outerIndexPtr());
        std::copy(inner_index.begin(), inner_index.end(), h.innerIndexPtr());
    }
    const int *outer = h.outerIndexPtr(), *inner = h.innerIndexPtr();
    double *value = h.valuePtr();
    std::vector<double> column(n, 0.0);
    Eigen::SimplicialLDLT<SparseMatrix, Eigen::Upper, Eigen::AMDOrdering<int>> factor;
    factor.analyzePattern(h);
    if (factor.info() != Eigen::Success) return false;

    std::vector<uint8_t> inside(m), held(n), was_inside, was_held;
    auto classify = [&]() {
        for (size_t k = 0; k < m; ++k) inside[k] = !(f.huber[k] > 0 && std::fabs(r[k]) > f.huber[k]);
        for (size_t i = 0; i < n; ++i) {
            if (p->lower[i] == p->upper[i]) {
                held[i] = 1;
                continue;
            }
            const double tolerance = 1e-12 * (1 + std::fabs(x[i]));
            const bool at_lower = x[i] <= p->lower[i] + tolerance, at_upper = x[i] >= p->upper[i] - tolerance;
            held[i] = (at_lower && g[i] > 0) || (at_upper && g[i] < 0);
        }
    };
    // out = H v over the free variables (held ones pass through).
    auto multiply = [&](const Eigen::VectorXd &v, Eigen::VectorXd &out) {
        out.setZero();
        for (size_t k = 0; k < m; ++k) {
            if (!inside[k]) continue;
            double s = 0;
            for (size_t e = f.start[k]; e < f.start[k + 1]; ++e) s += f.a[e] * v[f.index[e]];
            for (size_t e = f.start[k]; e < f.start[k + 1]; ++e) out[f.index[e]] += s * f.a[e];
        }
        for (size_t i = 0; i < n; ++i)
            if (held[i]) out[static_cast<Eigen::Index>(i)] = v[static_cast<Eigen::Index>(i)];
    };

    double cost = evaluate(x);
    if (initial_cost) *initial_cost = cost;
    gradient();
    classify();
    const int limit = max_iterations < 1 ? 100 : max_iterations;
    const Eigen::Index N = static_cast<Eigen::Index>(n);
    Eigen::VectorXd b(N), d(N), res(N), z(N), dir(N), q(N);
    std::vector<double> trial(n);
    int32_t steps = 0;
    for (;;) {
        bool stationary = true;
        for (size_t i = 0; i < n && stationary; ++i) stationary = held[i] || g[i] == 0;
        if (stationary) break;
        if (steps == limit) return false;
        ++steps;

        // H's columns over the residuals inside their threshold, summed in
        // a dense column and gathered into the pattern; held variables get
        // a unit row and column.
        for (size_t j = 0; j < n; ++j) {
            const int from = outer[j], to = outer[j + 1];
            if (held[j]) {
                for (int e = from; e < to; ++e) value[e] = inner[e] == static_cast<int>(j) ? 1.0 : 0.0;
                continue;
            }
            for (size_t u = by_variable_start[j]; u < by_variable_start[j + 1]; ++u) {
                const size_t k = by_variable[u];
                if (!inside[k]) continue;
                const double aj = f.a[entry_of[u]];
                for (size_t e = f.start[k]; e < f.start[k + 1]; ++e)
                    if (static_cast<size_t>(f.index[e]) <= j) column[static_cast<size_t>(f.index[e])] += f.a[e] * aj;
            }
            for (int e = from; e < to; ++e) {
                const size_t i = static_cast<size_t>(inner[e]);
                value[e] = held[i] ? 0.0 : column[i];
                column[i] = 0;
            }
        }
        factor.factorize(h);
        if (factor.info() != Eigen::Success) return false;

        // Conjugate gradients on H d = -g to far below the solver's
        // tolerances.
        for (size_t i = 0; i < n; ++i) b[static_cast<Eigen::Index>(i)] = held[i] ? 0.0 : -g[i];
        const double stop = 1e-14 * b.norm();
        d.setZero();
        res = b;
        z = factor.solve(res);
        dir = z;
        double rz = res.dot(z);
        for (int it = 0; it < 5000 && res.norm() > stop; ++it) {
            multiply(dir, q);
            const double curvature = dir.dot(q);
            if (!(curvature > 0)) return false;
            const double alpha = rz / curvature;
            d += alpha * dir;
            res -= alpha * q;
            z = factor.solve(res);
            const double rz_next = res.dot(z);
            dir = z + (rz_next / rz) * dir;
            rz = rz_next;
        }
        if (!(res.norm() <= stop * 1e3)) return false;

        // The projected step, halved until the cost falls enough.
        double alpha = 1, trial_cost = cost;
        bool taken = false;
        for (int halving = 0; halving < 60; ++halving, alpha *= 0.5) {
            double decrease = 0;
            for (size_t i = 0; i < n; ++i) {
                trial[i] = held[i] ? x[i]
                                   : std::clamp(x[i] + alpha * d[static_cast<Eigen::Index>(i)], p->lower[i], p->upper[i]);
                decrease += g[i] * (trial[i] - x[i]);
            }
            trial_cost = evaluate(trial);
            if (trial_cost <= cost + 1e-4 * decrease) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            evaluate(x);  // r back at x
            break;
        }
        x.swap(trial);
        cost = trial_cost;
        gradient();
        was_inside = inside;
        was_held = held;
        classify();
        if (alpha == 1 && inside == was_inside && held == was_held) break;
    }
    // The end point must be a minimum to the general solver's gradient
    // tolerance, else the general solver takes the problem.
    double largest = 0;
    for (size_t i = 0; i < n; ++i)
        if (!held[i]) largest = std::max(largest, std::fabs(g[i]));
    double scale = 0;
    for (size_t k = 0; k < m; ++k) scale = std::max(scale, std::fabs(f.target[k]));
    if (largest > 1e-9 * (1 + scale)) return false;
    std::copy(x.begin(), x.end(), p->x.begin());
    if (final_cost) *final_cost = cost;
    if (iterations) *iterations = steps + 1;
    return true;
}

}  // namespace

int linear_lsq_solve(linear_lsq *p, int max_iterations, double *x_out, double *initial_cost, double *final_cost,
                     int32_t *iterations)
{
    if (!p || !x_out) return 0;
    if (p->coupled && p->uncoupled && solve_coupled(p, max_iterations, initial_cost, final_cost, iterations)) {
        std::copy(p->x.begin(), p->x.end(), x_out);
        return 1;
    }
    ceres::Solver::Options options;
    options.max_num_iterations = max_iterations < 1 ? 100 : max_iterations;
    options.function_tolerance = 1e-10;
    options.gradient_tolerance = 1e-12;
    options.parameter_tolerance = 1e-10;
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    // CXSparse: the lattice problems factor in a fraction of the time the
    // installed SuiteSparse takes (it goes through a slow BLAS), and unlike
    // Eigen's sparse Cholesky it shares no template code with our own Eigen
    // users, whose allocation differs from the library's build.
    options.sparse_linear_algebra_library_type = ceres::CX_SPARSE;
    // The problems are linear: the first step is the Gauss-Newton step, so
    // that an unbounded problem is solved exactly rather than to the cost
    // tolerance.
    options.initial_trust_region_radius = 1e16;
    options.logging_type = ceres::SILENT;
    ceres::Problem &problem = p->general();
    if (p->coupled && !p->factored.empty()) {
        // Conjugate gradients on the whole system, preconditioned by the
        // factor of the residuals without the couplings. A tight forcing
        // term makes each step the exact one to far below the tolerances
        // above, as the factorisation of the whole system would give it.
        options.linear_solver_type = ceres::CGNR;
        options.preconditioner_type = ceres::SUBSET;
        options.residual_blocks_for_subset_preconditioner.reserve(p->factored.size());
        options.residual_blocks_for_subset_preconditioner.insert(p->factored.begin(), p->factored.end());
        options.eta = 1e-12;
        options.max_linear_solver_iterations = 5000;
    }

    // Ceres projects its steps onto the bounds, which can stall while
    // variables lean on them. Variables on a bound whose gradient points out
    // of the box are held there and the rest solved again; a held variable
    // whose gradient turns inward is let go. Each pass continues from the
    // last and adds its iterations.
    const size_t n = p->x.size();
    std::vector<uint8_t> held(n, 0);
    bool usable = true, first = true;
    int32_t log_entries = 0;
    for (int pass = 0; pass < 32; ++pass) {
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        if (first && initial_cost) *initial_cost = summary.initial_cost;
        first = false;
        if (final_cost) *final_cost = summary.final_cost;
        log_entries += static_cast<int32_t>(summary.iterations.size());
        usable = summary.IsSolutionUsable();
        if (!usable) break;
        const std::vector<double> g = p->gradient();
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            if (p->lower[i] == p->upper[i]) continue;
            const double tolerance = 1e-12 * (1 + std::fabs(p->x[i]));
            const bool at_lower = p->x[i] <= p->lower[i] + tolerance, at_upper = p->x[i] >= p->upper[i] - tolerance;
            const bool hold = (at_lower && g[i] > 0) || (at_upper && g[i] < 0);
            if (hold == static_cast<bool>(held[i])) continue;
            if (hold) {
                p->x[i] = at_lower ? p->lower[i] : p->upper[i];
                problem.SetParameterBlockConstant(&p->x[i]);
            } else {
                problem.SetParameterBlockVariable(&p->x[i]);
            }
            held[i] = hold;
            changed = true;
        }
        if (!changed) break;
    }
    for (size_t i = 0; i < n; ++i)
        if (held[i]) problem.SetParameterBlockVariable(&p->x[i]);
    if (iterations) *iterations = log_entries;
    if (!usable) return 0;
    std::copy(p->x.begin(), p->x.end(), x_out);
    return 1;
}

void linear_lsq_free(linear_lsq *p) { delete p; }
