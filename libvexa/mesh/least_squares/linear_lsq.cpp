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
    // index[start[r] .. start[r + 1]) with the coefficients given (coefficient);
    // its target and Huber threshold are times sqrt(weight). Problems have
    // many short residuals: one allocation per residual would cost more
    // than their solve. The coefficients times sqrt(weight) (a) are made
    // only by the solvers that read them whole (weigh), not while the rows
    // come in: a large problem's arrays are faulted in and copied as they
    // grow, and the by-parts solve makes its own.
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
    double weighted(size_t r, size_t e) const { return sqrt_weight[r] * coefficient[e]; }
    void weigh()
    {
        if (a.size() == index.size()) return;
        a.resize(index.size());
        for (size_t r = 0; r < rows(); ++r)
            for (size_t e = start[r]; e < start[r + 1]; ++e) a[e] = weighted(r, e);
    }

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

// The normal equations' pattern and factor of one part. Parts with the same
// residuals but their targets (the colour channels, say) share one: its
// pattern and ordering are found once, and the factor made for a set of
// residuals inside their threshold and of held variables is the same for
// every such part, so they step with one factor and their solves go
// through it together.
struct NewtonFactor {
    bool analysed = false;
    std::vector<size_t> by_variable_start, by_variable, entry_of;
    SparseMatrix h;
    std::vector<double> column;
    Eigen::SimplicialLDLT<SparseMatrix, Eigen::Upper, Eigen::AMDOrdering<int>> factor;
    bool factored = false;
    std::vector<uint8_t> factored_inside, factored_held;
    // Right-hand sides of a solve, interleaved in the factor's order: the
    // factor is read once for all of them.
    std::vector<double> work;
};

// One part's projected Newton iteration (see solve_newton).
struct NewtonPart {
    // Its targets, thresholds, bounds and start; the residuals' variables
    // and coefficients are those of shape, which the parts of a group share.
    linear_lsq *p = nullptr;
    const linear_lsq *shape = nullptr;
    std::vector<double> x, r, g, curvature, trial;
    std::vector<uint8_t> inside, held, was_inside, was_held;
    double cost = 0;
    int32_t steps = 0;
    bool done = false;
    Eigen::VectorXd b, d, res, z, dir, q;
    double stop = 0, rz = 0;
    bool iterating = false;

    double evaluate(const std::vector<double> &at)
    {
        const linear_lsq &s = *p, &f = *shape;
        double c = 0;
        for (size_t k = 0; k < s.rows(); ++k) {
            double v = -s.target[k];
            for (size_t e = f.start[k]; e < f.start[k + 1]; ++e) v += f.a[e] * at[static_cast<size_t>(f.index[e])];
            r[k] = v;
            const double h = s.huber[k];
            c += h > 0 && std::fabs(v) > h ? h * std::fabs(v) - 0.5 * h * h : 0.5 * v * v;
        }
        return c;
    }
    void gradient()
    {
        const linear_lsq &s = *p, &l = *shape;
        std::fill(g.begin(), g.end(), 0.0);
        for (size_t k = 0; k < s.rows(); ++k) {
            const double h = s.huber[k], v = r[k];
            const double f = h > 0 && std::fabs(v) > h ? (v > 0 ? h : -h) : v;
            for (size_t e = l.start[k]; e < l.start[k + 1]; ++e) g[static_cast<size_t>(l.index[e])] += f * l.a[e];
        }
    }
    // held: on a bound with the gradient pointing out of the box, or
    // without curvature and gradient (named by no residual inside its
    // threshold): such a variable stays where it is.
    void classify()
    {
        const linear_lsq &s = *p, &f = *shape;
        std::fill(curvature.begin(), curvature.end(), 0.0);
        for (size_t k = 0; k < s.rows(); ++k) {
            inside[k] = !(s.huber[k] > 0 && std::fabs(r[k]) > s.huber[k]);
            if (inside[k])
                for (size_t e = f.start[k]; e < f.start[k + 1]; ++e)
                    curvature[static_cast<size_t>(f.index[e])] += f.a[e] * f.a[e];
        }
        for (size_t i = 0; i < x.size(); ++i) {
            if (s.lower[i] == s.upper[i] || (curvature[i] == 0 && g[i] == 0)) {
                held[i] = 1;
                continue;
            }
            const double tolerance = 1e-12 * (1 + std::fabs(x[i]));
            const bool at_lower = x[i] <= s.lower[i] + tolerance, at_upper = x[i] >= s.upper[i] - tolerance;
            held[i] = (at_lower && g[i] > 0) || (at_upper && g[i] < 0);
        }
    }
};

