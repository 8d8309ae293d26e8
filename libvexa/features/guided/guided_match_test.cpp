// Guided matching along epipolar lines: synthetic views with a known
// fundamental matrix, the segment and group rules on hand-made lines, and a
// pair of block-small photos against OpenCV's brute-force ratio test.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/features2d.hpp>

#include "features/testing/true_pair_sift.h"
#include "guided_match.h"
#include "test_support.h"

namespace varelto {
namespace {

using Descriptor = std::array<uint8_t, 128>;

Descriptor random_descriptor(std::mt19937 &rng)
{
    Descriptor d;
    for (auto &v : d) v = static_cast<uint8_t>(rng() % 120);
    return d;
}

fpt_t feature(double u, double v, const Descriptor &d)
{
    fpt_t f{};
    f.u = u;
    f.v = v;
    std::copy(d.begin(), d.end(), f.desc);
    return f;
}

// F whose line is `l` for every first-image point.
std::array<double, 9> constant_line(double a, double b, double c) { return {0, 0, a, 0, 0, b, 0, 0, c}; }

int32_t run(const std::vector<fpt_t> &first, const std::vector<fpt_t> &second, int w, int h,
            const std::array<double, 9> &F, std::vector<idx_match_t> &out, double ratio = 1.25)
{
    out.assign(first.size() + 1, idx_match_t{});
    out[0] = {-7, -7, 3.0f};  // a record already there stays
    const int32_t n = vexa_guided_sift_match(static_cast<int32_t>(first.size()), first.data(),
                                             static_cast<int32_t>(second.size()), second.data(), w, h, F.data(),
                                             ratio, 1, out.data());
    EXPECT_EQ(out[0].left, -7);
    out.resize(static_cast<size_t>(std::max(n, 1)));
    out.erase(out.begin());
    return n - 1;
}

// Two views of random scene points: camera 1 at the origin, camera 2 moved
// and turned; per-view pixel noise, per-view descriptor noise, and 30 % of
// each image's features are distractors of their own.
struct SyntheticPair {
    int w = 1200, h = 900;
    std::vector<fpt_t> first, second;
    std::vector<int32_t> partner;  // per first feature: its true second feature, or -1
    std::array<double, 9> F{};

    explicit SyntheticPair(uint32_t seed, int points = 5000, double noise = 0.3)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> pixel(0.0, noise);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const double f = 1000, cx = w / 2.0, cy = h / 2.0;
        // X2 = R X1 + t
        const double a = 0.05, b = -0.03;
        const double R[9] = {std::cos(a), -std::sin(a) * std::cos(b), std::sin(a) * std::sin(b),
                             std::sin(a), std::cos(a) * std::cos(b), -std::cos(a) * std::sin(b),
                             0, std::sin(b), std::cos(b)};
        const double t[3] = {-8.0, -2.5, 0.6};
        // F = K^-T [t]x R K^-1
        const double tx[9] = {0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0};
        double E[9] = {0};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) E[3 * i + j] += tx[3 * i + k] * R[3 * k + j];
        const double Ki[9] = {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
        double EK[9] = {0};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) EK[3 * i + j] += E[3 * i + k] * Ki[3 * k + j];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) F[3 * i + j] += Ki[3 * k + i] * EK[3 * k + j];

        std::vector<std::pair<fpt_t, fpt_t>> pairs;
        while (static_cast<int>(pairs.size()) < points) {
            const double z = 40 + 20 * unit(rng);
            const double X[3] = {(unit(rng) * w - cx) / f * z, (unit(rng) * h - cy) / f * z, z};
            double Y[3];
            for (int i = 0; i < 3; ++i) Y[i] = R[3 * i] * X[0] + R[3 * i + 1] * X[1] + R[3 * i + 2] * X[2] + t[i];
            const double u2 = f * Y[0] / Y[2] + cx, v2 = f * Y[1] / Y[2] + cy;
            if (Y[2] <= 0 || u2 < 2 || v2 < 2 || u2 > w - 3 || v2 > h - 3) continue;
            const Descriptor d = random_descriptor(rng);
            auto view = [&](double u, double v) {
                Descriptor e = d;
                for (auto &c : e) c = static_cast<uint8_t>(std::clamp(int(c) + int(rng() % 9) - 4, 0, 255));
                return feature(u + pixel(rng), v + pixel(rng), e);
            };
            const double u1 = f * X[0] / X[2] + cx, v1 = f * X[1] / X[2] + cy;
            pairs.emplace_back(view(u1, v1), view(u2, v2));
        }
        // Distractors: 30 % of each image's features.
        const int extra = points * 3 / 7;
        std::vector<std::pair<fpt_t, int32_t>> f1, f2;
        for (int k = 0; k < points; ++k) {
            f1.emplace_back(pairs[k].first, k);
            f2.emplace_back(pairs[k].second, k);
        }
        for (int k = 0; k < extra; ++k) {
            f1.emplace_back(feature(unit(rng) * w, unit(rng) * h, random_descriptor(rng)), -1);
            f2.emplace_back(feature(unit(rng) * w, unit(rng) * h, random_descriptor(rng)), -1);
        }
        std::shuffle(f1.begin(), f1.end(), rng);
        std::shuffle(f2.begin(), f2.end(), rng);
        std::vector<int32_t> where(static_cast<size_t>(points));
        for (size_t k = 0; k < f2.size(); ++k) {
            second.push_back(f2[k].first);
            if (f2[k].second >= 0) where[static_cast<size_t>(f2[k].second)] = static_cast<int32_t>(k);
        }
        for (auto &[fp, k] : f1) {
            first.push_back(fp);
            partner.push_back(k >= 0 ? where[static_cast<size_t>(k)] : -1);
        }
    }
};

