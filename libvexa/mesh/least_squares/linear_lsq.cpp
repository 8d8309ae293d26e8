// The only Ceres user of texturing.
#include "mesh/least_squares/linear_lsq.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

namespace varelto::mvs {
namespace {

// One residual g * (a . x - b) over k scalar parameter blocks.
class LinearResidual final : public ceres::CostFunction {
public:
    LinearResidual(std::vector<double> coefficients, double weighted_target, double sqrt_weight)
        : coefficients_(std::move(coefficients)), weighted_target_(weighted_target), sqrt_weight_(sqrt_weight)
    {
        set_num_residuals(1);
        for (size_t i = 0; i < coefficients_.size(); ++i) mutable_parameter_block_sizes()->push_back(1);
    }

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override
    {
        double sum = 0;
        for (size_t i = 0; i < coefficients_.size(); ++i) sum += coefficients_[i] * parameters[i][0];
        residuals[0] = sqrt_weight_ * sum - weighted_target_;
        if (jacobians)
            for (size_t i = 0; i < coefficients_.size(); ++i)
                if (jacobians[i]) jacobians[i][0] = sqrt_weight_ * coefficients_[i];
        return true;
    }

private:
    std::vector<double> coefficients_;
    double weighted_target_;
    double sqrt_weight_;
};

}  // namespace
}  // namespace varelto::mvs

struct linear_lsq {
    // What each residual is, for the bound checks after a solve.
    struct Row {
        std::vector<int> index;
        std::vector<double> coefficient;  // times sqrt(weight)
        double target = 0;                // times sqrt(weight)
        double huber = 0;                 // threshold, 0 without loss
    };
    std::vector<double> x;
    std::vector<double> lower, upper;
    std::vector<Row> rows;
    ceres::Problem problem;
    // The residuals that are not couplings: the part of the normal equations
    // that is factorised when couplings exist.
    std::unordered_set<ceres::ResidualBlockId> factored;
    bool coupled = false;

    // The gradient of the cost (half the sum of the losses of the squared
    // residuals) at x.
    std::vector<double> gradient() const
    {
        std::vector<double> g(x.size(), 0.0);
        for (const Row &r : rows) {
            double value = -r.target;
            for (size_t i = 0; i < r.index.size(); ++i) value += r.coefficient[i] * x[static_cast<size_t>(r.index[i])];
            const double scale = r.huber > 0 && std::fabs(value) > r.huber ? r.huber / std::fabs(value) : 1.0;
            for (size_t i = 0; i < r.index.size(); ++i)
                g[static_cast<size_t>(r.index[i])] += scale * value * r.coefficient[i];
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
    for (double &v : p->x) p->problem.AddParameterBlock(&v, 1);
    return p.release();
}

int linear_lsq_set_bounds(linear_lsq *p, int index, double lower, double upper)
{
    if (!p || index < 0 || static_cast<size_t>(index) >= p->x.size() || lower > upper) return 0;
    double *v = &p->x[static_cast<size_t>(index)];
    // Ceres starts only from inside the box, and refuses a box of zero
    // width: such a variable is held at its value.
    *v = std::clamp(*v, lower, upper);
    if (lower == upper) {
        p->problem.SetParameterBlockConstant(v);
    } else if (p->problem.IsParameterBlockConstant(v)) {
        p->problem.SetParameterBlockVariable(v);
    }
    p->problem.SetParameterLowerBound(v, 0, lower);
    p->problem.SetParameterUpperBound(v, 0, upper);
    p->lower[static_cast<size_t>(index)] = lower;
    p->upper[static_cast<size_t>(index)] = upper;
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
    std::vector<int> merged_index;
    std::vector<double> merged_coefficient;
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
    std::vector<double *> blocks;
    blocks.reserve(merged_index.size());
    for (int i : merged_index) blocks.push_back(&p->x[static_cast<size_t>(i)]);
    const double g = std::sqrt(weight);
    linear_lsq::Row row{merged_index, merged_coefficient, g * target, huber_scale > 0 ? g * huber_scale : 0};
    for (double &a : row.coefficient) a *= g;
    ceres::LossFunction *loss = huber_scale > 0 ? new ceres::HuberLoss(g * huber_scale) : nullptr;
    const ceres::ResidualBlockId id = p->problem.AddResidualBlock(
        new varelto::mvs::LinearResidual(std::move(merged_coefficient), g * target, g), loss, blocks);
    if (coupling)
        p->coupled = true;
    else
        p->factored.insert(id);
    p->rows.push_back(std::move(row));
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

int linear_lsq_solve(linear_lsq *p, int max_iterations, double *x_out, double *initial_cost, double *final_cost,
                     int32_t *iterations)
{
    if (!p || !x_out) return 0;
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
    if (p->coupled && !p->factored.empty()) {
        // Conjugate gradients on the whole system, preconditioned by the
        // factor of the residuals without the couplings. A tight forcing
        // term makes each step the exact one to far below the tolerances
        // above, as the factorisation of the whole system would give it.
        options.linear_solver_type = ceres::CGNR;
        options.preconditioner_type = ceres::SUBSET;
        options.residual_blocks_for_subset_preconditioner = p->factored;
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
        ceres::Solve(options, &p->problem, &summary);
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
                p->problem.SetParameterBlockConstant(&p->x[i]);
            } else {
                p->problem.SetParameterBlockVariable(&p->x[i]);
            }
            held[i] = hold;
            changed = true;
        }
        if (!changed) break;
    }
    for (size_t i = 0; i < n; ++i)
        if (held[i]) p->problem.SetParameterBlockVariable(&p->x[i]);
    if (iterations) *iterations = log_entries;
    if (!usable) return 0;
    std::copy(p->x.begin(), p->x.end(), x_out);
    return 1;
}

void linear_lsq_free(linear_lsq *p) { delete p; }
