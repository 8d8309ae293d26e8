// The radial-model check with one coefficient per image: a coarse grid of
// coefficient pairs with a robust fundamental matrix each, then pattern
// search and Levenberg-Marquardt refinement of the three best candidates.
// Undistorted coordinates are rounded to single precision before any line is
// formed.

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include "radial_model.h"

namespace varelto::sift_radial {
namespace {

// Estimates a fundamental matrix together with one division-model coefficient per image from the
// training matches, then hands the best model to verdict. check_independent validates the input,
// splits the matches and calls run, which generates candidates on a grid and improves the cheapest
// ones through refit and refine. Hypotheses from all three stages pass through score_training,
// which gives them a cost and also records the best acceptable one in best_. The candidates
// therefore only steer the search, while the reported result is read from best_.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kGrid[5] = {-0.6, -0.3, 0.0, 0.3, 0.6};
// Steps of the pattern search, largest first. They add up to 0.275, so one coefficient can move
// almost to the next grid value, 0.3 away.
constexpr double kSteps[4] = {0.15, 0.075, 0.035, 0.015};

// An all-zero F marks a model that could not be built, and an infinite cost one that was never
// scored. Such a hypothesis loses every "cost less than" comparison, so failures need no separate
// flag.
struct Hypothesis {
    std::array<double, 9> F{};
    double lambda1 = 0.0;
    double lambda2 = 0.0;
    double cost = kInf;
    int32_t support = 0;
};

bool in_range(double lambda)
{
    // NaN fails both comparisons and so counts as out of range.
    return lambda >= -kLambdaLimit && lambda <= kLambdaLimit;
}

// The undistorted point, rounded to single precision.
cv::Point2f undistort_single(const DivisionModel &m, const Point &p)
{
    double ux, uy;
    m.undistort(p.x, p.y, ux, uy);
    return {static_cast<float>(ux), static_cast<float>(uy)};
}

// A 3 x 3 estimate of the dependency with only finite values.
bool take_fundamental(const cv::Mat &F, std::array<double, 9> &out)
{
    // An estimator may return an empty matrix, or several solutions stacked in more than three
    // rows; neither is accepted.
    if (F.empty() || F.rows != 3 || F.cols != 3) return false;
    cv::Mat d;
    F.convertTo(d, CV_64F);
    for (int i = 0; i < 9; ++i) {
        const double v = d.at<double>(i / 3, i % 3);
        // By now out may be partly overwritten, so a caller must drop the hypothesis when this
        // returns false.
        if (!std::isfinite(v)) return false;
        out[i] = v;
    }
    return true;
}

// The residual of a match and the sign of its epipolar constraint.
double pair_residual(const std::array<double, 9> &F, const Point &p1, const Point &p2, const DivisionModel &m1,
                       const DivisionModel &m2, double *constraint = nullptr)
{
    const cv::Point2f u1 = undistort_single(m1, p1), u2 = undistort_single(m2, p2);
    double right[3], left[3];
    // The lines are formed from undistorted points, but the distances below are taken at the
    // measured points, through each image's own model. The larger of the two counts, so a match
    // must fit in both images.
    epipolar_lines(F.data(), u1.x, u1.y, u2.x, u2.y, right, left);
    if (constraint) *constraint = u2.x * right[0] + u2.y * right[1] + right[2];
    return std::max(m2.distance(right, p2.x, p2.y), m1.distance(left, p1.x, p1.y));
}

// The base is inherited privately, so Refine reaches what it needs through the public members. run
// fills training_ before anything is scored, because the other steps iterate over it.
class IndependentCheck : CheckBase {
public:
    using CheckBase::CheckBase;

    void run(const Split &split, int32_t min_support, double ratio);

    double residual(const Hypothesis &h, int i, double *constraint = nullptr) const
    {
        return pair_residual(h.F, pts1_[i], pts2_[i], DivisionModel(size1_, h.lambda1),
                               DivisionModel(size2_, h.lambda2), constraint);
    }
    Hypothesis model_from_params(const double *p) const;
    const std::vector<int> &training() const { return training_; }
    const std::vector<Point> &pts1() const { return pts1_; }
    const std::vector<Point> &pts2() const { return pts2_; }
    double threshold() const { return threshold_; }

private:
    void score_training(Hypothesis &h);
    Hypothesis refit(const Hypothesis &seed, double lambda1, double lambda2);
    void refine(Hypothesis &current);