TEST(GuidedMatch, FindsTheTrueCorrespondencesOfSyntheticViews)
{
    const SyntheticPair s(7);
    std::vector<idx_match_t> out;
    const int32_t n = run(s.first, s.second, s.w, s.h, s.F, out);
    int truths = 0, right = 0;
    for (int32_t p : s.partner) truths += p >= 0;
    for (int32_t k = 0; k < n; ++k) {
        ASSERT_GE(out[k].left, 0);
        ASSERT_LT(out[k].left, static_cast<int32_t>(s.first.size()));
        right += s.partner[static_cast<size_t>(out[k].left)] == out[k].right;
        EXPECT_GT(out[k].score, 1.25f);
        if (k > 0) {
            EXPECT_LT(out[k - 1].left, out[k].left);  // sorted, one record per feature
        }
    }
    EXPECT_GE(right, 0.95 * truths) << n << " records";
    EXPECT_LE(n - right, 0.02 * n);
}

// Second-image features along the horizontal line y = 100.5 (every 20 px),
// and first-image features with the same descriptors.
struct LineFixture {
    std::vector<fpt_t> first, second;
    explicit LineFixture(int n, uint32_t seed = 3)
    {
        std::mt19937 rng(seed);
        for (int k = 0; k < n; ++k) {
            const Descriptor d = random_descriptor(rng);
            second.push_back(feature(10 + 20 * k, 100.5, d));
            first.push_back(feature(5, 5 + k, d));
        }
    }
};

TEST(GuidedMatch, ExactPartnersAreListedOnceAndAcceptedWithInfiniteRatio)
{
    // Neighbouring sample points pick overlapping cells: a feature listed
    // twice would be its own second neighbour (ratio 1) and be dropped.
    LineFixture fx(40);
    std::vector<idx_match_t> out;
    ASSERT_EQ(run(fx.first, fx.second, 1000, 400, constant_line(0, 1, -100.5), out), 40);
    for (int k = 0; k < 40; ++k) {
        EXPECT_EQ(out[k].left, k);
        EXPECT_EQ(out[k].right, k);
        EXPECT_TRUE(std::isinf(out[k].score));
    }
    // A first feature whose two nearest candidates are both at distance 0
    // has no defined ratio: not accepted.
    fx.second.push_back(fx.second[0]);
    fx.second.back().u = 15;
    ASSERT_EQ(run(fx.first, fx.second, 1000, 400, constant_line(0, 1, -100.5), out), 39);
    EXPECT_EQ(out[0].left, 1);
}

TEST(GuidedMatch, LinesWithoutUsableSegmentsAndSmallGroupsGiveNothing)
{
    const int w = 1000, h = 400;
    struct Case {
        const char *what;
        std::array<double, 9> F;
        int candidates;
    } cases[] = {
        {"line through two corners", constant_line(h - 1.0, -(w - 1.0), 0), 40},
        {"line along the top border", constant_line(0, 1, 0), 40},
        {"segment shorter than 8 px", constant_line(1, 1, -5), 40},
        {"31 candidates", constant_line(0, 1, -100.5), 31},
        {"no line at all", constant_line(0, 0, 1), 40},
    };
    for (const Case &c : cases) {
        LineFixture fx(c.candidates);
        // The candidates lie on the case's line where it has one.
        if (c.F[2] == h - 1.0)
            for (auto &f : fx.second) f.v = f.u * (h - 1.0) / (w - 1.0);
        if (c.F[5] == 1 && c.F[8] == 0)
            for (auto &f : fx.second) f.v = 0.5;
        if (c.F[2] == 1)
            for (int k = 0; k < c.candidates; ++k) fx.second[k].u = 0.1 * k, fx.second[k].v = 4.9 - 0.1 * k;
        std::vector<idx_match_t> out;
        EXPECT_EQ(run(fx.first, fx.second, w, h, c.F, out), 0) << c.what;
    }
}

