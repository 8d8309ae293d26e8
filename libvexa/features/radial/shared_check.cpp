// The radial-model check with one coefficient for both images: seven-point
// samples tried under five coefficients at once, the best model kept as two
// rotations, a singular-value ratio and a distortion parameter, refined by a
// Levenberg-Marquardt loop of its own. Everything in double precision.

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

constexpr double kInf = std::numeric_limits<double>::infinity();
// Order matters on ties: scores are compared strictly, so of two equally cheap models the one from
// the earlier coefficient stays, with 0.0 first. The outer values equal kLambdaLimit, which
// model_from_block has to clamp.
constexpr double kGrid[5] = {0.0, -0.3, 0.3, -0.6, 0.6};
constexpr int kMaxIterations = 2000;
constexpr int kMinIterations = 64;
constexpr int kMaxLoopRefinements = 32;

// U, V rotations (row-major), s = ln(sigma2 / sigma1), theta with
// lambda = 0.6 tanh(theta).
struct SharedModel {
    std::array<double, 9> U{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 9> V{1, 0, 0, 0, 1, 0, 0, 0, 1};
    double s = 0.0;
    double theta = 0.0;

    // tanh keeps lambda within 0.6 either way whatever step theta takes, so the refinement needs
    // no constraint. For a point inside its image the squared radius over r2 is at most 1, so the
    // divisor 1 + lambda * ratio stays at about 0.4 or more.
    double lambda() const { return kLambdaLimit * std::tanh(theta); }
};

struct Score {
    double cost = kInf;
    int32_t support = 0;
    bool valid = false;
};

// A value with its derivatives along the 8 update parameters (du, dv, ds,
// dtheta).
struct Jet {
    // v is the value, d the partial derivatives: 0-2 rotate U, 3-5 rotate V, 6 moves s and 7 moves
    // theta. refine_shared reads its step vector in the same order, so both must change together.
    double v = 0.0;
    std::array<double, 8> d{};

    Jet() = default;
    Jet(double value) : v(value) {}  // NOLINT: constants mix freely
};

Jet operator+(const Jet &a, const Jet &b)
{
    Jet r(a.v + b.v);
    for (int k = 0; k < 8; ++k) r.d[k] = a.d[k] + b.d[k];
    return r;
}
Jet operator-(const Jet &a, const Jet &b)
{
    Jet r(a.v - b.v);
    for (int k = 0; k < 8; ++k) r.d[k] = a.d[k] - b.d[k];
    return r;
}
Jet operator-(const Jet &a)
{
    Jet r(-a.v);
    for (int k = 0; k < 8; ++k) r.d[k] = -a.d[k];
    return r;
}
Jet operator*(const Jet &a, const Jet &b)
{
    Jet r(a.v * b.v);
    for (int k = 0; k < 8; ++k) r.d[k] = a.d[k] * b.v + a.v * b.d[k];
    return r;
}
Jet operator/(const Jet &a, const Jet &b)
{
    Jet r(a.v / b.v);
    for (int k = 0; k < 8; ++k) r.d[k] = (a.d[k] * b.v - a.v * b.d[k]) / (b.v * b.v);
    return r;
}
// Square root whose derivative is taken as 0 where the root is <= 1e-15.
Jet sqrt_jet(const Jet &a)
{
    Jet r(std::sqrt(a.v));
    if (r.v > 1e-15)
        for (int k = 0; k < 8; ++k) r.d[k] = a.d[k] / (2.0 * r.v);
    return r;
}

// Fn = U diag(1, e^s, 0) V^T.
void normalized_fundamental(const SharedModel &m, double Fn[9])
{
    // The third entry 0 makes Fn rank 2 by construction and the first entry 1 fixes its free
    // scale, so no update of the parameters can break either property.
    const double d[3] = {1.0, std::exp(m.s), 0.0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += m.U[i * 3 + k] * d[k] * m.V[j * 3 + k];
            Fn[i * 3 + j] = sum;
        }
}

void rodrigues_update(const double *delta, std::array<double, 9> &R)
{
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << delta[0], delta[1], delta[2]);
    cv::Mat dR;
    cv::Rodrigues(rvec, dR);
    // current is a view of R's memory, so the product goes to a separate matrix before it is
    // copied back. Multiplying a rotation on the left by dR leaves a rotation, and the derivatives
    // in shared_residual_jet assume this side.
    cv::Mat current(3, 3, CV_64F, R.data());
    cv::Mat updated = dR * current;
    for (int i = 0; i < 9; ++i) R[i] = updated.at<double>(i / 3, i % 3);
}

