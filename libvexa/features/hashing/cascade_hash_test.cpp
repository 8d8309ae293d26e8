// The cascade-hashing matcher on synthetic descriptor sets with a known
// correspondence.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "cascade_hash.h"
#include "vexa/geometry.h"
#include "vexa/util.h"

namespace varelto {
namespace {

// SIFT-like descriptors: 128 non-negative bytes of norm about 512, scaled
// by 1/256 as the engine passes them.
std::vector<float> random_descriptors(int n, std::mt19937 &rng)
{
    std::gamma_distribution<float> g(0.6f, 1.0f);
    std::vector<float> d(static_cast<size_t>(n) * 128);
    for (int i = 0; i < n; ++i) {
        float *x = &d[static_cast<size_t>(i) * 128];
        double norm = 0;
        for (int c = 0; c < 128; ++c) {
            x[c] = g(rng);
            norm += static_cast<double>(x[c]) * x[c];
        }
        const float scale = static_cast<float>(512.0 / std::sqrt(norm));
        for (int c = 0; c < 128; ++c) x[c] = std::min(255.0f, std::round(x[c] * scale)) / 256.0f;
    }
    return d;
}

struct Matcher {
    Matcher() { EXPECT_EQ(cascade_hash_init(&h, 128, 6, 10), 1); }
    ~Matcher() { cascade_hash_free(&h); }
    cascade_hash_t h{};
};

TEST(CascadeHash, FindsPerturbedPermutationAndCachesSets)
{
    std::mt19937 rng(7);
    const int n = 1500, distractors = 1500;
    const std::vector<float> a = random_descriptors(n, rng);
    std::vector<int> perm(n + distractors);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    // B: row perm[i] holds A's row i with noise; other rows are distractors.
    std::vector<float> b = random_descriptors(n + distractors, rng);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 128; ++c) {
            const float v = a[static_cast<size_t>(i) * 128 + c] * 256.0f + noise(rng);
            b[static_cast<size_t>(perm[i]) * 128 + c] = std::clamp(std::round(v), 0.0f, 255.0f) / 256.0f;
        }
    Matcher m;
    std::vector<CascadeMatch> out(n);
    const int32_t got = cascade_hash_match(&m.h, 1.25f, 1, n, a.data(), 2, n + distractors, b.data(), out.data());
    int correct = 0;
    for (int32_t k = 0; k < got; ++k) {
        correct += perm[out[k].first] == out[k].second;
        EXPECT_GT(out[k].ratio, 0.0f);
        EXPECT_LE(out[k].ratio, 1.0f);
    }
    EXPECT_GE(correct, n * 95 / 100) << got << " matches";
    EXPECT_GE(correct, got * 99 / 100);
    EXPECT_EQ(cascade_hash_builds(&m.h), 2);

    // The same ids again: nothing is hashed, the same matches come back.
    EXPECT_EQ(cascade_hash_match(&m.h, 1.25f, 1, n, a.data(), 2, n + distractors, b.data(), out.data()), got);
    EXPECT_EQ(cascade_hash_builds(&m.h), 2);
    // A new second image: only that one is hashed; an empty one matches nothing.
    EXPECT_EQ(cascade_hash_match(&m.h, 1.25f, 1, n, a.data(), 3, 0, nullptr, out.data()), 0);
    EXPECT_EQ(cascade_hash_builds(&m.h), 3);
}

TEST(CascadeHash, MatchesComeInFirstSetOrderWhateverTheThreads)
{
    // Threads finish in any order; the pair's later steps (duplicates, the
    // robust fits seeded from the correspondences) read the matches in order,
    // so two runs must hand them out alike.
    std::mt19937 rng(11);
    const int n = 3000;
    const std::vector<float> a = random_descriptors(n, rng);
    std::vector<float> b = a;
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (float &v : b) v = std::clamp(std::round(v * 256.0f + noise(rng)), 0.0f, 255.0f) / 256.0f;
    auto run = [&](int threads) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        Matcher m;
        std::vector<CascadeMatch> out(n);
        out.resize(static_cast<size_t>(cascade_hash_match(&m.h, 1.25f, 1, n, a.data(), 2, n, b.data(), out.data())));
        omp_set_num_threads(before);
        return out;
    };
    const std::vector<CascadeMatch> one = run(1);
    ASSERT_GT(one.size(), size_t(n / 2));
    for (int round = 0; round < 3; ++round) {
        const std::vector<CascadeMatch> many = run(8);
        ASSERT_EQ(many.size(), one.size());
        for (size_t k = 0; k < one.size(); ++k) {
            ASSERT_EQ(many[k].first, one[k].first) << k;
            ASSERT_EQ(many[k].second, one[k].second) << k;
            ASSERT_EQ(many[k].ratio, one[k].ratio) << k;
            if (k) ASSERT_LT(many[k - 1].first, many[k].first);
        }
    }
}

TEST(CascadeHash, ProjectionsRepeatWhateverWasDrawnBefore)
{
    // A normal deviate left over from an earlier draw, or a reseeded engine
    // generator, must not change the projections, or the same features would
    // fall in other buckets.
    Matcher first;
    vexa_srand(99);
    (void)randn(0, 1);
    Matcher second;
    ASSERT_TRUE(first.h.code_proj && second.h.code_proj);
    EXPECT_EQ(std::memcmp(first.h.code_proj, second.h.code_proj, sizeof(float) * 128 * 128), 0);
}

TEST(CascadeHash, RejectsBadSettingsAndFreesTwice)
{
    cascade_hash_t h{};
    EXPECT_EQ(cascade_hash_init(&h, 0, 6, 10), 0);
    EXPECT_EQ(cascade_hash_init(&h, 128, 6, 40), 0);
    EXPECT_EQ(cascade_hash_init(nullptr, 128, 6, 10), 0);
    ASSERT_EQ(cascade_hash_init(&h, 16, 2, 4), 1);
    EXPECT_EQ(h.buckets, 16);
    cascade_hash_free(&h);
    cascade_hash_free(&h);
    EXPECT_EQ(h.state, nullptr);
}

}  // namespace
}  // namespace varelto