    std::vector<int> training_;
    Hypothesis best_;
};

// The Levenberg-Marquardt callback: Huber-weighted signed residuals of the
// given inliers under the model of an 11-value parameter vector, and their
// Jacobian by central differences.
class Refine : public cv::LMSolver::Callback {
public:
    // Keeps a reference to the check, which must outlive the callback; the inlier list is owned
    // and stays fixed for the whole solver run.
    Refine(const IndependentCheck &check, std::vector<int> inliers)
        : check_(check), inliers_(std::move(inliers))
    {
    }

    bool compute(cv::InputArray param, cv::OutputArray err, cv::OutputArray J) const override
    {
        cv::Mat p = param.getMat();
        p.convertTo(p, CV_64F);
        const int m = static_cast<int>(inliers_.size());
        err.create(m, 1, CV_64F);
        cv::Mat e = err.getMat();
        residuals(p.ptr<double>(), e.ptr<double>());
        if (J.needed()) {
            J.create(m, 11, CV_64F);
            cv::Mat jac = J.getMat();
            std::vector<double> plus(m), minus(m);
            double q[11];
            for (int k = 0; k < 11; ++k) {
                std::copy(p.ptr<double>(), p.ptr<double>() + 11, q);
                // Evaluates at p + 1e-4 and then at p - 1e-4, hence the division by 2e-4. The
                // Jacobian costs 22 passes over the inliers.
                q[k] += 1e-4;
                residuals(q, plus.data());
                q[k] -= 2e-4;
                residuals(q, minus.data());
                for (int i = 0; i < m; ++i) jac.at<double>(i, k) = (plus[i] - minus[i]) / 2e-4;
            }
        }
        return true;
    }

private:
    void residuals(const double *param, double *out) const
    {
        const double t = check_.threshold();
        const Hypothesis h = check_.model_from_params(param);
        const bool failed = h.F == std::array<double, 9>{};
        for (size_t k = 0; k < inliers_.size(); ++k) {
            if (failed) {
                // The same magnitude that a residual capped at 10t gets below: sqrt(2t x 10t - t x
                // t) = sqrt(19) t. An unusable parameter vector is thus as bad as the worst fit,
                // yet finite for the solver.
                out[k] = std::sqrt(19.0) * t;
                continue;
            }
            double constraint = 0.0;
            double r = std::min(10.0 * t, check_.residual(h, inliers_[k], &constraint));
            // Beyond t the squared value grows only linearly with r. With t = 2, r = 6 becomes
            // sqrt(24 - 4) = 4.47; at r = t the formula gives t, so there is no jump.
            if (r > t) r = std::sqrt(2.0 * t * r - t * t);
            // The sign of the constraint lets a residual pass through zero instead of folding
            // there, which the central differences rely on.
            out[k] = constraint < 0.0 ? -r : r;
        }
    }