// Distance of the measured point from the distorted line, on jets; +infinity
// with zero derivatives where undefined.
Jet curve_distance_jet(const Jet line[3], double px, double py, const DivisionModel &m, const Jet &lambda)
{
    const Jet &a = line[0], &b = line[1], &c = line[2];
    // With q the offset from the centre, the line becomes the curve f |q|^2 + a qx + b qy + e = 0
    // in the distorted image: a circle, or a line when lambda or e is 0. Here e is the line's
    // value at the centre.
    const Jet e = a * m.cx + b * m.cy + c;
    const Jet f = e * lambda / m.r2;
    const Jet g = a * a + b * b - Jet(4.0) * f * e;
    if (!std::isfinite(g.v) || g.v < 0.0) return Jet(kInf);
    const double qx = px - m.cx, qy = py - m.cy;
    const Jet gx = Jet(2.0) * f * qx + a, gy = Jet(2.0) * f * qy + b;
    // 2 |num| / (|gradient| + sqrt(g)) is the exact distance to the circle and also holds for f =
    // 0, where dividing by f would fail. For a = b = 0, f = 1, e = -25 (radius 5) and q = (7, 0):
    // 2 * 24 / (14 + 10) = 2.
    const Jet den = sqrt_jet(gx * gx + gy * gy) + sqrt_jet(g);
    if (!(den.v > 1e-20)) return Jet(kInf);
    Jet num = f * (qx * qx + qy * qy) + a * qx + b * qy + e;
    if (num.v < 0.0) num = -num;
    return Jet(2.0) * num / den;
}

// Runs one check: run copies the training matches, samples and refines models on them, and leaves
// the best in best_ for the verdict. train1_, train2_ and training_ share one index, and run
// appends to the first two, so an object serves a single run.
class SharedCheck : CheckBase {
public:
    using CheckBase::CheckBase;

    void run(const Split &split, std::mt19937 &rng, int32_t min_support, double ratio);

private:
    void shared_fundamental(const SharedModel &m, double F[9]) const;
    double residual(const double F[9], double lambda, int i) const;
    Score score_shared(const SharedModel &m) const;
    SharedModel refine_shared(const SharedModel &start) const;
    Jet shared_residual_jet(const SharedModel &m, int i) const;
    void try_best(const SharedModel &m, const Score &s)
    {
        // A valid score has at least kMinInliers support, so best_score_.support is 0 exactly
        // while nothing has been kept; run relies on that.
        if (s.valid && s.cost < best_score_.cost) {
            best_ = m;
            best_score_ = s;
        }
    }

    std::vector<int> training_;
    std::vector<Point> train1_, train2_;
    SharedModel best_;
    Score best_score_;
};

// F = T2^T Fn T1 on undistorted pixel coordinates.
void SharedCheck::shared_fundamental(const SharedModel &m, double F[9]) const
{
    double Fn[9], T2t[9];
    normalized_fundamental(m, Fn);
    mat3_transpose(T2_, T2t);
    mat3_mul(T2t, Fn, F);
    mat3_mul(F, T1_, F);
}

