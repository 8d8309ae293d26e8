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

// One residual g * (a . x - b) over k scalar parameter blocks, for the
// general solver.
class LinearResidual final : public ceres::CostFunction {
public:
    LinearResidual(const double *coefficient, int k, double weighted_target, double sqrt_weight)
        : coefficient_(coefficient, coefficient + k), weighted_target_(weighted_target), sqrt_weight_(sqrt_weight)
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

private:
    std::vector<double> coefficient_;
    double weighted_target_;
    double sqrt_weight_;
};

}  // namespace
}  // namespace varelto::mvs

struct linear_lsq {
    std::vector<double> x;
    std::vector<double> lower, upper;
    std::vector<uint8_t> bounded;  // set_bounds was called
    // Every residual in the order given, as flat arrays: residual r names
    // index[start[r] .. start[r + 1]) with the coefficients given (coefficient)
    // and times sqrt(weight) (a); its target and Huber threshold are times
    // sqrt(weight) too. Problems have many short residuals: one allocation
    // per residual would cost more than their solve.
    std::vector<size_t> start{0};
    std::vector<int> index;
    std::vector<double> coefficient, a;
    std::vector<double> sqrt_weight, target, huber;  // huber 0: no loss
    std::vector<uint8_t> is_coupling;
    bool coupled = false;
    // The general solver's problem, made from the above when first needed:
    // most problems never need it.
    std::vector<std::unique_ptr<varelto::mvs::LinearResidual>> costs;
    std::unique_ptr<ceres::Problem> problem;
    std::vector<ceres::ResidualBlockId> factored;  // its residuals that are not couplings
    // Scratch of add_row, kept between calls.
    std::vector<double *> blocks;

    size_t rows() const { return target.size(); }

