// What both radial-model checks share: the division model, the input check,
// the training/validation split, the normaliser and the verdict.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "radial_check.h"

namespace varelto::sift_radial {

constexpr double kLambdaLimit = 0.6;
constexpr uint32_t kSeed = 23063;
constexpr int kTrainingCap = 512;
constexpr int kMinInliers = 16;

struct DivisionModel {
    double cx;
    double cy;
    double r2;
    double lambda;

    DivisionModel(Size size, double lambda_)
        : cx(size.width / 2.0),
          cy(size.height / 2.0),
          r2(cx * cx + cy * cy),
          lambda(lambda_)
    {
    }
    void undistort(double px, double py, double &ux, double &uy) const
    {
        const double dx = px - cx, dy = py - cy;
        const double k = 1.0 + lambda * (dx * dx + dy * dy) / r2;
        ux = cx + dx / k;
        uy = cy + dy / k;
    }
    double distance(const double line[3], double px, double py) const
    {
        return curve_distance(line, px, py, cx, cy, r2, lambda);
    }
};

// Same length n >= 40, positive sizes, a finite positive threshold,
// 0 < ratio <= 1, every point finite and inside its image.
bool input_ok(const std::vector<Point> &pts1, const std::vector<Point> &pts2, Size size1, Size size2,
              double threshold, double ratio);

// Matches sorted by (x1, y1, x2, y2), shuffled by `rng` (seeded 23063): the
// last (n + 4) / 5 validate, the first min(n - validation, 512) train.
struct Split {
    std::vector<int> training;
    std::vector<int> validation;
};
Split split_matches(const std::vector<Point> &pts1, const std::vector<Point> &pts2, std::mt19937 &rng);

// Row-major 3 x 3: origin at the image centre, unit half the diagonal.
void normalizer(Size size, double T[9]);

// The verdict on the best model (its coefficients already in the report):
// validation, support over all matches, coverage of the inliers in both
// images (with the spread test when `spread`), then acceptance.
void verdict(Report &report, const std::vector<Point> &pts1, const std::vector<Point> &pts2, Size size1, Size size2,
             const Split &split, const std::function<double(int)> &residual, double threshold, int32_t min_support,
             double ratio, bool spread);

// a x b for 3 x 3 row-major matrices; transpose.
void mat3_mul(const double a[9], const double b[9], double out[9]);
void mat3_transpose(const double a[9], double out[9]);

}  // namespace varelto::sift_radial