double SharedCheck::residual(const double F[9], double lambda, int i) const
{
    // i counts in the full match lists, not in the training copies, so the verdict can ask for any
    // match. The worse of the two images decides.
    const DivisionModel m1(size1_, lambda), m2(size2_, lambda);
    double x1, y1, x2, y2;
    m1.undistort(pts1_[i].x, pts1_[i].y, x1, y1);
    m2.undistort(pts2_[i].x, pts2_[i].y, x2, y2);
    double right[3], left[3];
    epipolar_lines(F, x1, y1, x2, y2, right, left);
    return std::max(m1.distance(left, pts1_[i].x, pts1_[i].y), m2.distance(right, pts2_[i].x, pts2_[i].y));
}

Score SharedCheck::score_shared(const SharedModel &m) const
{
    const double lambda = m.lambda();
    double F[9];
    shared_fundamental(m, F);
    const DivisionModel m1(size1_, lambda), m2(size2_, lambda);
    // Each match adds its squared distance capped at t2, so an outlier costs the same however far
    // off. With a threshold of 3, distances 1 and 2 add 4 and count as support, while 1 and 5 add
    // 9 and do not.
    const double t2 = threshold_ * threshold_;
    Score s;
    s.cost = 0.0;
    std::vector<uint8_t> mask(training_.size(), 0);
    for (size_t k = 0; k < training_.size(); ++k) {
        const Point &p1 = train1_[k], &p2 = train2_[k];
        double x2, y2;
        m2.undistort(p2.x, p2.y, x2, y2);
        double left[3];
        left_line(F, x2, y2, left);
        const double d1 = m1.distance(left, p1.x, p1.y);
        // One distance over the threshold already settles the match as an outlier, so the other
        // image is skipped. The negated test sends NaN here as well.
        if (!(d1 <= threshold_)) {
            s.cost += t2;
            continue;
        }
        double x1, y1;
        m1.undistort(p1.x, p1.y, x1, y1);
        double right[3];
        right_line(F, x1, y1, right);
        const double d2 = m2.distance(right, p2.x, p2.y);
        const double r = std::max(d1, d2);
        if (r <= threshold_) {
            ++s.support;
            mask[k] = 1;
        }
        s.cost += std::min(t2, r * r);
    }
    s.valid = s.support >= kMinInliers && coverage_spread_ok(train1_, mask, size1_) &&
              coverage_spread_ok(train2_, mask, size2_);
    return s;
}