    void add_to_general(size_t r)
    {
        const size_t k = start[r + 1] - start[r];
        costs.push_back(std::make_unique<varelto::mvs::LinearResidual>(
            &coefficient[start[r]], static_cast<int>(k), target[r], sqrt_weight[r]));
        blocks.clear();
        for (size_t e = start[r]; e < start[r + 1]; ++e) blocks.push_back(&x[static_cast<size_t>(index[e])]);
        ceres::LossFunction *loss = huber[r] > 0 ? new ceres::HuberLoss(huber[r]) : nullptr;
        const ceres::ResidualBlockId id = problem->AddResidualBlock(costs.back().get(), loss, blocks);
        if (!is_coupling[r]) factored.push_back(id);
    }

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
        for (size_t r = 0; r < rows(); ++r) add_to_general(r);
        return *problem;
    }

    // The gradient of the cost (half the sum of the losses of the squared
    // residuals) at x.
    std::vector<double> gradient() const
    {
        std::vector<double> g(x.size(), 0.0);
        for (size_t r = 0; r < rows(); ++r) {
            double v = -target[r];
            for (size_t e = start[r]; e < start[r + 1]; ++e) v += a[e] * x[static_cast<size_t>(index[e])];
            const double h = huber[r], s = h > 0 && std::fabs(v) > h ? h / std::fabs(v) : 1.0;
            for (size_t e = start[r]; e < start[r + 1]; ++e) g[static_cast<size_t>(index[e])] += s * v * a[e];
        }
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
    // A variable named twice counts once with its coefficients added (Ceres
    // refuses, by aborting, a residual that names a block twice).
    const size_t first = p->index.size();
    const double g = std::sqrt(weight);
    for (int i = 0; i < k; ++i) {
        size_t j = first;
        while (j < p->index.size() && p->index[j] != indices[i]) ++j;
        if (j == p->index.size()) {
            p->index.push_back(indices[i]);
            p->coefficient.push_back(coefficients[i]);
        } else {
            p->coefficient[j] += coefficients[i];
        }
    }
    for (size_t j = first; j < p->index.size(); ++j) p->a.push_back(g * p->coefficient[j]);
    p->start.push_back(p->index.size());
    p->sqrt_weight.push_back(g);
    p->target.push_back(g * target);
    p->huber.push_back(huber_scale > 0 ? g * huber_scale : 0);
    p->is_coupling.push_back(coupling ? 1 : 0);
    p->coupled = p->coupled || coupling;
    if (p->problem) p->add_to_general(p->rows() - 1);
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

// Minimises the problem by projected Newton steps on its piecewise
// quadratic cost (a Gauss-Newton step of the sparse normal equations,
// projected on the box): each step solves the normal equations of the
// residuals inside their Huber threshold, on the variables not held on a
// bound, with the sparse LDL^T factor of those residuals (its pattern and
// ordering found once). Couplings are kept out of the factor: with them the
// step is solved by conjugate gradients preconditioned with it. The cost is
// convex, so its minimum is the one the general solver reaches; once a full
// step leaves the set of residuals inside their threshold and the set of
// held variables as they were, the step was exact and the minimum is
// reached. False (x untouched) when the factor fails or the steps do not
// settle within max_iterations: the caller then solves the general way.
bool solve_newton(linear_lsq *p, int max_iterations, double *initial_cost, double *final_cost, int32_t *iterations)
{
    const size_t n = p->x.size();
    const size_t m = p->rows();
    const std::vector<size_t> &start = p->start;
    const std::vector<int> &index = p->index;
    const std::vector<double> &a = p->a, &target = p->target, &huber = p->huber;
    const std::vector<uint8_t> &coupling = p->is_coupling;
    const bool coupled = p->coupled;
    std::vector<double> x = p->x;

    std::vector<double> r(m);
    auto evaluate = [&](const std::vector<double> &at) {
        double cost = 0;
        for (size_t k = 0; k < m; ++k) {
            double v = -target[k];
            for (size_t e = start[k]; e < start[k + 1]; ++e) v += a[e] * at[static_cast<size_t>(index[e])];
            r[k] = v;
            const double h = huber[k];
            cost += h > 0 && std::fabs(v) > h ? h * std::fabs(v) - 0.5 * h * h : 0.5 * v * v;
        }
        return cost;
    };
    std::vector<double> g(n);
    auto gradient = [&]() {
        std::fill(g.begin(), g.end(), 0.0);
        for (size_t k = 0; k < m; ++k) {
            const double h = huber[k], v = r[k];
            const double s = h > 0 && std::fabs(v) > h ? (v > 0 ? h : -h) : v;
            for (size_t e = start[k]; e < start[k + 1]; ++e) g[static_cast<size_t>(index[e])] += s * a[e];
        }
    };

    // The residuals that name each variable, couplings left out.
    std::vector<size_t> by_variable_start(n + 1, 0);
    for (size_t k = 0; k < m; ++k)
        if (!coupling[k])
            for (size_t e = start[k]; e < start[k + 1]; ++e) ++by_variable_start[static_cast<size_t>(index[e]) + 1];
    for (size_t i = 0; i < n; ++i) by_variable_start[i + 1] += by_variable_start[i];
    std::vector<size_t> by_variable(by_variable_start[n]), entry_of(by_variable_start[n]);
    {
        std::vector<size_t> fill(by_variable_start.begin(), by_variable_start.end() - 1);
        for (size_t k = 0; k < m; ++k)
            if (!coupling[k])
                for (size_t e = start[k]; e < start[k + 1]; ++e) {
                    const size_t i = static_cast<size_t>(index[e]);
                    by_variable[fill[i]] = k;
                    entry_of[fill[i]++] = e;
                }
    }
    // The factor's pattern, upper triangle column by column: every pair of
    // variables of a residual that is not a coupling, and the diagonal.
    SparseMatrix h(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    {
        std::vector<int> outer_index(n + 1, 0), inner_index;
        inner_index.reserve(n + by_variable.size() * 2);
        std::vector<size_t> seen(n, SIZE_MAX);
        for (size_t j = 0; j < n; ++j) {
            const size_t first = inner_index.size();
            seen[j] = j;
            inner_index.push_back(static_cast<int>(j));
            for (size_t u = by_variable_start[j]; u < by_variable_start[j + 1]; ++u) {
                const size_t k = by_variable[u];
                for (size_t e = start[k]; e < start[k + 1]; ++e) {
                    const size_t i = static_cast<size_t>(index[e]);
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

    // held: on a bound with the gradient pointing out of the box, or
    // without curvature and gradient (named by no residual inside its
    // threshold): such a variable stays where it is.
    std::vector<uint8_t> inside(m), held(n), was_inside, was_held;
    std::vector<double> curvature(n);
    auto classify = [&]() {
        std::fill(curvature.begin(), curvature.end(), 0.0);
        for (size_t k = 0; k < m; ++k) {
            inside[k] = !(huber[k] > 0 && std::fabs(r[k]) > huber[k]);
            if (inside[k])
                for (size_t e = start[k]; e < start[k + 1]; ++e) curvature[static_cast<size_t>(index[e])] += a[e] * a[e];
        }
        for (size_t i = 0; i < n; ++i) {
            if (p->lower[i] == p->upper[i] || (curvature[i] == 0 && g[i] == 0)) {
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
            for (size_t e = start[k]; e < start[k + 1]; ++e) s += a[e] * v[index[e]];
            for (size_t e = start[k]; e < start[k + 1]; ++e) out[index[e]] += s * a[e];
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
                const double aj = a[entry_of[u]];
                for (size_t e = start[k]; e < start[k + 1]; ++e)
                    if (static_cast<size_t>(index[e]) <= j) column[static_cast<size_t>(index[e])] += a[e] * aj;
            }
            for (int e = from; e < to; ++e) {
                const size_t i = static_cast<size_t>(inner[e]);
                value[e] = held[i] ? 0.0 : column[i];
                column[i] = 0;
            }
        }
        factor.factorize(h);
        if (factor.info() != Eigen::Success) return false;

        for (size_t i = 0; i < n; ++i) b[static_cast<Eigen::Index>(i)] = held[i] ? 0.0 : -g[i];
        if (!coupled) {
            d = factor.solve(b);
        } else {
            // Conjugate gradients on H d = -g to far below the solver's
            // tolerances.
            const double stop = 1e-14 * b.norm();
            d.setZero();
            res = b;
            z = factor.solve(res);
            dir = z;
            double rz = res.dot(z);
            for (int it = 0; it < 5000 && res.norm() > stop; ++it) {
                multiply(dir, q);
                const double curv = dir.dot(q);
                if (!(curv > 0)) return false;
                const double alpha = rz / curv;
                d += alpha * dir;
                res -= alpha * q;
                z = factor.solve(res);
                const double rz_next = res.dot(z);
                dir = z + (rz_next / rz) * dir;
                rz = rz_next;
            }
            if (!(res.norm() <= stop * 1e3)) return false;
        }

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
    for (size_t k = 0; k < m; ++k) scale = std::max(scale, std::fabs(target[k]));
    if (largest > 1e-9 * (1 + scale)) return false;
    std::copy(x.begin(), x.end(), p->x.begin());
    if (final_cost) *final_cost = cost;
    if (iterations) *iterations = steps + 1;
    return true;
}

}  // namespace

namespace {

// Splits the problem into the sets of variables that no residual ties
// together (the colour channels and the groups of tiles of the colour
// adjustment, say) and minimises each with solve_newton: each set's factor
// is smaller than their sum would be and stays in cache over its conjugate
// gradients. Variables that no residual names stay as they are. False (x
// untouched) when any part fails.
bool solve_by_parts(linear_lsq *p, int max_iterations, double *initial_cost, double *final_cost, int32_t *iterations)
{
    const size_t n = p->x.size(), m = p->rows();
    std::vector<int> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = static_cast<int>(i);
    auto root = [&](int i) {
        while (parent[static_cast<size_t>(i)] != i) {
            parent[static_cast<size_t>(i)] = parent[static_cast<size_t>(parent[static_cast<size_t>(i)])];
            i = parent[static_cast<size_t>(i)];
        }
        return i;
    };
    for (size_t k = 0; k < m; ++k) {
        const int first = root(p->index[p->start[k]]);
        for (size_t e = p->start[k] + 1; e < p->start[k + 1]; ++e) {
            const int other = root(p->index[e]);
            if (other != first) parent[static_cast<size_t>(std::max(other, first))] = std::min(other, first);
        }
    }
    // Parts numbered by their first variable; -1 for a variable no residual
    // names.
    std::vector<int> part_of_root(n, -1), part(n, -1), local(n, -1);
    std::vector<uint8_t> named(n, 0);
    for (int i : p->index) named[static_cast<size_t>(i)] = 1;
    int parts = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!named[i]) continue;
        const size_t r = static_cast<size_t>(root(static_cast<int>(i)));
        if (part_of_root[r] < 0) part_of_root[r] = parts++;
        part[i] = part_of_root[r];
    }
    if (parts <= 1) return solve_newton(p, max_iterations, initial_cost, final_cost, iterations);

    std::vector<std::unique_ptr<linear_lsq>> sub(static_cast<size_t>(parts));
    std::vector<std::vector<size_t>> variables(static_cast<size_t>(parts));
    {
        std::vector<size_t> count(static_cast<size_t>(parts), 0), rows(static_cast<size_t>(parts), 0),
            entries(static_cast<size_t>(parts), 0);
        for (size_t i = 0; i < n; ++i)
            if (part[i] >= 0) ++count[static_cast<size_t>(part[i])];
        for (size_t k = 0; k < m; ++k) {
            const size_t q = static_cast<size_t>(part[static_cast<size_t>(p->index[p->start[k]])]);
            ++rows[q];
            entries[q] += p->start[k + 1] - p->start[k];
        }
        for (size_t q = 0; q < sub.size(); ++q) {
            auto s = std::make_unique<linear_lsq>();
            variables[q].reserve(count[q]);
            for (auto *v : {&s->x, &s->lower, &s->upper}) v->reserve(count[q]);
            s->bounded.reserve(count[q]);
            for (auto *v : {&s->sqrt_weight, &s->target, &s->huber}) v->reserve(rows[q]);
            s->start.reserve(rows[q] + 1);
            s->is_coupling.reserve(rows[q]);
            s->index.reserve(entries[q]);
            s->coefficient.reserve(entries[q]);
            s->a.reserve(entries[q]);
            sub[q] = std::move(s);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (part[i] < 0) continue;
        linear_lsq &s = *sub[static_cast<size_t>(part[i])];
        local[i] = static_cast<int>(s.x.size());
        variables[static_cast<size_t>(part[i])].push_back(i);
        s.x.push_back(p->x[i]);
        s.lower.push_back(p->lower[i]);
        s.upper.push_back(p->upper[i]);
        s.bounded.push_back(p->bounded[i]);
    }
    for (size_t k = 0; k < m; ++k) {
        linear_lsq &s = *sub[static_cast<size_t>(part[static_cast<size_t>(p->index[p->start[k]])])];
        for (size_t e = p->start[k]; e < p->start[k + 1]; ++e) {
            s.index.push_back(local[static_cast<size_t>(p->index[e])]);
            s.coefficient.push_back(p->coefficient[e]);
            s.a.push_back(p->a[e]);
        }
        s.start.push_back(s.index.size());
        s.sqrt_weight.push_back(p->sqrt_weight[k]);
        s.target.push_back(p->target[k]);
        s.huber.push_back(p->huber[k]);
        s.is_coupling.push_back(p->is_coupling[k]);
        s.coupled = s.coupled || p->is_coupling[k];
    }
    double initial = 0, final = 0;
    int32_t most = 1;
    for (auto &s : sub) {
        double c0 = 0, c1 = 0;
        int32_t it = 0;
        if (!solve_newton(s.get(), max_iterations, &c0, &c1, &it)) return false;
        initial += c0;
        final += c1;
        most = std::max(most, it);
    }
    for (size_t q = 0; q < sub.size(); ++q)
        for (size_t j = 0; j < variables[q].size(); ++j) p->x[variables[q][j]] = sub[q]->x[j];
    if (initial_cost) *initial_cost = initial;
    if (final_cost) *final_cost = final;
    if (iterations) *iterations = most;
    return true;
}

}  // namespace

int linear_lsq_solve(linear_lsq *p, int max_iterations, double *x_out, double *initial_cost, double *final_cost,
                     int32_t *iterations)
{
    if (!p || !x_out) return 0;
    if (solve_by_parts(p, max_iterations, initial_cost, final_cost, iterations)) {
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
