// The exact two-neighbour search against OpenCV's brute-force matcher on the
// same descriptors: real features of two overlapping photos, and small sets
// built for ties, duplicates and sizes off the tile sizes.

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "descriptor_knn.h"
#include "features/testing/true_pair_sift.h"
#include "test_support.h"

namespace varelto {
namespace {

cv::Mat as_float_rows(const std::vector<fpt_t> &f)
{
    cv::Mat m(static_cast<int>(f.size()), 128, CV_32F);
    for (size_t i = 0; i < f.size(); ++i)
        for (int c = 0; c < 128; ++c) m.at<float>(static_cast<int>(i), c) = f[i].desc[c];
    return m;
}

std::vector<DescriptorKnnKernel> kernels()
{
    std::vector<DescriptorKnnKernel> out{DescriptorKnnKernel::portable};
    for (DescriptorKnnKernel k : {DescriptorKnnKernel::avx2, DescriptorKnnKernel::avx512})
        if (descriptor_knn_supported(k)) out.push_back(k);
    return out;
}

const char *name(DescriptorKnnKernel k)
{
    return k == DescriptorKnnKernel::avx2 ? "avx2" : k == DescriptorKnnKernel::avx512 ? "avx512" : "portable";
}

// Every query's neighbour list equals knnMatch's (k = 2): positions,
// order and distances bit for bit.
void expect_same_as_opencv(const std::vector<fpt_t> &query, const std::vector<fpt_t> &train,
                           DescriptorKnnKernel kernel)
{
    SCOPED_TRACE(name(kernel));
    std::vector<std::vector<cv::DMatch>> want;
    cv::BFMatcher(cv::NORM_L2, false).knnMatch(as_float_rows(query), as_float_rows(train), want, 2);
    std::vector<DescriptorNeighbours> got;
    descriptor_knn2(query.data(), static_cast<int32_t>(query.size()), train.data(), static_cast<int32_t>(train.size()),
                    got, kernel);
    ASSERT_EQ(got.size(), query.size());
    ASSERT_EQ(want.size(), query.size());
    int32_t differing = 0;
    for (size_t i = 0; i < query.size(); ++i) {
        bool same = got[i].count == static_cast<int32_t>(want[i].size());
        for (int k = 0; same && k < got[i].count; ++k)
            same = got[i].train[k] == want[i][k].trainIdx && got[i].distance[k] == want[i][k].distance;
        if (!same && differing++ < 5)
            ADD_FAILURE() << "query " << i << ": got " << got[i].count << " (" << got[i].train[0] << " "
                          << got[i].distance[0] << ", " << got[i].train[1] << " " << got[i].distance[1] << ")";
    }
    EXPECT_EQ(differing, 0);
}

fpt_t with_desc(std::initializer_list<uint8_t> head)
{
    fpt_t f{};
    std::copy(head.begin(), head.end(), f.desc);
    return f;
}

// A descriptor with the given squared length (so its squared distance to
// the zero descriptor), values 255 first.
fpt_t with_squared_length(int32_t n)
{
    fpt_t f{};
    for (int c = 0; c < 128 && n > 0; ++c) {
        const int32_t v = std::min<int32_t>(255, static_cast<int32_t>(std::sqrt(static_cast<double>(n))));
        f.desc[c] = static_cast<uint8_t>(v);
        n -= v * v;
    }
    EXPECT_EQ(n, 0);
    return f;
}

TEST(DescriptorKnn, SameNeighboursAsOpenCvOnRealFeaturesOfAnOverlappingPair)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block b;
    std::string error;
    ASSERT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-small", b, error)) << error;
    const auto pair = varelto::test::photo_sift_pair(b, 0, 1);
    const std::vector<fpt_t> &one = pair.first.features, &two = pair.second.features;
    ASSERT_GT(one.size(), 1000u);
    ASSERT_GT(two.size(), 1000u);
    // Real descriptors repeat (a point with several orientations, flat
    // patches): the rule on equal distances is exercised as well.
    for (DescriptorKnnKernel k : kernels()) {
        // The portable kernel (unvectorised in the checked build) on a part
        // of the queries only; the train set stays whole.
        const size_t nq = k == DescriptorKnnKernel::portable ? std::min<size_t>(one.size(), 700) : one.size();
        expect_same_as_opencv(std::vector<fpt_t>(one.begin(), one.begin() + static_cast<long>(nq)), two, k);
    }
}

TEST(DescriptorKnn, SameNeighboursAsOpenCvOnSmallSetsWithTies)
{
    // Values 0..2 give many equal distances and exact duplicates; the sizes
    // fall on and off the tile sizes (6 queries, 16 and 512 train features).
    struct Case {
        int nquery, ntrain;
    };
    const Case cases[] = {{1, 1}, {1, 2}, {3, 1}, {6, 16}, {7, 17}, {13, 529}, {5, 1030}};
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nquery) + " x " + std::to_string(c.ntrain));
        auto make = [&](int n) {
            std::vector<fpt_t> v(static_cast<size_t>(n));
            for (fpt_t &f : v)
                for (int d = 0; d < 8; ++d) f.desc[d * 16] = static_cast<uint8_t>(rng() % 3);
            return v;
        };
        const std::vector<fpt_t> query = make(c.nquery), train = make(c.ntrain);
        for (DescriptorKnnKernel k : kernels()) expect_same_as_opencv(query, train, k);
    }
}

TEST(DescriptorKnn, EqualRootedDistancesKeepTheEarlierTrainFeature)
{
    // Two squared distances one apart whose single-precision roots are
    // equal: the brute-force matcher ranks on the roots, so the earlier train
    // feature comes first although its squared distance is the larger one,
    // and a third of the same root stays out.
    int32_t n = 5000000;
    while (std::sqrt(static_cast<float>(n)) != std::sqrt(static_cast<float>(n + 1))) ++n;
    const std::vector<fpt_t> query{fpt_t{}, with_desc({1})};
    const std::vector<fpt_t> train{with_squared_length(n + 1), with_squared_length(n), with_squared_length(n + 1),
                                   with_squared_length(n - 40000)};
    for (DescriptorKnnKernel k : kernels()) expect_same_as_opencv(query, train, k);

    std::vector<DescriptorNeighbours> got;
    descriptor_knn2(query.data(), 1, train.data(), 3, got);
    ASSERT_EQ(got[0].count, 2);
    EXPECT_EQ(got[0].train[0], 0);
    EXPECT_EQ(got[0].train[1], 1);
}

TEST(DescriptorKnn, EmptyInputsGiveNoNeighbours)
{
    const std::vector<fpt_t> some(3);
    std::vector<DescriptorNeighbours> got;
    descriptor_knn2(some.data(), 3, nullptr, 0, got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].count, 0);
    descriptor_knn2(nullptr, 0, some.data(), 3, got);
    EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace varelto