Jet SharedCheck::shared_residual_jet(const SharedModel &m, int k) const
{
    // Fn and its derivatives at a zero update: d/du_k = [e_k]x Fn,
    // d/dv_k = -Fn [e_k]x, d/ds = U diag(0, e^s, 0) V^T.
    double Fn[9];
    normalized_fundamental(m, Fn);
    std::array<Jet, 9> fn;
    for (int i = 0; i < 9; ++i) fn[i] = Jet(Fn[i]);
    for (int axis = 0; axis < 3; ++axis) {
        double E[9] = {};
        // E is the cross-product matrix of the axis: for axis 0, a1 = 1 and a2 = 2 give -1 in row
        // 1, column 2 and 1 in row 2, column 1.
        const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
        E[a1 * 3 + a2] = -1.0;
        E[a2 * 3 + a1] = 1.0;
        double left[9], right[9];
        mat3_mul(E, Fn, left);
        mat3_mul(Fn, E, right);
        for (int i = 0; i < 9; ++i) {
            fn[i].d[axis] = left[i];
            fn[i].d[3 + axis] = -right[i];
        }
    }
    const double es = std::exp(m.s);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) fn[i * 3 + j].d[6] = m.U[i * 3 + 1] * es * m.V[j * 3 + 1];

    // F = T2^T Fn T1 (constant matrices).
    double T2t[9];
    mat3_transpose(T2_, T2t);
    std::array<Jet, 9> F, tmp;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Jet sum;
            for (int k2 = 0; k2 < 3; ++k2) sum = sum + fn[k2 * 3 + j] * T2t[i * 3 + k2];
            tmp[i * 3 + j] = sum;
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Jet sum;
            for (int k2 = 0; k2 < 3; ++k2) sum = sum + tmp[i * 3 + k2] * T1_[k2 * 3 + j];
            F[i * 3 + j] = sum;
        }

    const double th = std::tanh(m.theta);
    Jet lambda(kLambdaLimit * th);
    lambda.d[7] = kLambdaLimit * (1.0 - th * th);

    // Built with 0 because only centre and r2 are read from them; the coefficient goes in as the
    // jet, so its derivative reaches both the points and the curves.
    const DivisionModel m1(size1_, 0.0), m2(size2_, 0.0);
    auto undistort = [&](const DivisionModel &dm, const Point &p, Jet &ux, Jet &uy) {
        const double dx = p.x - dm.cx, dy = p.y - dm.cy;
        const Jet k = Jet(1.0) + lambda * ((dx * dx + dy * dy) / dm.r2);
        ux = Jet(dm.cx) + Jet(dx) / k;
        uy = Jet(dm.cy) + Jet(dy) / k;
    };
    const Point &p1 = train1_[k], &p2 = train2_[k];
    Jet x1, y1, x2, y2;
    undistort(m1, p1, x1, y1);
    undistort(m2, p2, x2, y2);
    Jet right[3], left[3];
    right_line(F.data(), x1, y1, right);
    left_line(F.data(), x2, y2, left);
    const Jet d2 = curve_distance_jet(right, p2.x, p2.y, m2, lambda);
    const Jet d1 = curve_distance_jet(left, p1.x, p1.y, m1, lambda);
    // The larger distance brings its own derivatives with it. The sign follows x2^T F x1 and turns
    // value and derivatives together, so the products summed in refine_shared are the same for
    // either sign.
    Jet r = d1.v >= d2.v ? d1 : d2;
    const double constraint = x2.v * right[0].v + y2.v * right[1].v + right[2].v;
    if (constraint < 0.0) r = -r;
    return r;
}

// Damped least squares over the eight parameters, judged by score_shared: a step is taken only
// when that cost falls, so the result never costs more than the start, and a valid start never
// turns invalid.
SharedModel SharedCheck::refine_shared(const SharedModel &start) const
{
    SharedModel model = start;
    Score current = score_shared(model);
    double mu = 1e-3;
    for (int iteration = 0; iteration < 25; ++iteration) {
        cv::Matx<double, 8, 8> A = cv::Matx<double, 8, 8>::zeros();
        cv::Vec<double, 8> g = cv::Vec<double, 8>::all(0.0);
        int used = 0;
        for (size_t k = 0; k < training_.size(); ++k) {
            const Jet r = shared_residual_jet(model, static_cast<int>(k));
            // Past the threshold the cost is flat, so those matches give no direction; the set of
            // matches used is chosen anew in each iteration.
            if (!std::isfinite(r.v) || !(std::fabs(r.v) < threshold_)) continue;
            if (!std::all_of(r.d.begin(), r.d.end(), [](double v) { return std::isfinite(v); })) continue;
            for (int a = 0; a < 8; ++a) {
                g[a] += r.d[a] * r.v;
                for (int b = 0; b < 8; ++b) A(a, b) += r.d[a] * r.d[b];
            }
            ++used;
        }
        if (used < kMinInliers) break;
        // Damping grows with each diagonal entry, and the floor gives a parameter without effect a
        // positive pivot, which Cholesky needs: 0 becomes 1e-9 at mu = 1e-3.
        for (int a = 0; a < 8; ++a) A(a, a) += std::max(A(a, a), 1e-6) * mu;
        cv::Vec<double, 8> d;
        if (!cv::solve(A, -g, d, cv::DECOMP_CHOLESKY)) break;
        double l = 0.0;
        for (int a = 0; a < 8; ++a) l = std::max(l, std::fabs(d[a]));
        if (!std::isfinite(l)) break;
        // Scales the whole step, keeping its direction: a largest component of 2 multiplies all
        // eight by 0.25. The derivatives hold only near a zero update.
        if (l > 0.5) d *= 0.5 / l;

        SharedModel next = model;
        rodrigues_update(&d[0], next.U);
        rodrigues_update(&d[3], next.V);
        next.s = std::clamp(model.s + d[6], -16.0, 16.0);
        next.theta = std::clamp(model.theta + d[7], -8.0, 8.0);
        const Score s = score_shared(next);
        if (s.cost < current.cost && (!current.valid || s.valid)) {
            model = next;
            current = s;
            mu = std::max(0.3 * mu, 1e-8);
            if (l < 1e-7) break;
        } else {
            mu *= 10.0;
            if (mu > 1e8) break;
        }
    }
    return model;
}

