// Pair matching on photos of block-small, checked against the true cameras,
// and the rules of the verification stages.

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vexa/cameras.h"
#include "core/testing/store_fixture.h"
#include "features/hashing/cascade_hash.h"
#include "features/sift/feature_extraction.h"
#include "pair_matching.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto {
namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;

// The number is padded to four digits, so 22 gives IMG_0022.JPG.
std::string image_name(int k)
{
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", k);
    return name;
}

// Captures stderr while in scope.
struct StderrCapture {
    // GoogleTest allows one stderr capture at a time. text() ends the capture and restores stderr,
    // so call it exactly once per object and before the next StderrCapture is made.
    StderrCapture() { testing::internal::CaptureStderr(); }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

// The fundamental matrix of the true cameras (OpenCV pixel convention,
// undistorted): x2^T F x1 = 0.
cv::Matx33d pair_true_fundamental(const truth::Block &b, size_t i1, size_t i2, const cv::Matx33d &K)
{
    const auto &a = b.images[i1], &c = b.images[i2];
    const cv::Matx33d R1(a.R.data()), R2(c.R.data());
    const cv::Vec3d C1(a.centre[0], a.centre[1], a.centre[2]), C2(c.centre[0], c.centre[1], c.centre[2]);
    // A world point X has camera coordinates R (X - C). Eliminating X between the two photos gives
    // X2 = R2 R1^T X1 + R2 (C1 - C2), whose two terms are R and t here.
    const cv::Matx33d R = R2 * R1.t();
    const cv::Vec3d t = R2 * (C1 - C2);
    // The cross-product matrix of t, so that tx * R is the essential matrix. The inverse camera
    // matrices on both sides then make it act on pixels; one K serves both photos.
    const cv::Matx33d tx(0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0);
    return K.inv().t() * (tx * R) * K.inv();
}

// Gives each test a context with photos 1, 2 and 22 of block-small at pht[0], pht[1] and pht[2],
// their features extracted and the feature store open for reading. Photos 1 and 2 form the
// overlapping pair, photos 1 and 22 the pair without overlap, so the order in which the photos are
// added matters to the tests.
class PairMatching : public testing::Test {
protected:
    void SetUp() override
    {
        if (varelto::test::shared_data_dir().empty() || !std::filesystem::exists(varelto::test::shared_data_dir() / "block-small"))
            GTEST_SKIP() << "shared data set 'block-small' is absent";
        for (int k : {1, 2, 22})
            ctx.add_photo((varelto::test::shared_data_dir() / "block-small" / "images" / image_name(k)).string().c_str());
        const std::string path = dir.file("pair.qva");
        ASSERT_EQ(vexa_export(ctx.get(), path.c_str()), 1);
        ASSERT_EQ(vexa_feat_all(ctx.get()), 1);
        // Tests that pass no preloaded features make sift_match_pair read them from the feature
        // store, which therefore stays open until TearDown.
        ASSERT_EQ(vexa_begin_import_fpt(ctx.get()), 1);
    }
    // GoogleTest also runs TearDown when SetUp skipped the test or failed an assertion, so this
    // call can come without a preceding begin.
    void TearDown() override { vexa_end_import_fpt(ctx.get()); }

