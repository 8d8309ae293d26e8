// The division model's distance, coverage tests, split and verdict shared by
// both radial-model checks, and their diagnostics line.

#include "radial_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "features/diagnostics.h"
#include "geometry/two_view.h"

namespace varelto::sift_radial {

// Measures the pixel distance of a point from a distorted epipolar line and holds the steps around
// a model search: input test, split, normalisation, final verdict and log line. split_matches sets
// a fifth of the matches aside as indices; verdict tests a finished model on that fifth first,
// then counts support over all matches and tests their coverage in both images. The functions
// share no state: results travel in Split and Report. input_ok has to pass first, since the later
// steps rely on equal lengths and on finite coordinates inside the image.
double curve_distance(const double line[3], double px, double py, double cx, double cy, double r2, double lambda)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double a = line[0], b = line[1], c = line[2];
    const double e = a * cx + b * cy + c;
    // Putting the undistortion into the line equation and multiplying by its denominator gives,
    // with q = p - c, the circle f|q|^2 + a qx + b qy + e = 0, which is a straight line when f is
    // 0.
    const double f = e * lambda / r2;
    const double g = a * a + b * b - 4.0 * f * e;
    if (!std::isfinite(g) || g < 0.0) return inf;
    const double qx = px - cx, qy = py - cy;
    const double d = std::hypot(2.0 * f * qx + a, 2.0 * f * qy + b);
    // The distance to the circle is |d - sqrt(g)| / (2|f|). Since d^2 - g is 4f times the circle's
    // left side, expanding by d + sqrt(g) cancels f, so lambda = 0 needs no branch. Line (3, 4,
    // -2500), point (100, 200), lambda 0: 2 * 1400 / (5 + 5) = 280.
    const double den = d + std::sqrt(g);
    if (!(den > 1e-20)) return inf;
    return 2.0 * std::fabs(f * (qx * qx + qy * qy) + a * qx + b * qy + e) / den;
}

bool coverage_ok(const std::vector<Point> &points, const std::vector<uint8_t> &mask, Size size)
{
    bool cells[16] = {};
    float max_x = 0.0f, max_y = 0.0f;
    float min_x = static_cast<float>(size.width), min_y = static_cast<float>(size.height);
    bool any = false;
    const size_t n = std::min(points.size(), mask.size());
    for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        any = true;
        const Point &p = points[i];
        // The clamp keeps the index inside the grid even for a point on or beyond the border.
        const int col = std::clamp(static_cast<int>(4.0f * p.x / size.width), 0, 3);
        const int row = std::clamp(static_cast<int>(4.0f * p.y / size.height), 0, 3);
        cells[row * 4 + col] = true;
        max_x = std::max(max_x, p.x);
        max_y = std::max(max_y, p.y);
        min_x = std::min(min_x, p.x);
        min_y = std::min(min_y, p.y);
    }
    if (!any) return false;
    const int occupied = static_cast<int>(std::count(std::begin(cells), std::end(cells), true));
    const double area = static_cast<double>(max_y - min_y) * static_cast<double>(max_x - min_x);
    // For 1000 x 750 this asks for six cells and a box of 60000 square pixels.
    return occupied > 5 && area >= 0.08 * size.width * static_cast<double>(size.height);
}

bool coverage_spread_ok(const std::vector<Point> &points, const std::vector<uint8_t> &mask, Size size)
{
    if (!coverage_ok(points, mask, size)) return false;
    const size_t n = std::min(points.size(), mask.size());
    double sx = 0.0, sy = 0.0;
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        sx += points[i].x;
        sy += points[i].y;
        ++count;
    }
    // coverage_ok has passed, so count is at least 6 here.
    const double mx = sx / count, my = sy / count;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        const double dx = points[i].x - mx, dy = points[i].y - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const double tr = sxx + syy;
    const double d = std::hypot(sxx - syy, 2.0 * sxy);
    // The scatter matrix has the eigenvalues (tr + d) / 2 and (tr - d) / 2; the common half drops
    // out of the comparison.
    return tr > 0.0 && tr - d > 0.001 * (tr + d);
}

int32_t planned_iterations(int32_t support, int32_t training)
{
    const double w = static_cast<double>(support) / training;
    const double p = std::pow(w, 7);
    // At w = 1 the budget formula would take ln 0, so full support gets a fixed count. For
    // comparison, w = 0.5 gives p = 1/128 and 1762 iterations.
    if (1.0 - p < 1e-12) return 64;
    const uint64_t budget = geometry::ransac_budget(w, 7, 1e-6, true);
    return static_cast<int32_t>(std::min<uint64_t>(2000, budget));
}

bool input_ok(const std::vector<Point> &pts1, const std::vector<Point> &pts2, Size size1, Size size2,
              double threshold, double ratio)
{
    if (pts1.size() != pts2.size() || pts1.size() < 40) return false;
    if (size1.width <= 0 || size1.height <= 0 || size2.width <= 0 || size2.height <= 0) return false;
    if (!std::isfinite(threshold) || !(threshold > 0.0)) return false;
    // The negated form also refuses NaN, for which every comparison is false.
    if (!(ratio > 0.0 && ratio <= 1.0)) return false;
    auto inside = [](const Point &p, Size s) {
        return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0f && p.y >= 0.0f && p.x < s.width &&
               p.y < s.height;
    };
    for (size_t i = 0; i < pts1.size(); ++i)
        if (!inside(pts1[i], size1) || !inside(pts2[i], size2)) return false;
    return true;
}