// The model of a seven-point solution block, when its spectrum is usable.
bool model_from_block(const cv::Mat &block, double coefficient, SharedModel &m)
{
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(block.at<double>(i / 3, i % 3))) return false;
    cv::Mat w, u, vt;
    cv::SVD::compute(block, w, u, vt, cv::SVD::FULL_UV);
    const double w0 = w.at<double>(0), w1 = w.at<double>(1);
    if (!(w0 > 0.0) || !(w1 > 1e-8 * w0)) return false;
    // The third singular value is dropped, so the third columns of U and V
    // may change sign: both become proper rotations.
    if (cv::determinant(u) < 0) u.col(2) *= -1.0;
    cv::Mat v = vt.t();
    if (cv::determinant(v) < 0) v.col(2) *= -1.0;
    for (int i = 0; i < 9; ++i) {
        m.U[i] = u.at<double>(i / 3, i % 3);
        m.V[i] = v.at<double>(i / 3, i % 3);
    }
    // Only the ratio is kept, as the overall scale means nothing: values 4 and 2 give s = ln 0.5,
    // about -0.693.
    m.s = std::log(w1 / w0);
    // 0.6 / 0.6 = 1 has an infinite atanh; the clamp gives about 7.25 instead, inside the range of
    // 8 that refine_shared allows.
    m.theta = std::atanh(std::clamp(coefficient / kLambdaLimit, -0.999999, 0.999999));
    return true;
}

