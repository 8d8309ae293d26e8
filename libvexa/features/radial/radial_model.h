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

// The lines of a match (x1, y1) <-> (x2, y2) under F: F (x1, y1, 1) in the
// right image, F^T (x2, y2, 1) in the left image.
// (T: double, or a value with derivatives.)
template <class T>
void right_line(const T *F, const T &x1, const T &y1, T *line)
{
    for (int r = 0; r < 3; ++r) line[r] = F[r * 3] * x1 + F[r * 3 + 1] * y1 + F[r * 3 + 2];
}
template <class T>
void left_line(const T *F, const T &x2, const T &y2, T *line)
{
    for (int c = 0; c < 3; ++c) line[c] = F[c] * x2 + F[3 + c] * y2 + F[6 + c];
}
inline void epipolar_lines(const double F[9], double x1, double y1, double x2, double y2, double right[3],
                           double left[3])
{
    right_line(F, x1, y1, right);
    left_line(F, x2, y2, left);
}

// What a running check reads: the matches, image sizes, threshold and the
// images' normalisers; the report it fills.
class CheckBase {
public:
    CheckBase(Report &report, const std::vector<Point> &pts1, const std::vector<Point> &pts2, Size size1, Size size2,
              double threshold)
        : report_(report), pts1_(pts1), pts2_(pts2), size1_(size1), size2_(size2), threshold_(threshold)
    {
        normalizer(size1, T1_);
        normalizer(size2, T2_);
    }

protected:
    Report &report_;
    const std::vector<Point> &pts1_;
    const std::vector<Point> &pts2_;
    Size size1_, size2_;
    double threshold_;
    double T1_[9], T2_[9];
};

// a x b for 3 x 3 row-major matrices; transpose.
void mat3_mul(const double a[9], const double b[9], double out[9]);
void mat3_transpose(const double a[9], double out[9]);

}  // namespace varelto::sift_radial