    const IndependentCheck &check_;
    std::vector<int> inliers_;
};

// Scores h on the training matches and may replace best_ as a side effect. The cost is a truncated
// sum of squares: with threshold 2, residuals 1 and 5 add 1 and 4.
void IndependentCheck::score_training(Hypothesis &h)
{
    h.support = 0;
    h.cost = 0.0;
    std::vector<uint8_t> mask(pts1_.size(), 0);
    const double t2 = threshold_ * threshold_;
    for (int i : training_) {
        const double r = residual(h, i);
        if (r <= threshold_) {
            ++h.support;
            mask[i] = 1;
        }
        // t2 has to be the first argument: std::min then returns it when r is NaN, so such a match
        // costs as much as an outlier.
        h.cost += std::min(t2, r * r);
    }
    // A hypothesis that fails the support or coverage test still keeps its cost and can guide the
    // search; it just cannot become the result.
    if (h.support > 15 && h.cost < best_.cost && coverage_ok(pts1_, mask, size1_) && coverage_ok(pts2_, mask, size2_))
        best_ = h;
}

// Picks the inliers under the seed's own F and coefficients, undistorts them with the new
// coefficients and solves for F again. Each failure returns an infinite cost, so callers need only
// compare costs.
Hypothesis IndependentCheck::refit(const Hypothesis &seed, double lambda1, double lambda2)
{
    Hypothesis out;
    out.lambda1 = lambda1;
    out.lambda2 = lambda2;
    if (!in_range(lambda1) || !in_range(lambda2)) return out;
    const DivisionModel m1(size1_, lambda1), m2(size2_, lambda2);
    std::vector<cv::Point2f> u1, u2;
    for (int i : training_) {
        if (residual(seed, i) > threshold_) continue;
        u1.push_back(undistort_single(m1, pts1_[i]));
        u2.push_back(undistort_single(m2, pts2_[i]));
    }
    if (static_cast<int>(u1.size()) < kMinInliers) return out;
    ++report_.hypotheses;
    try {
        // The eight-point method uses all the points given; the 3.0 and 0.99 have no effect on it.
        if (!take_fundamental(cv::findFundamentalMat(u1, u2, cv::FM_8POINT, 3.0, 0.99), out.F)) return out;
    } catch (const std::exception &) {
        return out;
    }
    score_training(out);
    return out;
}

// Turns the solver's 11 values, nine of a normalised F by rows and two unbounded coefficients,
// into a hypothesis that is not yet scored. F stays all zero if the values are unusable.
Hypothesis IndependentCheck::model_from_params(const double *p) const
{
    Hypothesis h;
    for (int i = 0; i < 11; ++i)
        if (!std::isfinite(p[i])) return h;
    cv::Mat Fn(3, 3, CV_64F, const_cast<double *>(p));
    cv::Mat w, u, vt;
    cv::SVD::compute(Fn, w, u, vt, cv::SVD::FULL_UV);
    const double w0 = w.at<double>(0), w1 = w.at<double>(1);
    // Rejects a zero matrix or one of rank one, which has no usable epipolar geometry; the negated
    // form also catches NaN.
    if (!(w1 > 1e-9 * w0)) return h;
    // Dropping the smallest singular value enforces rank two, and the division by the norm removes
    // the free scale. The solver can therefore vary all nine entries without constraints.
    const cv::Mat rank2 = u * cv::Mat::diag((cv::Mat_<double>(3, 1) << w0, w1, 0.0)) * vt;
    const double norm = cv::norm(rank2);
    if (!(norm > 1e-12)) return h;
    double fn[9], T2t[9], F[9];
    for (int i = 0; i < 9; ++i) fn[i] = rank2.at<double>(i / 3, i % 3) / norm;
    mat3_transpose(T2_, T2t);
    // Undoes the normalisation made in refine: F = T2^T Fn T1.
    mat3_mul(T2t, fn, F);
    mat3_mul(F, T1_, F);
    std::copy(F, F + 9, h.F.begin());
    // tanh keeps the coefficient within kLambdaLimit whatever value the solver tries.
    h.lambda1 = kLambdaLimit * std::tanh(p[9]);
    h.lambda2 = kLambdaLimit * std::tanh(p[10]);
    return h;
}

// Runs up to two rounds, the second with inliers chosen afresh under the improved model. current
// changes only when the cost on all training matches drops, not merely the solver's own error.
void IndependentCheck::refine(Hypothesis &current)
{
    for (int round = 0; round < 2; ++round) {
        std::vector<int> inliers;
        for (int i : training_)
            if (residual(current, i) <= threshold_) inliers.push_back(i);
        if (static_cast<int>(inliers.size()) < kMinInliers) return;

        // Fn = T2^-T F T1^-1, scaled to unit Frobenius norm.
        cv::Mat F(3, 3, CV_64F, current.F.data());
        cv::Mat T1(3, 3, CV_64F, T1_), T2(3, 3, CV_64F, T2_);
        cv::Mat Fn = T2.inv().t() * F * T1.inv();
        const double norm = cv::norm(Fn);
        if (!(norm > 0.0) || !std::isfinite(norm)) return;
        Fn /= norm;
        cv::Mat param(11, 1, CV_64F);
        for (int i = 0; i < 9; ++i) param.at<double>(i) = Fn.at<double>(i / 3, i % 3);
        // The inverse of the tanh mapping. A coefficient at the limit would give an infinite
        // parameter, so the ratio is clamped to 0.999, where atanh is about 3.8.
        param.at<double>(9) = std::atanh(std::clamp(current.lambda1 / kLambdaLimit, -0.999, 0.999));
        param.at<double>(10) = std::atanh(std::clamp(current.lambda2 / kLambdaLimit, -0.999, 0.999));
        try {
            cv::Ptr<cv::LMSolver::Callback> callback = cv::makePtr<Refine>(*this, std::move(inliers));
            cv::LMSolver::create(callback, 30, 1e-6)->run(param);
        } catch (const std::exception &) {
            return;
        }
        Hypothesis r = model_from_params(param.ptr<double>());
        if (r.F == std::array<double, 9>{}) return;
        score_training(r);
        if (!(r.cost < current.cost)) return;
        current = r;
    }
}

void IndependentCheck::run(const Split &split, int32_t min_support, double ratio)
{
    training_ = split.training;

    // Coarse grid of coefficient pairs.
    std::vector<Hypothesis> candidates;
    for (double l1 : kGrid) {
        for (double l2 : kGrid) {
            const DivisionModel m1(size1_, l1), m2(size2_, l2);
            std::vector<cv::Point2f> u1, u2;
            double scale = 1.0;
            for (int i : training_) {
                u1.push_back(undistort_single(m1, pts1_[i]));
                u2.push_back(undistort_single(m2, pts2_[i]));
                for (const auto &[m, p] : {std::pair{&m1, pts1_[i]}, std::pair{&m2, pts2_[i]}}) {
                    const double dx = p.x - m->cx, dy = p.y - m->cy;
                    const double q = m->lambda * (dx * dx + dy * dy) / m->r2;
                    // Largest local stretch of the undistortion along the radius, |1 - q| / (1 +
                    // q)^2, or across it, 1 / (1 + q), and at least 1. For q = -0.3 these are 2.65
                    // and 1.43. RANSAC measures in undistorted coordinates, so its threshold is
                    // widened by this factor.
                    scale = std::max({scale, std::fabs(1.0 - q) / ((1.0 + q) * (1.0 + q)), 1.0 / (1.0 + q)});
                }
            }
            ++report_.hypotheses;
            Hypothesis h;
            h.lambda1 = l1;
            h.lambda2 = l2;
            try {
                if (!take_fundamental(
                        cv::findFundamentalMat(u1, u2, cv::FM_RANSAC, scale * threshold_, 0.999, 2000), h.F))
                    continue;
            } catch (const std::exception &) {
                continue;
            }
            score_training(h);
            // Solves again from all inliers at the same coefficients, as the RANSAC matrix comes
            // from a small sample; the cheaper of the two is kept.
            Hypothesis h2 = refit(h, l1, l2);
            if (h.cost > h2.cost) h = h2;
            if (h.support >= kMinInliers) candidates.push_back(h);
        }
    }
    if (candidates.empty()) {
        report_.reason = "no_hypothesis";
        return;
    }
    // The stable sort leaves equal costs in grid order, so the three chosen do not depend on the
    // sort's implementation.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Hypothesis &a, const Hypothesis &b) { return a.cost < b.cost; });
    if (candidates.size() > 3) candidates.resize(3);

    for (const Hypothesis &candidate : candidates) {
        Hypothesis current = candidate;
        for (double w : kSteps) {
            // All eight probes of a step surround this fixed centre and use its inliers, even
            // after current has moved to a better probe. Probes outside the coefficient range
            // return an infinite cost and drop out.
            const Hypothesis centre = current;
            for (int j = -1; j <= 1; ++j) {
                for (int k = -1; k <= 1; ++k) {
                    if (j == 0 && k == 0) continue;
                    Hypothesis probe = refit(centre, centre.lambda1 + j * w, centre.lambda2 + k * w);
                    if (probe.cost < current.cost) current = probe;
                }
            }
        }
        refine(current);
    }

    // Candidates existed, but none passed the support and coverage tests in score_training.
    if (best_.support == 0) {
        report_.reason = "training_coverage";
        return;
    }
    report_.lambda1 = best_.lambda1;
    report_.lambda2 = best_.lambda2;
    const Hypothesis best = best_;
    verdict(report_, pts1_, pts2_, size1_, size2_, split, [&](int i) { return residual(best, i); }, threshold_,
            min_support, ratio, false);
}

}  // namespace

Report &check_independent(Report &report, const std::vector<Point> &pts1, const std::vector<Point> &pts2,
                          Size size1, Size size2, double threshold, int32_t min_support, double ratio)
{
    // Clears results of an earlier call, so rejected input returns a default report.
    report = Report{};
    if (!input_ok(pts1, pts2, size1, size2, threshold, ratio)) return report;
    // A fresh generator with a fixed seed makes the split repeatable for the same input.
    std::mt19937 rng(kSeed);
    const Split split = split_matches(pts1, pts2, rng);
    IndependentCheck(report, pts1, pts2, size1, size2, threshold).run(split, min_support, ratio);
    return report;
}

}  // namespace varelto::sift_radial