// q = H dir for parts that share their residuals and their sets of
// residuals inside the threshold and of held variables (held ones pass
// through), in one pass over the residuals.
template <int K>
void multiply_together(NewtonPart *const *parts)
{
    const NewtonPart &like = *parts[0];
    const linear_lsq &s = *like.shape;
    const double *v[K];
    double *out[K];
    for (int c = 0; c < K; ++c) {
        parts[c]->q.setZero();
        v[c] = parts[c]->dir.data();
        out[c] = parts[c]->q.data();
    }
    for (size_t k = 0; k < s.rows(); ++k) {
        if (!like.inside[k]) continue;
        double sum[K] = {};
        for (size_t e = s.start[k]; e < s.start[k + 1]; ++e)
            for (int c = 0; c < K; ++c) sum[c] += s.a[e] * v[c][s.index[e]];
        for (size_t e = s.start[k]; e < s.start[k + 1]; ++e)
            for (int c = 0; c < K; ++c) out[c][s.index[e]] += sum[c] * s.a[e];
    }
    for (size_t i = 0; i < like.x.size(); ++i)
        if (like.held[i])
            for (int c = 0; c < K; ++c) out[c][i] = v[c][i];
}

void multiply_batch(std::vector<NewtonPart *> &parts)
{
    for (size_t at = 0; at < parts.size();) {
        const size_t k = std::min<size_t>(4, parts.size() - at);
        switch (k) {
        case 1: multiply_together<1>(parts.data() + at); break;
        case 2: multiply_together<2>(parts.data() + at); break;
        case 3: multiply_together<3>(parts.data() + at); break;
        default: multiply_together<4>(parts.data() + at); break;
        }
        at += k;
    }
}

// out[c] = factor^-1 in[c] for K right-hand sides at once, as the factor's
// own solve takes them one by one (same operations in the same order), with
// each column of the factor read once for all of them.
template <int K>
void solve_together(NewtonFactor &f, const Eigen::VectorXd *const *in, Eigen::VectorXd *const *out)
{
    const SparseMatrix &l = f.factor.matrixL().nestedExpression();
    const Eigen::VectorXd &diagonal = f.factor.vectorD();
    const Eigen::Index n = l.cols();
    // No ordering leaves the permutations empty: then they are the identity.
    const bool permuted = f.factor.permutationP().size() == n && f.factor.permutationPinv().size() == n;
    const int *p = f.factor.permutationP().indices().data();
    const int *pinv = f.factor.permutationPinv().indices().data();
    const int *outer = l.outerIndexPtr(), *inner = l.innerIndexPtr();
    const double *value = l.valuePtr();
    f.work.resize(static_cast<size_t>(n) * K);
    double *w = f.work.data();
    for (Eigen::Index i = 0; i < n; ++i)
        for (int c = 0; c < K; ++c) w[static_cast<size_t>(permuted ? p[i] : i) * K + c] = (*in[c])[i];
    // L y = b, column by column.
    for (Eigen::Index j = 0; j < n; ++j) {
        const double *t = w + static_cast<size_t>(j) * K;
        for (int e = outer[j]; e < outer[j + 1]; ++e) {
            if (inner[e] <= j) continue;
            double *o = w + static_cast<size_t>(inner[e]) * K;
            for (int c = 0; c < K; ++c) o[c] -= t[c] * value[e];
        }
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        const double inverse = 1.0 / diagonal[i];
        for (int c = 0; c < K; ++c) w[static_cast<size_t>(i) * K + c] = inverse * w[static_cast<size_t>(i) * K + c];
    }
    // L^T x = y, row by row from the last.
    for (Eigen::Index j = n - 1; j >= 0; --j) {
        double t[K];
        for (int c = 0; c < K; ++c) t[c] = w[static_cast<size_t>(j) * K + c];
        for (int e = outer[j]; e < outer[j + 1]; ++e) {
            if (inner[e] <= j) continue;
            const double *o = w + static_cast<size_t>(inner[e]) * K;
            for (int c = 0; c < K; ++c) t[c] -= value[e] * o[c];
        }
        for (int c = 0; c < K; ++c) w[static_cast<size_t>(j) * K + c] = t[c];
    }
    for (Eigen::Index i = 0; i < n; ++i)
        for (int c = 0; c < K; ++c) (*out[c])[permuted ? pinv[i] : i] = w[static_cast<size_t>(i) * K + c];
}