Split split_matches(const std::vector<Point> &pts1, const std::vector<Point> &pts2, std::mt19937 &rng)
{
    const int n = static_cast<int>(pts1.size());
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Sorting by coordinates first makes the split depend on the matches and the generator state,
    // not on the input order. Ties are identical matches, so their order does not matter.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return std::tie(pts1[a].x, pts1[a].y, pts2[a].x, pts2[a].y) <
               std::tie(pts1[b].x, pts1[b].y, pts2[b].x, pts2[b].y);
    });
    std::shuffle(order.begin(), order.end(), rng);
    // Validation is rounded up and taken from the end, training from the front, so they cannot
    // overlap: 41 matches give 9 and 32. Matches beyond the training cap are in neither list but
    // still count in verdict.
    const int nval = (n + 4) / 5;
    const int ntrain = std::min(n - nval, kTrainingCap);
    Split split;
    split.training.assign(order.begin(), order.begin() + ntrain);
    split.validation.assign(order.end() - nval, order.end());
    return split;
}

// Row-major transform that moves the image centre to the origin and the corners to distance 1. For
// 1000 x 750, d is 625 and the corner (1000, 750) maps to (0.8, 0.6).
void normalizer(Size size, double T[9])
{
    const double d = std::hypot(static_cast<double>(size.width), static_cast<double>(size.height)) / 2.0;
    T[0] = 1.0 / d;
    T[1] = 0.0;
    T[2] = -size.width / (2.0 * d);
    T[3] = 0.0;
    T[4] = 1.0 / d;
    T[5] = -size.height / (2.0 * d);
    T[6] = 0.0;
    T[7] = 0.0;
    T[8] = 1.0;
}

void mat3_mul(const double a[9], const double b[9], double out[9])
{
    // The local result lets out be the same array as a or b.
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    std::copy(r, r + 9, out);
}

void mat3_transpose(const double a[9], double out[9])
{
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[j * 3 + i] = a[i * 3 + j];
    std::copy(r, r + 9, out);
}

void verdict(Report &report, const std::vector<Point> &pts1, const std::vector<Point> &pts2, Size size1, Size size2,
             const Split &split, const std::function<double(int)> &residual, double threshold, int32_t min_support,
             double ratio, bool spread)
{
    const int n = static_cast<int>(pts1.size());
    const int nval = static_cast<int>(split.validation.size());
    // With 60 validation matches and ratio 0.35 this is 21; with 8 the floor demands that all of
    // them fit.
    report.validation_required = std::max(8, static_cast<int32_t>(std::ceil(nval * ratio)));
    report.validation_inliers = 0;
    for (int i : split.validation)
        if (residual(i) <= threshold) ++report.validation_inliers;
    if (report.validation_inliers < report.validation_required) {
        report.reason = "validation";
        return;
    }

    std::vector<uint8_t> mask(n, 0);
    std::vector<double> errors;
    for (int i = 0; i < n; ++i) {
        const double r = residual(i);
        // An infinite or NaN residual fails this test and counts as an outlier.
        if (r <= threshold) {
            mask[i] = 1;
            errors.push_back(r);
        }
    }
    const int required = std::max({min_support, static_cast<int32_t>(std::ceil(n * ratio)), 32});
    if (static_cast<int>(errors.size()) < required) {
        report.reason = "support";
        return;
    }
    const bool covered = spread ? coverage_spread_ok(pts1, mask, size1) && coverage_spread_ok(pts2, mask, size2)
                                : coverage_ok(pts1, mask, size1) && coverage_ok(pts2, mask, size2);
    if (!covered) {
        report.reason = "coverage";
        return;
    }
    // At least 32 errors exist here, so mid is valid. nth_element reorders errors, which no longer
    // need to line up with the mask. Inliers and mask are filled only from here on, so a rejection
    // leaves them untouched.
    const size_t mid = errors.size() / 2;
    std::nth_element(errors.begin(), errors.begin() + mid, errors.end());
    report.median_error = errors[mid];
    report.inliers = static_cast<int32_t>(errors.size());
    report.mask = std::move(mask);
    report.reason = "accepted";
}

std::string diagnostics_line(int32_t left, int32_t right, bool shared, const Report &report, int32_t min_support)
{
    char line[512];
    // snprintf cuts an overlong line and still terminates it; a null reason is printed as empty
    // text.
    std::snprintf(line, sizeof line,
                  "SIFT_RADIAL left=%d right=%d model=%s iterations=%d refinements=%d hypotheses=%d "
                  "lambda=%.6f,%.6f inliers=%d required=%d validation=%d/%d median_error=%.6f reason=%s\n",
                  left, right, shared ? "shared" : "independent", report.iterations, report.refinements,
                  report.hypotheses, report.lambda1, report.lambda2, report.inliers, min_support,
                  report.validation_inliers, report.validation_required, report.median_error,
                  report.reason ? report.reason : "");
    return line;
}

void report_diagnostics(int32_t left, int32_t right, bool shared, const Report &report, int32_t min_support)
{
    if (!sift_diagnostics_enabled()) return;
    std::fputs(diagnostics_line(left, right, shared, report, min_support).c_str(), stderr);
}

}  // namespace varelto::sift_radial
