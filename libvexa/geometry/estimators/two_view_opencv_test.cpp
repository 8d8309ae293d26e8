// The consensus estimators against OpenCV's as an independent implementation,
// on synthetic data and on real photos of the shared aerial block.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "geometry/testing/synthetic_pair.h"
#include "test_support.h"
#include "vexa/geometry.h"

using namespace varelto::geometry::test;

namespace {

std::vector<cv::Point2f> cv_points(const std::vector<xpt_t> &o)
{
    std::vector<cv::Point2f> p;
    for (const xpt_t &x : o) p.emplace_back(float(x.u), float(x.v));
    return p;
}

// Share of points that both masks decide alike. Any non-zero value counts as an inlier, so 1 in
// one mask matches 255 in the other; three equal decisions out of four give 0.75. The masks need
// the same length, and ours must not be empty.
double agreement(const std::vector<uint8_t> &ours, const cv::Mat &theirs)
{
    int same = 0;
    for (size_t i = 0; i < ours.size(); ++i) same += (ours[i] != 0) == (theirs.at<uchar>(int(i)) != 0);
    return double(same) / double(ours.size());
}

// SIFT matches (ratio test) between two grey images.
void sift_matches(const cv::Mat &a, const cv::Mat &b, std::vector<xpt_t> &o1, std::vector<xpt_t> &o2)
{
    auto sift = cv::SIFT::create(3000);
    std::vector<cv::KeyPoint> ka, kb;
    cv::Mat da, db;
    sift->detectAndCompute(a, cv::noArray(), ka, da);
    sift->detectAndCompute(b, cv::noArray(), kb, db);
    cv::BFMatcher matcher(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> knn;
    // The ratio test needs the two nearest neighbours of each descriptor.
    matcher.knnMatch(da, db, knn, 2);
    o1.clear(), o2.clear();
    for (const auto &m : knn) {
        // Distances 70 and 100 pass, 90 and 100 do not: a runner-up that close makes the match
        // ambiguous. With fewer than two neighbours there is no ratio to form.
        if (m.size() < 2 || m[0].distance > 0.8f * m[1].distance) continue;
        xpt_t x{}, y{};
        x.u = ka[size_t(m[0].queryIdx)].pt.x, x.v = ka[size_t(m[0].queryIdx)].pt.y;
        y.u = kb[size_t(m[0].trainIdx)].pt.x, y.v = kb[size_t(m[0].trainIdx)].pt.y;
        // Both lists grow together, so equal indices in o1 and o2 form one match.
        o1.push_back(x), o2.push_back(y);
    }
}

// Wide enough against 0.5 px noise that the different final models (ours is
// the best sample's, OpenCV's is refitted) decide the same points. OpenCV
// scores a fundamental matrix by the larger of the two point-to-line
// distances, about sqrt(2) times the Sampson distance that getfnpt uses.
constexpr double kThreshold = 4.0;

}  // namespace

TEST(TwoViewOpenCV, FundamentalInliersAgreeWithOpenCV)
{
    // At least 99 % of all points decided alike, no pair below 98 %.
    double total = 0.0;
    for (unsigned seed = 41; seed <= 44; ++seed) {
        PairOptions opt;
        opt.seed = seed;
        const SyntheticPair p = make_pair(opt);
        const int n = int(p.points.size());
        double F[9];
        std::vector<uint8_t> mask(static_cast<size_t>(n));
        // Guards the comparison below: two nearly empty masks would also agree almost everywhere.
        ASSERT_GT(getfnpt(n, p.obs1.data(), p.obs2.data(), 0.65, kThreshold, F, mask.data()), 100);
        cv::Mat cvmask;
        // OpenCV's limit becomes 4 * 1.414 = 5.66, which puts the larger line distance on about
        // the same footing as a Sampson distance of 4.
        const cv::Mat Fcv =
            cv::findFundamentalMat(cv_points(p.obs1), cv_points(p.obs2), cv::FM_RANSAC, kThreshold * std::sqrt(2.0), 0.999, cvmask);
        ASSERT_FALSE(Fcv.empty());
        const double a = agreement(mask, cvmask);
        EXPECT_GE(a, 0.98) << "seed " << seed;
        // A quarter from each of the four seeds makes total their mean. The divisor has to follow
        // if the seed range changes.
        total += a / 4.0;
    }
    EXPECT_GE(total, 0.99);
}

TEST(TwoViewOpenCV, HomographyInliersAgreeWithOpenCV)
{
    for (unsigned seed = 51; seed <= 54; ++seed) {
        PairOptions opt;
        opt.seed = seed, opt.planar = true;
        const SyntheticPair p = make_pair(opt);
        const int n = int(p.points.size());
        double H[9];
        std::vector<uint8_t> mask(static_cast<size_t>(n));
        ASSERT_GT(gethnpt(n, p.obs1.data(), p.obs2.data(), 0.65, kThreshold, H, mask.data()), 100);
        cv::Mat cvmask;
        // The threshold goes in unscaled, without the sqrt(2) of the fundamental matrix test.
        const cv::Mat Hcv = cv::findHomography(cv_points(p.obs1), cv_points(p.obs2), cv::RANSAC, kThreshold, cvmask);
        ASSERT_FALSE(Hcv.empty());
        EXPECT_GE(agreement(mask, cvmask), 0.99) << "seed " << seed;
    }
}

TEST(TwoViewOpenCV, RealPhotoPairFundamentalHasSubpixelSampsonError)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = varelto::test::shared_data_dir() / "block-small" / "images";
    const cv::Mat a = cv::imread((dir / "IMG_0001.JPG").string(), cv::IMREAD_GRAYSCALE);
    const cv::Mat b = cv::imread((dir / "IMG_0002.JPG").string(), cv::IMREAD_GRAYSCALE);
    // imread reports a failed read by returning an empty image, so this stops the test before SIFT
    // runs.
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    std::vector<xpt_t> o1, o2;
    sift_matches(a, b, o1, o2);
    ASSERT_GT(o1.size(), 200u);
    double F[9];
    std::vector<uint8_t> mask(o1.size());
    const int k = getfnpt(int(o1.size()), o1.data(), o2.data(), 0.65, 2.0, F, mask.data());
    EXPECT_GT(k, int(o1.size()) / 2);
    double sum = 0.0;
    int used = 0;
    // sampson_error is a squared quantity, so the root is taken before averaging to get a distance
    // in pixels.
    for (size_t i = 0; i < o1.size(); ++i)
        if (mask[i]) sum += std::sqrt(sampson_error(&o1[i], &o2[i], F)), ++used;
    // Ties the mask to the returned count: the number of marked matches has to equal k.
    ASSERT_EQ(used, k);
    EXPECT_LT(sum / used, 1.0);
}