TEST(GuidedMatch, NearbySegmentStartsShareOneSearch)
{
    // Lines y = c through the image: starts (0, c).
    auto keys_of = [](std::vector<double> ys) {
        std::vector<fpt_t> f;
        std::vector<uint64_t> keys;
        for (double y : ys) {
            const auto F = constant_line(0, 1, -y);
            const fpt_t one = feature(1, 1, Descriptor{});
            keys.push_back(guided_match_epipolar_segments(1, &one, 500, 300, F.data())[0]);
        }
        return keys;
    };
    const auto keys = keys_of({100, 107.4, 50, 108.2, 115});
    EXPECT_EQ(keys[0] >> 32, 100u);  // x0 = 0, y0 = 100
    EXPECT_EQ(keys[0] & 0xffffffffu, (499ull << 16) | 100u);
    const auto groups = guided_segment_groups(keys);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].features, (std::vector<int32_t>{2}));     // y 50
    EXPECT_EQ(groups[1].features, (std::vector<int32_t>{0, 1}));  // 100 and 107 (within 8 of 100)
    EXPECT_EQ(groups[2].features, (std::vector<int32_t>{3, 4}));  // 108 starts anew, 115 joins it
}


TEST(GuidedMatchBlockSmall, AtLeastAsManyTrueMatchesAsTheBruteForceRatioTest)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block b;
    truth::Raster dsm;
    std::string error;
    ASSERT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-small", b, error)) << error;
    ASSERT_TRUE(truth::read_raster(b.dir / "dsm.tif", dsm, error)) << error;
    const auto [one, two] = varelto::test::photo_sift_pair(b, 0, 1);
    ASSERT_GT(one.features.size(), 1000u);
    ASSERT_GT(two.features.size(), 1000u);

    // A partner is true within 2 px of the first feature's ray met with the
    // DSM and projected into the second photo.
    const auto is_true = [&](int a, int c) {
        double X[3], u = 0, v = 0;
        if (!truth::ray_to_surface(b, 0, one.pixel[a].x, one.pixel[a].y, dsm, X)) return false;
        if (!b.project(1, X, u, v)) return false;
        return std::hypot(u - two.pixel[c].x, v - two.pixel[c].y) < 2.0;
    };

    // The same ratio: OpenCV's test on distances d1 < 0.8 d2 is d2^2 / d1^2
    // > 1 / 0.8^2 on the squared distances that FLANN reports.
    constexpr double kRatio = 0.8;
    std::vector<std::vector<cv::DMatch>> knn;
    cv::BFMatcher(cv::NORM_L2).knnMatch(one.desc, two.desc, knn, 2);
    int bf_true = 0;
    for (const auto &m : knn)
        if (m.size() == 2 && m[0].distance < kRatio * m[1].distance) bf_true += is_true(m[0].queryIdx, m[0].trainIdx);

    const std::array<double, 9> F = varelto::test::true_fundamental(b, 0, 1);
    std::vector<idx_match_t> out;
    const int32_t n = run(one.features, two.features, b.pixel.width, b.pixel.height, F, out, 1 / (kRatio * kRatio));
    int guided_true = 0;
    for (int32_t k = 0; k < n; ++k) guided_true += is_true(out[k].left, out[k].right);
    std::printf("true matches: guided %d of %d, brute force %d\n", guided_true, n, bf_true);
    EXPECT_GE(guided_true, bf_true) << n << " guided records";
    EXPECT_GE(guided_true, 0.9 * n) << bf_true << " true brute-force matches";
    EXPECT_GT(bf_true, 200);
}

// The trees of every group's search are built from a seed of their own: the
// records of a block-medium pair are the same in every run and on any
// number of threads.
TEST(GuidedMatchBlockMedium, RecordsRepeatOnAnyThreadCount)
{
    VARELTO_REQUIRE_SHARED_DATA("block-medium");
    truth::Block b;
    std::string error;
    ASSERT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-medium", b, error)) << error;
    const auto [one, two] = varelto::test::photo_sift_pair(b, 0, 1);
    ASSERT_GT(one.features.size(), 1000u);
    ASSERT_GT(two.features.size(), 1000u);
    const std::array<double, 9> F = varelto::test::true_fundamental(b, 0, 1);
    const int kept = omp_get_max_threads();
    std::vector<idx_match_t> first;
    omp_set_num_threads(1);
    run(one.features, two.features, b.pixel.width, b.pixel.height, F, first);
    ASSERT_GT(first.size(), 500u);
    for (int threads : {1, 2, 4, 4}) {
        omp_set_num_threads(threads);
        std::vector<idx_match_t> again;
        run(one.features, two.features, b.pixel.width, b.pixel.height, F, again);
        ASSERT_EQ(again.size(), first.size()) << threads << " threads";
        for (size_t k = 0; k < first.size(); ++k) {
            ASSERT_EQ(again[k].left, first[k].left) << k << ", " << threads << " threads";
            ASSERT_EQ(again[k].right, first[k].right) << k << ", " << threads << " threads";
            ASSERT_EQ(again[k].score, first[k].score) << k << ", " << threads << " threads";
        }
    }
    omp_set_num_threads(kept);
}

}  // namespace
}  // namespace varelto
