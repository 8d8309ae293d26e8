// Verification of a photo pair under epipolar geometry with a one-parameter
// radial distortion (division model) per image: the check the pair matcher
// falls back to when neither a fundamental matrix nor a homography explains
// enough matches of a distorted pair.
//
// Division model of an image: centre c = (width/2, height/2),
// R^2 = (width/2)^2 + (height/2)^2, coefficient lambda in [-0.6, 0.6]; a
// measured point p undistorts to c + (p - c) / (1 + lambda |p - c|^2 / R^2).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace varelto::sift_radial {

struct Point {
    float x;
    float y;
};

struct Size {
    int32_t width;
    int32_t height;
};

// The outcome of a check. The caller treats inliers != 0 as acceptance.
struct Report {
    int32_t iterations = 0;   // sampling iterations (shared variant only)
    int32_t refinements = 0;  // Levenberg-Marquardt refinements (shared variant only)
    std::vector<uint8_t> mask;  // one per match, 1 = inlier; empty unless accepted
    double lambda1 = 0.0;       // coefficients of the best model (equal in the shared variant)
    double lambda2 = 0.0;
    int32_t inliers = 0;  // non-zero only on acceptance
    int32_t hypotheses = 0;
    int32_t validation_inliers = 0;
    int32_t validation_required = 0;
    double median_error = 0.0;  // upper median of the inlier residuals, on acceptance
    // "input", "no_hypothesis", "training_coverage", "training_geometry",
    // "validation", "support", "coverage" or "accepted".
    const char *reason = "input";
};

// Each image gets its own coefficient. pts1[i] (left, pixels) and pts2[i]
// (right) are putative match i; threshold is the inlier distance in pixels;
// the required support is max(min_support, ceil(n ratio), 32). The report
// is reset and filled; the same matches in any order give the same report
// (the mask follows the order).
Report &check_independent(Report &report, const std::vector<Point> &pts1, const std::vector<Point> &pts2,
                          Size size1, Size size2, double threshold, int32_t min_support, double ratio);

// Both images share one coefficient (the same camera at the same size).
Report &check_shared(Report &report, const std::vector<Point> &pts1, const std::vector<Point> &pts2, Size size1,
                     Size size2, double threshold, int32_t min_support, double ratio);

// Distance in pixels of the measured point (px, py) from the distorted image
// of the epipolar line (a, b, c) (undistorted pixel coordinates), under the
// division model (cx, cy, r2, lambda); +infinity when undefined.
double curve_distance(const double line[3], double px, double py, double cx, double cy, double r2, double lambda);

// Inliers (mask non-zero) occupy more than 5 cells of a 4 x 4 grid and span a
// bounding box of at least 8 % of the image.
bool coverage_ok(const std::vector<Point> &points, const std::vector<uint8_t> &mask, Size size);
// coverage_ok, and the inliers are not strung along one line (the smaller
// eigenvalue of their scatter exceeds a thousandth of the larger).
bool coverage_spread_ok(const std::vector<Point> &points, const std::vector<uint8_t> &mask, Size size);

// The sampling budget of the shared variant once its best model has `support`
// inliers among `training` matches: min(2000, ceil(ln 1e-6 / ln(1 - w^7))),
// 64 when w^7 is 1 to 12 digits.
int32_t planned_iterations(int32_t support, int32_t training);

// The diagnostics line of one check ("SIFT_RADIAL ..."), and its output on
// stderr when VARELTO_SIFT_DIAGNOSTICS is "1".
std::string diagnostics_line(int32_t left, int32_t right, bool shared, const Report &report, int32_t min_support);
void report_diagnostics(int32_t left, int32_t right, bool shared, const Report &report, int32_t min_support);

}  // namespace varelto::sift_radial