TEST(TwoViewOpenCV, RealPhotoWarpedByKnownHomography)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = varelto::test::shared_data_dir() / "block-small" / "images";
    const cv::Mat a = cv::imread((dir / "IMG_0003.JPG").string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(a.empty());
    // A second view of the (planar) photo itself under a known homography.
    const double Ht[9] = {0.93, 0.08, 25.0, -0.06, 1.02, 12.0, 5e-5, -3e-5, 1.0};
    // Wraps Ht without copying it. The constructor takes a non-const pointer, hence the cast;
    // warpPerspective just reads the matrix.
    const cv::Mat Hm(3, 3, CV_64F, const_cast<double *>(Ht));
    cv::Mat b;
    // Without the inverse-map flag, Hm takes pixels of a to pixels of b, the same direction as the
    // matches from o1 to o2, so H can be compared with Ht directly.
    cv::warpPerspective(a, b, Hm, a.size(), cv::INTER_CUBIC);
    std::vector<xpt_t> o1, o2;
    sift_matches(a, b, o1, o2);
    ASSERT_GT(o1.size(), 200u);
    double H[9];
    std::vector<uint8_t> mask(o1.size());
    EXPECT_GT(gethnpt(int(o1.size()), o1.data(), o2.data(), 0.65, 2.0, H, mask.data()), int(o1.size()) / 2);
    // Refined over the inliers, the corners map within 1 px of the truth.
    gethlsq(int(o1.size()), o1.data(), o2.data(), mask.data(), H);
    // Test points 100 pixels inside the image borders, far apart so that errors in the perspective
    // terms show.
    const double corners[4][2] = {{100, 100}, {a.cols - 100.0, 100}, {a.cols - 100.0, a.rows - 100.0},
                                  {100, a.rows - 100.0}};
    for (const auto &c : corners) {
        auto map = [&](const double *M, double &x, double &y) {
            // Dividing by w cancels the overall factor of the matrix, so H and Ht may be scaled
            // differently. Under Ht the point (100, 100) has w = 1.002 and maps to about (125.75,
            // 107.78).
            const double w = M[6] * c[0] + M[7] * c[1] + M[8];
            x = (M[0] * c[0] + M[1] * c[1] + M[2]) / w;
            y = (M[3] * c[0] + M[4] * c[1] + M[5]) / w;
        };
        double x, y, xt, yt;
        map(H, x, y);
        map(Ht, xt, yt);
        EXPECT_LT(std::hypot(x - xt, y - yt), 1.0) << c[0] << "," << c[1];
    }
}