void solve_batch(NewtonFactor &f, std::vector<const Eigen::VectorXd *> &in, std::vector<Eigen::VectorXd *> &out)
{
    for (size_t at = 0; at < in.size();) {
        const size_t k = std::min<size_t>(4, in.size() - at);
        const Eigen::VectorXd *const *i = in.data() + at;
        Eigen::VectorXd *const *o = out.data() + at;
        switch (k) {
        case 1: solve_together<1>(f, i, o); break;
        case 2: solve_together<2>(f, i, o); break;
        case 3: solve_together<3>(f, i, o); break;
        default: solve_together<4>(f, i, o); break;
        }
        at += k;
    }
}

// Minimises each part by projected Newton steps on its piecewise quadratic
// cost (a Gauss-Newton step of the sparse normal equations, projected on the
// box): each step solves the normal equations of the residuals inside their
// Huber threshold, on the variables not held on a bound, with the sparse
// LDL^T factor of those residuals (its pattern and ordering found once).
// Couplings are kept out of the factor: with them the step is solved by
// conjugate gradients preconditioned with it. The cost is convex, so its
// minimum is the one the general solver reaches; once a full step leaves the
// set of residuals inside their threshold and the set of held variables as
// they were, the step was exact and the minimum is reached. The parts have
// the same residuals but their targets, bounds and thresholds (the first
// part holds the residuals' variables, coefficients and kinds for all);
// they step side by side, and those whose step needs the same factor solve
// with it together. False (nothing written) when a factor fails or a part's
// steps do not settle within max_iterations: the caller then solves the
// general way.
bool solve_newton(const std::vector<linear_lsq *> &parts, int max_iterations, NewtonFactor &shared,
                  std::vector<double> &initial_costs, std::vector<double> &final_costs,
                  std::vector<int32_t> &iterations)
{
    const linear_lsq &first = *parts.front();
    const size_t n = first.x.size();
    const size_t m = first.rows();
    const std::vector<size_t> &start = first.start;
    const std::vector<int> &index = first.index;
    const std::vector<double> &a = first.a;
    const std::vector<uint8_t> &coupling = first.is_coupling;
    const bool coupled = first.coupled;

    std::vector<size_t> &by_variable_start = shared.by_variable_start, &by_variable = shared.by_variable,
                        &entry_of = shared.entry_of;
    SparseMatrix &h = shared.h;
    auto &factor = shared.factor;
    if (!shared.analysed) {
        // The residuals that name each variable with a coefficient other
        // than zero, couplings left out. A zero coefficient adds nothing to
        // H: kept in its pattern it would only add fill (a point on a face of
        // a lattice cell gives the four corners of the opposite face weight
        // zero; named, they would tie two more layers of nodes across a
        // seam between tiles).
        by_variable_start.assign(n + 1, 0);
        for (size_t k = 0; k < m; ++k)
            if (!coupling[k])
                for (size_t e = start[k]; e < start[k + 1]; ++e)
                    if (a[e] != 0) ++by_variable_start[static_cast<size_t>(index[e]) + 1];
        for (size_t i = 0; i < n; ++i) by_variable_start[i + 1] += by_variable_start[i];
        by_variable.resize(by_variable_start[n]);
        entry_of.resize(by_variable_start[n]);
        {
            std::vector<size_t> fill(by_variable_start.begin(), by_variable_start.end() - 1);
            for (size_t k = 0; k < m; ++k)
                if (!coupling[k])
                    for (size_t e = start[k]; e < start[k + 1]; ++e) {
                        if (a[e] == 0) continue;
                        const size_t i = static_cast<size_t>(index[e]);
                        by_variable[fill[i]] = k;
                        entry_of[fill[i]++] = e;
                    }
        }
        // The factor's pattern, upper triangle column by column: every pair
        // of variables of a residual that is not a coupling, both with a
        // coefficient other than zero, and the diagonal.
        h.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        std::vector<int> outer_index(n + 1, 0), inner_index;
        inner_index.reserve(n + by_variable.size() * 2);
        std::vector<size_t> seen(n, SIZE_MAX);
        for (size_t j = 0; j < n; ++j) {
            const size_t from = inner_index.size();
            seen[j] = j;
            inner_index.push_back(static_cast<int>(j));
            for (size_t u = by_variable_start[j]; u < by_variable_start[j + 1]; ++u) {
                const size_t k = by_variable[u];
                for (size_t e = start[k]; e < start[k + 1]; ++e) {
                    const size_t i = static_cast<size_t>(index[e]);
                    if (i < j && seen[i] != j && a[e] != 0) {
                        seen[i] = j;
                        inner_index.push_back(static_cast<int>(i));
                    }
                }
            }
            std::sort(inner_index.begin() + static_cast<std::ptrdiff_t>(from), inner_index.end());
            outer_index[j + 1] = static_cast<int>(inner_index.size());
        }
        h.resizeNonZeros(static_cast<Eigen::Index>(inner_index.size()));
        std::copy(outer_index.begin(), outer_index.end(), h.outerIndexPtr());
        std::copy(inner_index.begin(), inner_index.end(), h.innerIndexPtr());
        shared.column.assign(n, 0.0);
        factor.analyzePattern(h);
        if (factor.info() != Eigen::Success) return false;
        shared.analysed = true;
    }
    const int *outer = h.outerIndexPtr(), *inner = h.innerIndexPtr();
    double *value = h.valuePtr();
    std::vector<double> &column = shared.column;

    // The factor of the step of part s, unless it is the one made last.
    auto factorise = [&](const NewtonPart &s) {
        if (shared.factored && shared.factored_inside == s.inside && shared.factored_held == s.held) return true;
        // H's columns over the residuals inside their threshold, summed in
        // a dense column and gathered into the pattern; held variables get
        // a unit row and column.
        shared.factored = false;
        for (size_t j = 0; j < n; ++j) {
            const int from = outer[j], to = outer[j + 1];
            if (s.held[j]) {
                for (int e = from; e < to; ++e) value[e] = inner[e] == static_cast<int>(j) ? 1.0 : 0.0;
                continue;
            }
            for (size_t u = by_variable_start[j]; u < by_variable_start[j + 1]; ++u) {
                const size_t k = by_variable[u];
                if (!s.inside[k]) continue;
                const double aj = a[entry_of[u]];
                for (size_t e = start[k]; e < start[k + 1]; ++e)
                    if (static_cast<size_t>(index[e]) <= j && a[e] != 0)
                        column[static_cast<size_t>(index[e])] += a[e] * aj;
            }
            for (int e = from; e < to; ++e) {
                const size_t i = static_cast<size_t>(inner[e]);
                value[e] = s.held[i] ? 0.0 : column[i];
                column[i] = 0;
            }
        }
        factor.factorize(h);
        if (factor.info() != Eigen::Success) return false;
        shared.factored = true;
        shared.factored_inside = s.inside;
        shared.factored_held = s.held;
        return true;
    };

    const Eigen::Index N = static_cast<Eigen::Index>(n);
    std::vector<NewtonPart> state(parts.size());
    for (size_t q = 0; q < parts.size(); ++q) {
        NewtonPart &s = state[q];
        s.p = parts[q];
        s.shape = &first;
        s.x = s.p->x;
        s.r.resize(m);
        s.g.resize(n);
        s.curvature.resize(n);
        s.trial.resize(n);
        s.inside.resize(m);
        s.held.resize(n);
        for (Eigen::VectorXd *v : {&s.b, &s.d, &s.res, &s.z, &s.dir, &s.q}) v->resize(N);
        s.cost = s.evaluate(s.x);
        initial_costs[q] = s.cost;
        s.gradient();
        s.classify();
    }
    const int limit = max_iterations < 1 ? 100 : max_iterations;
    std::vector<NewtonPart *> stepping, batch, iterating;
    std::vector<const Eigen::VectorXd *> in;
    std::vector<Eigen::VectorXd *> out;
    for (;;) {
        stepping.clear();
        for (NewtonPart &s : state) {
            if (s.done) continue;
            bool stationary = true;
            for (size_t i = 0; i < n && stationary; ++i) stationary = s.held[i] || s.g[i] == 0;
            if (stationary) {
                s.done = true;
                continue;
            }
            if (s.steps == limit) return false;
            ++s.steps;
            for (size_t i = 0; i < n; ++i) s.b[static_cast<Eigen::Index>(i)] = s.held[i] ? 0.0 : -s.g[i];
            stepping.push_back(&s);
        }
        if (stepping.empty()) break;

        // The steps, in batches of parts that need the same factor.
        for (size_t next = 0; next < stepping.size();) {
            if (!factorise(*stepping[next])) return false;
            // The parts left that need this factor, moved first.
            const auto rest = std::stable_partition(
                stepping.begin() + static_cast<std::ptrdiff_t>(next), stepping.end(), [&](const NewtonPart *s) {
                    return s->inside == shared.factored_inside && s->held == shared.factored_held;
                });
            batch.assign(stepping.begin() + static_cast<std::ptrdiff_t>(next), rest);
            next += batch.size();

            in.clear();
            out.clear();
            if (!coupled) {
                for (NewtonPart *s : batch) {
                    in.push_back(&s->b);
                    out.push_back(&s->d);
                }
                solve_batch(shared, in, out);
                continue;
            }
            // Conjugate gradients on H d = -g to far below the solver's
            // tolerances, each part to its own end.
            for (NewtonPart *s : batch) {
                s->stop = 1e-14 * s->b.norm();
                s->d.setZero();
                s->res = s->b;
                in.push_back(&s->res);
                out.push_back(&s->z);
            }
            solve_batch(shared, in, out);
            for (NewtonPart *s : batch) {
                s->dir = s->z;
                s->rz = s->res.dot(s->z);
                s->iterating = s->res.norm() > s->stop;
            }
            for (int it = 0; it < 5000; ++it) {
                in.clear();
                out.clear();
                iterating.clear();
                for (NewtonPart *s : batch)
                    if (s->iterating) iterating.push_back(s);
                multiply_batch(iterating);
                for (NewtonPart *s : iterating) {
                    const double curv = s->dir.dot(s->q);
                    if (!(curv > 0)) return false;
                    const double alpha = s->rz / curv;
                    s->d += alpha * s->dir;
                    s->res -= alpha * s->q;
                    in.push_back(&s->res);
                    out.push_back(&s->z);
                }
                if (in.empty()) break;
                solve_batch(shared, in, out);
                for (NewtonPart *s : batch) {
                    if (!s->iterating) continue;
                    const double rz_next = s->res.dot(s->z);
                    s->dir = s->z + (rz_next / s->rz) * s->dir;
                    s->rz = rz_next;
                    s->iterating = it + 1 < 5000 && s->res.norm() > s->stop;
                }
            }
            for (NewtonPart *s : batch)
                if (!(s->res.norm() <= s->stop * 1e3)) return false;
        }

        for (NewtonPart *s : stepping) {
            // The projected step, halved until the cost falls enough.
            const linear_lsq &l = *s->p;
            double alpha = 1, trial_cost = s->cost;
            bool taken = false;
            for (int halving = 0; halving < 60; ++halving, alpha *= 0.5) {
                double decrease = 0;
                for (size_t i = 0; i < n; ++i) {
                    s->trial[i] = s->held[i] ? s->x[i]
                                             : std::clamp(s->x[i] + alpha * s->d[static_cast<Eigen::Index>(i)],
                                                          l.lower[i], l.upper[i]);
                    decrease += s->g[i] * (s->trial[i] - s->x[i]);
                }
                trial_cost = s->evaluate(s->trial);
                if (trial_cost <= s->cost + 1e-4 * decrease) {
                    taken = true;
                    break;
                }
            }
            if (!taken) {
                s->evaluate(s->x);  // r back at x
                s->done = true;
                continue;
            }
            s->x.swap(s->trial);
            s->cost = trial_cost;
            s->gradient();
            s->was_inside = s->inside;
            s->was_held = s->held;
            s->classify();
            if (alpha == 1 && s->inside == s->was_inside && s->held == s->was_held) s->done = true;
        }
    }
    // Each end point must be a minimum to the general solver's gradient
    // tolerance, else the general solver takes the problem.
    for (NewtonPart &s : state) {
        double largest = 0;
        for (size_t i = 0; i < n; ++i)
            if (!s.held[i]) largest = std::max(largest, std::fabs(s.g[i]));
        double scale = 0;
        for (size_t k = 0; k < m; ++k) scale = std::max(scale, std::fabs(s.p->target[k]));
        if (largest > 1e-9 * (1 + scale)) return false;
    }
    for (size_t q = 0; q < state.size(); ++q) {
        std::copy(state[q].x.begin(), state[q].x.end(), parts[q]->x.begin());
        final_costs[q] = state[q].cost;
        iterations[q] = state[q].steps + 1;
    }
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
    // A zero coefficient ties nothing. Each residual goes with the part of
    // its first variable of a coefficient other than zero (of its first
    // variable when it has none).
    auto lead = [&](size_t k) {
        size_t e = p->start[k];
        while (e < p->start[k + 1] && p->weighted(k, e) == 0) ++e;
        return e < p->start[k + 1] ? e : p->start[k];
    };
    for (size_t k = 0; k < m; ++k) {
        size_t e = lead(k);
        const int first = root(p->index[e]);
        for (++e; e < p->start[k + 1]; ++e) {
            if (p->weighted(k, e) == 0) continue;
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
    if (parts <= 1) {
        NewtonFactor own;
        std::vector<double> c0(1), c1(1);
        std::vector<int32_t> it(1);
        p->weigh();
        if (!solve_newton({p}, max_iterations, own, c0, c1, it)) return false;
        if (initial_cost) *initial_cost = c0[0];
        if (final_cost) *final_cost = c1[0];
        if (iterations) *iterations = it[0];
        return true;
    }

    // The residuals of each part in order, and its variables numbered
    // within it.
    std::vector<size_t> count(static_cast<size_t>(parts), 0), row_start(static_cast<size_t>(parts) + 1, 0);
    std::vector<size_t> part_rows(m);
    for (size_t i = 0; i < n; ++i)
        if (part[i] >= 0) local[i] = static_cast<int>(count[static_cast<size_t>(part[i])]++);
    auto part_of_row = [&](size_t k) { return static_cast<size_t>(part[static_cast<size_t>(p->index[lead(k)])]); };
    for (size_t k = 0; k < m; ++k) ++row_start[part_of_row(k) + 1];
    for (size_t q = 0; q < static_cast<size_t>(parts); ++q) row_start[q + 1] += row_start[q];
    {
        std::vector<size_t> fill(row_start.begin(), row_start.end() - 1);
        for (size_t k = 0; k < m; ++k) part_rows[fill[part_of_row(k)]++] = k;
    }
    // Entries with a zero coefficient add nothing to a residual, its
    // gradient or H: the parts go without them (a residual may be left with
    // none and keeps its target).
    auto same_residuals = [&](size_t q, size_t u) {
        if (count[q] != count[u] || row_start[q + 1] - row_start[q] != row_start[u + 1] - row_start[u]) return false;
        for (size_t j = 0; j < row_start[q + 1] - row_start[q]; ++j) {
            const size_t k = part_rows[row_start[q] + j], l = part_rows[row_start[u] + j];
            if (p->is_coupling[k] != p->is_coupling[l]) return false;
            size_t e = p->start[k], f = p->start[l];
            for (;;) {
                while (e < p->start[k + 1] && p->weighted(k, e) == 0) ++e;
                while (f < p->start[l + 1] && p->weighted(l, f) == 0) ++f;
                if (e == p->start[k + 1] || f == p->start[l + 1]) {
                    if (e != p->start[k + 1] || f != p->start[l + 1]) return false;
                    break;
                }
                if (local[static_cast<size_t>(p->index[e])] != local[static_cast<size_t>(p->index[f])] ||
                    p->weighted(k, e) != p->weighted(l, f))
                    return false;
                ++e;
                ++f;
            }
        }
        return true;
    };
    // Parts with the same residuals but their targets, bounds and
    // thresholds (the same variables, coefficients and weights) are solved
    // together with one factor; the first of them holds the residuals for
    // all.
    std::vector<int> group_of(static_cast<size_t>(parts), -1);
    std::vector<std::vector<size_t>> group_parts;
    for (size_t q = 0; q < static_cast<size_t>(parts); ++q) {
        if (group_of[q] >= 0) continue;
        group_of[q] = static_cast<int>(group_parts.size());
        group_parts.push_back({q});
        for (size_t u = q + 1; u < static_cast<size_t>(parts); ++u)
            if (group_of[u] < 0 && same_residuals(q, u)) {
                group_of[u] = group_of[q];
                group_parts.back().push_back(u);
            }
    }

    // The parts hold what the Newton steps read; should one fail, the
    // general solver takes the whole problem.
    std::vector<std::unique_ptr<linear_lsq>> sub(static_cast<size_t>(parts));
    std::vector<std::vector<size_t>> variables(static_cast<size_t>(parts));
    for (size_t q = 0; q < sub.size(); ++q) {
        auto s = std::make_unique<linear_lsq>();
        const size_t rows = row_start[q + 1] - row_start[q];
        variables[q].reserve(count[q]);
        for (auto *v : {&s->x, &s->lower, &s->upper}) v->reserve(count[q]);
        for (auto *v : {&s->target, &s->huber}) v->reserve(rows);
        if (group_parts[static_cast<size_t>(group_of[q])].front() == q) {
            size_t entries = 0;
            for (size_t j = row_start[q]; j < row_start[q + 1]; ++j)
                entries += p->start[part_rows[j] + 1] - p->start[part_rows[j]];
            s->start.reserve(rows + 1);
            s->is_coupling.reserve(rows);
            s->index.reserve(entries);
            s->a.reserve(entries);
        }
        sub[q] = std::move(s);
    }
    for (size_t i = 0; i < n; ++i) {
        if (part[i] < 0) continue;
        linear_lsq &s = *sub[static_cast<size_t>(part[i])];
        variables[static_cast<size_t>(part[i])].push_back(i);
        s.x.push_back(p->x[i]);
        s.lower.push_back(p->lower[i]);
        s.upper.push_back(p->upper[i]);
    }
    for (size_t q = 0; q < sub.size(); ++q) {
        linear_lsq &s = *sub[q];
        const bool holds_residuals = group_parts[static_cast<size_t>(group_of[q])].front() == q;
        for (size_t j = row_start[q]; j < row_start[q + 1]; ++j) {
            const size_t k = part_rows[j];
            s.target.push_back(p->target[k]);
            s.huber.push_back(p->huber[k]);
            if (!holds_residuals) continue;
            for (size_t e = p->start[k]; e < p->start[k + 1]; ++e) {
                const double a = p->weighted(k, e);
                if (a == 0) continue;
                s.index.push_back(local[static_cast<size_t>(p->index[e])]);
                s.a.push_back(a);
            }
            s.start.push_back(s.index.size());
            s.is_coupling.push_back(p->is_coupling[k]);
            s.coupled = s.coupled || p->is_coupling[k];
        }
    }
    std::vector<std::vector<linear_lsq *>> groups(group_parts.size());
    for (size_t group = 0; group < groups.size(); ++group)
        for (size_t q : group_parts[group]) groups[group].push_back(sub[q].get());
    std::vector<double> part_initial(sub.size()), part_final(sub.size());
    std::vector<int32_t> part_iterations(sub.size());
    for (size_t group = 0; group < groups.size(); ++group) {
        NewtonFactor factor;
        const size_t k = groups[group].size();
        std::vector<double> c0(k), c1(k);
        std::vector<int32_t> it(k);
        if (!solve_newton(groups[group], max_iterations, factor, c0, c1, it)) return false;
        for (size_t q = 0, u = 0; q < sub.size(); ++q)
            if (group_of[q] == static_cast<int>(group)) {
                part_initial[q] = c0[u];
                part_final[q] = c1[u];
                part_iterations[q] = it[u++];
            }
    }
    double initial = 0, final = 0;
    int32_t most = 1;
    for (size_t q = 0; q < sub.size(); ++q) {
        initial += part_initial[q];
        final += part_final[q];
        most = std::max(most, part_iterations[q]);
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
    p->weigh();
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