void SharedCheck::run(const Split &split, std::mt19937 &rng, int32_t min_support, double ratio)
{
    training_ = split.training;
    const int ntrain = static_cast<int>(training_.size());
    for (int i : training_) {
        train1_.push_back(pts1_[i]);
        train2_.push_back(pts2_[i]);
    }

    // The training points of each grid coefficient, undistorted and normalised.
    std::vector<cv::Point2f> grid1[5], grid2[5];
    for (int g = 0; g < 5; ++g) {
        const DivisionModel m1(size1_, kGrid[g]), m2(size2_, kGrid[g]);
        for (int k = 0; k < ntrain; ++k) {
            double x, y;
            m1.undistort(train1_[k].x, train1_[k].y, x, y);
            // Rounded to single precision before the normaliser and again after it; dropping
            // either can change the last bits of the solver's input and with them the results.
            x = static_cast<float>(x), y = static_cast<float>(y);
            grid1[g].emplace_back(static_cast<float>(T1_[0] * x + T1_[2]), static_cast<float>(T1_[4] * y + T1_[5]));
            m2.undistort(train2_[k].x, train2_[k].y, x, y);
            x = static_cast<float>(x), y = static_cast<float>(y);
            grid2[g].emplace_back(static_cast<float>(T2_[0] * x + T2_[2]), static_cast<float>(T2_[4] * y + T2_[5]));
        }
    }

    double lowest_cost = kInf;
    int32_t highest_support = 0;
    int planned = kMaxIterations;
    // With the smallest input of 40 matches, 8 validate and 32 train, so the redraw below can find
    // seven distinct indices. The sequence drawn depends on the standard library.
    std::uniform_int_distribution<int> draw(0, ntrain - 1);
    for (int iteration = 0; iteration < kMaxIterations;) {
        ++report_.iterations;
        int sample[7];
        for (int k = 0; k < 7; ++k) {
            int index;
            do {
                index = draw(rng);
            } while (std::find(sample, sample + k, index) != sample + k);
            sample[k] = index;
        }

        SharedModel candidate;
        double candidate_cost = kInf;
        bool have_candidate = false;
        for (int g = 0; g < 5; ++g) {
            std::vector<cv::Point2f> s1(7), s2(7);
            for (int k = 0; k < 7; ++k) {
                s1[k] = grid1[g][sample[k]];
                s2[k] = grid2[g][sample[k]];
            }
            cv::Mat solutions;
            try {
                // Returns up to three 3 x 3 solutions stacked by rows; 3.0 and 0.99 matter only to
                // the robust methods. A sample that makes the solver throw skips just this
                // coefficient.
                solutions = cv::findFundamentalMat(s1, s2, cv::FM_7POINT, 3.0, 0.99);
            } catch (const std::exception &) {
                continue;
            }
            if (solutions.empty() || solutions.cols != 3 || solutions.rows % 3 != 0) continue;
            solutions.convertTo(solutions, CV_64F);
            for (int b = 0; b < solutions.rows / 3; ++b) {
                SharedModel m;
                if (!model_from_block(solutions.rowRange(b * 3, b * 3 + 3), kGrid[g], m)) continue;
                ++report_.hypotheses;
                const Score s = score_shared(m);
                try_best(m, s);
                // A hypothesis is worth refining when it beats the run so far in cost or in
                // support, records which may come from different models. With records of 900 and
                // 40, a cost of 950 passes with support 41 but not with 40.
                if (s.support >= kMinInliers && (s.cost < lowest_cost || s.support > highest_support)) {
                    lowest_cost = std::min(lowest_cost, s.cost);
                    highest_support = std::max(highest_support, s.support);
                    if (s.cost < candidate_cost) {
                        candidate = m;
                        candidate_cost = s.cost;
                        have_candidate = true;
                    }
                }
            }
        }
        if (have_candidate && report_.refinements < kMaxLoopRefinements) {
            const SharedModel refined = refine_shared(candidate);
            ++report_.refinements;
            try_best(refined, score_shared(refined));
        }
        if (best_score_.support >= kMinInliers) planned = planned_iterations(best_score_.support, ntrain);
        ++iteration;
        if (iteration >= std::max(kMinIterations, planned)) break;
    }

    if (best_score_.support == 0) {
        report_.reason = "training_geometry";
        return;
    }
    // try_best keeps the earlier model unless refining lowers the cost, so the last pass cannot
    // make the result worse.
    const SharedModel refined = refine_shared(best_);
    ++report_.refinements;
    try_best(refined, score_shared(refined));

    const double lambda = best_.lambda();
    report_.lambda1 = report_.lambda2 = lambda;
    double F[9];
    shared_fundamental(best_, F);
    // Residuals can be asked for all matches, including those held back for validation, which no
    // step above has looked at.
    verdict(report_, pts1_, pts2_, size1_, size2_, split, [&](int i) { return residual(F, lambda, i); }, threshold_,
            min_support, ratio, true);
}

}  // namespace

// The report is reset first, so rejected input does not keep results of an earlier check. The
// split and the sampling share one generator, in that order; drawing from it in between would
// change the samples.
Report &check_shared(Report &report, const std::vector<Point> &pts1, const std::vector<Point> &pts2, Size size1,
                     Size size2, double threshold, int32_t min_support, double ratio)
{
    report = Report{};
    if (!input_ok(pts1, pts2, size1, size2, threshold, ratio)) return report;
    std::mt19937 rng(kSeed);
    const Split split = split_matches(pts1, pts2, rng);
    SharedCheck(report, pts1, pts2, size1, size2, threshold).run(split, rng, min_support, ratio);
    return report;
}

}  // namespace varelto::sift_radial