    // Members are destroyed in reverse order, so the context goes before the scratch directory it
    // was exported to.
    ScratchDir dir;
    Context ctx;
};

// The mean Sampson error (pixels) of matches of block-small photos 1 and 2
// under the true cameras, after undistorting both sides.
double true_sampson_error(const std::vector<mpt_t> &out)
{
    truth::Block block;
    std::string error;
    EXPECT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
    const truth::Camera &cam = block.pixel;
    // OpenCV puts the centre of the first pixel at (0, 0), so the principal point of the true
    // camera moves by half a pixel. The match positions are used as they are.
    const cv::Matx33d K(cam.fx, 0, cam.cx - 0.5, 0, cam.fy, cam.cy - 0.5, 0, 0, 1);
    // OpenCV expects this order, with k3 after the two tangential terms.
    const std::vector<double> dist{cam.k1, cam.k2, cam.p1, cam.p2, cam.k3};
    // An index equal to the number of images means not found. That case, like an empty match list,
    // returns 1e9 below, which fails the callers' limit of 1 pixel.
    size_t i1 = block.images.size(), i2 = i1;
    for (size_t i = 0; i < block.images.size(); ++i) {
        if (block.images[i].name == "IMG_0001.JPG") i1 = i;
        if (block.images[i].name == "IMG_0002.JPG") i2 = i;
    }
    if (i1 >= block.images.size() || i2 >= block.images.size() || out.empty()) return 1e9;
    std::vector<cv::Point2d> p1, p2, u1, u2;
    for (const mpt_t &m : out) {
        p1.emplace_back(m.u1, m.v1);
        p2.emplace_back(m.u2, m.v2);
    }
    // undistortPoints inverts the distortion by iteration. The strict stopping rule keeps the
    // leftover of that inversion out of the measured error, and passing K again as the new camera
    // matrix returns pixels instead of normalised coordinates.
    const cv::TermCriteria exact(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-12);
    cv::undistortPoints(p1, u1, K, dist, cv::noArray(), K, exact);
    cv::undistortPoints(p2, u2, K, dist, cv::noArray(), K, exact);
    const cv::Matx33d F = pair_true_fundamental(block, i1, i2, K);
    double sum = 0;
    for (size_t k = 0; k < u1.size(); ++k) {
        const cv::Vec3d x1(u1[k].x, u1[k].y, 1), x2(u2[k].x, u2[k].y, 1);
        const cv::Vec3d l2 = F * x1, l1 = F.t() * x2;
        const double e = x2.dot(l2);
        // The first-order distance of the match from the epipolar constraint: the squared residual
        // over the squared gradient, made of the first two components of both epipolar lines. The
        // root brings it back to pixels.
        sum += std::sqrt(e * e / (l2[0] * l2[0] + l2[1] * l2[1] + l1[0] * l1[0] + l1[1] * l1[1]));
    }
    return sum / static_cast<double>(u1.size());
}

TEST_F(PairMatching, OverlappingPairIsAcceptedWithTrueGeometry)
{
    pair_t pair{};
    pair.left = ctx->pht[0].id;
    pair.right = ctx->pht[1].id;
    std::vector<mpt_t> out;
    const int32_t n = sift_match_pair(ctx.get(), &pair, -1, nullptr, -1, out, nullptr, nullptr);
    // 32 is also what sift_required_count gives for 91 unique matches.
    ASSERT_GE(n, 32);
    EXPECT_EQ(pair.nfeat, n);
    ASSERT_EQ(static_cast<int32_t>(out.size()), n);
    EXPECT_NE(pair.h1, 0.0);  // the RANSAC homography is kept whichever model won
    EXPECT_LT(true_sampson_error(out), 1.0);

    // Feature ids name the features at the match positions; the pair was
    // not stored (no index).
    vexa_t *c = ctx.get();
    EXPECT_EQ(c->npair, 0);
    fpt_t *left = nullptr;
    int capacity = 0;
    const int nl = vexa_import_fpt_ext(c, pair.left, &capacity, &left);
    for (const mpt_t &m : out) {
        ASSERT_TRUE(m.left >= 1 && m.left <= nl);
        // Feature ids count from 1, so id m.left is at index m.left - 1. The positions must be
        // equal exactly, since a match copies them from the feature.
        EXPECT_EQ(left[m.left - 1].u, m.u1);
    }
    safe_free(left);
}

// A matcher of the caller's own kind keeps its own search; OpenCV's plain
// brute-force L2 matcher, or none, take the exact search, with the same
// matches and matrices.
TEST_F(PairMatching, AnotherMatcherKeepsItsOwnSearchWithTheSameResult)
{
    // OpenCV's knnMatch on two descriptor sets works on a clone of the matcher, so counting clones
    // shows that the caller's matcher did the search without altering its result. The default base
    // is L2 without cross-check, which makes the matches comparable with those of the exact
    // search.
    struct CountingMatcher : cv::BFMatcher {
        mutable int uses = 0;
        cv::Ptr<cv::DescriptorMatcher> clone(bool empty) const override
        {
            ++uses;
            return cv::BFMatcher::clone(empty);
        }
    };
    auto run = [&](cv::DescriptorMatcher *matcher, pair_t &pair) {
        // Each run starts from a cleared pair with the same ids, so the later comparison of whole
        // records shows only differences that the matching made.
        pair = pair_t{};
        pair.left = ctx->pht[0].id;
        pair.right = ctx->pht[1].id;
        std::vector<mpt_t> out;
        sift_match_pair(ctx.get(), &pair, -1, matcher, -1, out, nullptr, nullptr);
        return out;
    };
    CountingMatcher own;
    cv::BFMatcher plain(cv::NORM_L2, false);
    pair_t p_own, p_none, p_plain;
    const std::vector<mpt_t> by_own = run(&own, p_own), by_none = run(nullptr, p_none),
                             by_plain = run(&plain, p_plain);
    EXPECT_GE(own.uses, 1);
    ASSERT_GE(by_own.size(), 32u);
    for (const auto *other : {&by_none, &by_plain}) {
        ASSERT_EQ(other->size(), by_own.size());
        // Comparing bytes asks for the same matches in the same order with identical coordinates,
        // not just for the same set.
        EXPECT_EQ(std::memcmp(other->data(), by_own.data(), by_own.size() * sizeof(mpt_t)), 0);
    }
    // The pair record holds the matrices, so this also requires RANSAC to give identical results
    // when it is run again on the same matches.
    EXPECT_EQ(std::memcmp(&p_none, &p_own, sizeof(pair_t)), 0);
    EXPECT_EQ(std::memcmp(&p_plain, &p_own, sizeof(pair_t)), 0);
}

TEST_F(PairMatching, RejectionsNameTheirReason)
{
    // The reasons are read from the diagnostics on stderr, which this variable turns on. The
    // checks below are all EXPECT, so a failed one still reaches the unsetenv at the end and does
    // not leave the variable set for other tests.
    setenv("VARELTO_SIFT_DIAGNOSTICS", "1", 1);
    // Starts with one record, so that the empty list after the call proves that a rejection clears
    // it.
    std::vector<mpt_t> out{mpt_t{}};
    pair_t far{};
    far.left = ctx->pht[0].id;
    far.right = ctx->pht[2].id;
    far.f1 = 7;  // a rejection keeps the previous matrices
    std::string log;
    {
        StderrCapture capture;
        EXPECT_EQ(sift_match_pair(ctx.get(), &far, -1, nullptr, -1, out, nullptr, nullptr), 0);
        log = capture.text();
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(far.nfeat, 0);
    EXPECT_EQ(far.f1, 7);
    EXPECT_NE(log.find("SIFT_PAIR left=" + std::to_string(far.left) + " right=" + std::to_string(far.right)),
              std::string::npos)
        << log;
    // Which stage turns the pair down depends on the extracted features, so the reason of any of
    // these four stages is accepted.
    const bool known = log.find("reason=ratio_support") != std::string::npos ||
                       log.find("reason=unique_support") != std::string::npos ||
                       log.find("reason=geometric_model") != std::string::npos ||
                       log.find("reason=coverage") != std::string::npos;
    EXPECT_TRUE(known) << log;

    // A photo without features.
    SiftPairFeatures none;
    // The left side has 40 features and the right side none, so the empty right side alone causes
    // the rejection.
    std::vector<fpt_t> one(40);
    none.assign(one, {});
    pair_t empty{};
    empty.left = ctx->pht[0].id;
    empty.right = ctx->pht[1].id;
    // A leftover count from earlier matching. The report prints it as accepted=3, while the pair
    // itself ends at 0, so the line is made from the count the pair had on entry.
    empty.nfeat = 3;
    {
        StderrCapture capture;
        EXPECT_EQ(sift_match_pair(ctx.get(), &empty, -1, nullptr, -1, out, &none, nullptr), 0);
        log = capture.text();
    }
    EXPECT_NE(log.find("accepted=3 reason=missing_features"), std::string::npos) << log;
    EXPECT_EQ(empty.nfeat, 0);
    unsetenv("VARELTO_SIFT_DIAGNOSTICS");
}

// The dialog's single-pair matching: cascade hashing and the engine's
// estimators store the pair's matches once.
TEST_F(PairMatching, SinglePairMatchingStoresThePair)
{
    truth::Block block;
    std::string error;
    ASSERT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
    vexa_t *c = ctx.get();
    cam_t cam = truth::camera_record(block);
    const int cam_id = vexa_insert_cam_direct(c, &cam);
    // All photos share the one true camera.
    for (int i = 0; i < c->npht; ++i) c->pht[i].icam = cam_id;
    // The list is built by hand: pair 0 is the overlapping one, pair 1 the one without overlap.
    c->pair = static_cast<pair_t *>(safe_calloc(2, sizeof(pair_t)));
    c->npair = c->cap_pair = 2;
    c->pair[0].left = c->pht[0].id;
    c->pair[0].right = c->pht[1].id;
    c->pair[1].left = c->pht[0].id;
    c->pair[1].right = c->pht[2].id;

    cascade_hash_t hash{};
    ASSERT_EQ(cascade_hash_init(&hash, 128, 6, 10), 1);
    // Without a hash nothing is matched and the result is 0; pair 0 is still unmatched for the
    // real call below.
    EXPECT_EQ(vexa_sift_match_pht(c, 0, nullptr), 0);
    ASSERT_EQ(vexa_begin_export_match(c), 1);
    const int32_t n = vexa_sift_match_pht(c, 0, &hash);
    EXPECT_EQ(vexa_sift_match_pht(c, 1, &hash), 0);  // no overlap
    vexa_end_export_match(c);
    ASSERT_GE(n, 32);
    EXPECT_EQ(c->pair[0].nfeat, n);
    EXPECT_EQ(c->pair[1].nfeat, 0);
    // A matched pair is left alone.
    EXPECT_EQ(vexa_sift_match_pht(c, 0, &hash), n);
    cascade_hash_free(&hash);

    std::vector<mpt_t> stored;
    // The matches are read back after the export has ended, so the count and the error below are
    // those of the stored records.
    ASSERT_EQ(vexa_begin_import_match(c), 1);
    EXPECT_EQ(sift_load_stored_matches(c, 0, stored), n);
    EXPECT_LT(true_sampson_error(stored), 1.0);
    // With the pair's index, sift_match_pair reuses the stored matches.
    std::vector<mpt_t> again;
    EXPECT_EQ(sift_match_pair(c, &c->pair[0], 0, nullptr, -1, again, nullptr, nullptr), n);
    EXPECT_EQ(static_cast<int32_t>(again.size()), n);
    vexa_end_import_match(c);
}

// Features of one photo matched against themselves moved by a shift: the
// ratio test passes only features with a distinct nearest neighbour, so
// 31 distinct descriptors fail and 32 pass the ratio stage.
std::vector<fpt_t> distinct_features(int n, double du)
{
    std::vector<fpt_t> f(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        f[i].id = i + 1;
        // Points lie on a grid of 30 per row: feature i = 31 is at u = 20 + 29 * 1 + du = 49 + du
        // and v = 20 + 23 * 1 = 43. Only u depends on du.
        f[i].u = 20 + 29 * (i % 30) + du;
        f[i].v = 20 + 23 * (i / 30);
        // The descriptor depends on i but not on du, so two sets made with different shifts have
        // identical descriptors and each feature finds its counterpart at distance 0. For i = 1
        // and c = 10 the value is 370 + 101 + 3 = 474, which wraps to 218.
        for (int c = 0; c < 128; ++c) f[i].desc[c] = static_cast<uint8_t>((c * 37 + i * 101 + (c * i) % 7) & 0xff);
        f[i].desc[i % 128] = 255;
        f[i].red = 250;
        f[i].green = 10;
        f[i].blue = static_cast<uint8_t>(i);
    }
    return f;
}

TEST(PairMatchingRules, RatioSupportBoundary)
{
    // The context has no photos; the features are handed over preloaded, so ids 1 and 2 need no
    // stored data.
    Context ctx;
    for (int n : {31, 32}) {
        SiftPairFeatures features;
        features.assign(distinct_features(n, 0), distinct_features(n, 3));
        pair_t pair{};
        pair.left = 1;
        pair.right = 2;
        std::vector<mpt_t> out;
        setenv("VARELTO_SIFT_DIAGNOSTICS", "1", 1);
        StderrCapture capture;
        sift_match_pair(ctx.get(), &pair, -1, nullptr, -1, out, &features, nullptr);
        const std::string log = capture.text();
        unsetenv("VARELTO_SIFT_DIAGNOSTICS");
        // With 31 the work stops at the ratio stage, so every later figure in the line is still 0.
        // With 32 only the first two stages are checked, and the final verdict is left open.
        if (n == 31) {
            EXPECT_NE(log.find("ratio=31 unique=0 F=0 H=0 required=0 coverage=0.000000,0.000000 accepted=0 "
                               "reason=ratio_support"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_NE(log.find("ratio=32 unique=32"), std::string::npos) << log;
        }
    }
}

TEST(PairMatchingRules, ThresholdRequiredCountAndModelChoice)
{
    // The expected values agree with 0.0004 * (width + height) and a floor of 1.5: 10000 gives
    // 4.0, 5000 gives 2.0, and 3500 would give 1.4 but yields 1.5. The 4000 of an unknown photo
    // stands for that sum and gives 1.6.
    EXPECT_DOUBLE_EQ(sift_ransac_threshold(6000, 4000), 4.0);
    EXPECT_DOUBLE_EQ(sift_ransac_threshold(2000, 1500), 1.5);
    EXPECT_DOUBLE_EQ(sift_ransac_threshold(3000, 2000), 2.0);
    EXPECT_DOUBLE_EQ(sift_ransac_threshold(0, 0), 1.6);  // unknown photo: 4000
    // These agree with 35 percent of n rounded up: 31.85 becomes 32, 32.2 becomes 33, and exactly
    // 35 must not slip to 36.
    EXPECT_EQ(sift_required_count(91), 32);
    EXPECT_EQ(sift_required_count(92), 33);
    EXPECT_EQ(sift_required_count(100), 35);
    struct Case {
        int32_t uf, uh, r;
        int model;
    };
    // When both models reach the required count, the homography wins with 37 against 40 (0.925)
    // but loses with 37 against 41 (0.902). When only one reaches it, that one is taken, and with
    // 34 each against 35 there is no model.
    for (const Case &c : {Case{40, 37, 35, 2}, Case{41, 37, 35, 1}, Case{40, 34, 35, 1}, Case{34, 40, 35, 2},
                          Case{34, 34, 35, 0}, Case{40, 37, 33, 2}})
        EXPECT_EQ(sift_choose_model(c.uf, c.uh, c.r), c.model) << c.uf << " " << c.uh << " " << c.r;
}

TEST(PairMatchingRules, CoverageAndColours)
{
    std::vector<SiftPoint2f> pts;
    for (int i = 0; i < 32; ++i) pts.push_back({static_cast<float>(i * 10), static_cast<float>(i * 5)});
    std::vector<uint8_t> all(32, 1);
    // The 32 points span 31 * 10 = 310 by 31 * 5 = 155 pixels, which is 0.0961 of the image.
    EXPECT_DOUBLE_EQ(sift_inlier_coverage(pts, all, 1000, 500), 310.0 * 155.0 / 500000.0);
    std::vector<uint8_t> fewer = all;
    // Leaves 31 masked points, one below the minimum.
    fewer[3] = 0;
    EXPECT_EQ(sift_inlier_coverage(pts, fewer, 1000, 500), 0.0);
    EXPECT_EQ(sift_inlier_coverage(pts, std::vector<uint8_t>(31, 1), 1000, 500), 0.0);
    EXPECT_EQ(sift_inlier_coverage(pts, all, 0, 500), 0.0);

    fpt_t a{}, b{};
    a.id = 4;
    b.id = 9;
    a.red = 200, b.red = 255;
    a.green = 1, b.green = 2;
    a.blue = 128, b.blue = 130;
    const mpt_t m = sift_make_match(a, b);
    EXPECT_EQ(m.left, 4);
    EXPECT_EQ(m.right, 9);
    // 200 + 255 = 455 halves to 227. Averaging signed bytes would give 228 (-56 and -1), and a sum
    // cut to eight bits would give 99.
    EXPECT_EQ(static_cast<uint8_t>(m.red), 227);
    EXPECT_EQ(static_cast<uint8_t>(m.green), 1);
    EXPECT_EQ(static_cast<uint8_t>(m.blue), 129);
}

}  // namespace
}  // namespace varelto
