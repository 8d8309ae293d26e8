// The vocabulary tree: clustering into words, determinism across thread
// counts, TF-IDF similarity against values worked out by hand, and the
// permutation sort of similarity lists.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "sort_perm.h"
#include "vocab_tree.h"

namespace varelto {
namespace {

constexpr int kDim = 128;

// Descriptors as consecutive rows plus the pointer list that Build takes.
struct Descriptors {
    std::vector<uint8_t> rows;
    int count() const { return static_cast<int>(rows.size() / kDim); }
    const uint8_t *row(int i) const { return rows.data() + static_cast<size_t>(i) * kDim; }
    std::vector<const uint8_t *> pointers() const
    {
        std::vector<const uint8_t *> p;
        for (int i = 0; i < count(); ++i) p.push_back(row(i));
        return p;
    }
    void add(const std::vector<uint8_t> &r) { rows.insert(rows.end(), r.begin(), r.end()); }
};

// `groups` well separated centres (values 20 or 220 in a pattern of their
// own), each with `per_group` noisy copies (noise within +-8).
Descriptors grouped(int groups, int per_group, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> centres;
    for (int g = 0; g < groups; ++g) {
        std::vector<uint8_t> c(kDim);
        for (int d = 0; d < kDim; ++d) c[d] = rng() % 2 ? 220 : 20;
        centres.push_back(c);
    }
    Descriptors out;
    for (int i = 0; i < per_group; ++i)
        for (int g = 0; g < groups; ++g) {
            std::vector<uint8_t> r = centres[g];
            for (auto &v : r) v = static_cast<uint8_t>(v + static_cast<int>(rng() % 17) - 8);
            out.add(r);
        }
    return out;
}

std::vector<uint32_t> words_of(VocabTree &tree, const Descriptors &d)
{
    std::vector<uint32_t> w(d.count());
    EXPECT_TRUE(tree.AddImageToDatabase(0, d.count(), d.rows.data(), w.data()));
    tree.ClearDatabase();
    return w;
}

TEST(VocabTree, SeparatedGroupsBecomeOneWordEach)
{
    const Descriptors d = grouped(6, 20, 1);  // row i belongs to group i % 6
    auto ptr = d.pointers();
    VocabTree tree;
    ASSERT_TRUE(tree.Build(d.count(), kDim, 1, 6, 1, ptr.data()));
    tree.Flatten();
    EXPECT_EQ(tree.CountNodes(), 7);
    EXPECT_EQ(tree.node_count(), 7);
    EXPECT_EQ(tree.word_count(), 6);
    const auto w = words_of(tree, d);
    for (int i = 0; i < d.count(); ++i) EXPECT_EQ(w[i], w[i % 6]) << i;
    for (int g = 0; g < 6; ++g)
        for (int h = g + 1; h < 6; ++h) EXPECT_NE(w[g], w[h]);

    // Deeper levels split each group further, but never mix two groups.
    ASSERT_TRUE(tree.Build(d.count(), kDim, 3, 3, 2, ptr.data()));
    const auto deep = words_of(tree, d);
    EXPECT_GT(tree.word_count(), 6);
    for (int i = 0; i < d.count(); ++i)
        for (int j = 0; j < d.count(); ++j)
            if (deep[i] == deep[j]) {
                EXPECT_EQ(i % 6, j % 6) << i << " " << j;
            }
}

TEST(VocabTree, SmallAndDegenerateTrainingSets)
{
    std::vector<uint8_t> same(kDim * 50, 77);
    std::vector<const uint8_t *> ptr;
    for (int i = 0; i < 50; ++i) ptr.push_back(same.data() + i * kDim);
    VocabTree tree;
    ASSERT_TRUE(tree.Build(50, kDim, 5, 10, 1, ptr.data()));  // all equal: one leaf
    EXPECT_EQ(tree.CountNodes(), 1);
    ASSERT_TRUE(tree.Build(8, kDim, 5, 10, 1, ptr.data()));   // fewer than the branching: one leaf
    EXPECT_EQ(tree.CountNodes(), 1);
    uint32_t w = 99;
    EXPECT_TRUE(tree.AddImageToDatabase(0, 1, same.data(), &w));
    EXPECT_EQ(w, 0u);

    for (auto args : {std::vector<int>{0, kDim, 5, 10}, {8, 0, 5, 10}, {8, 2000, 5, 10}, {8, kDim, 0, 10},
                      {8, kDim, 5, 1}}) {
        EXPECT_FALSE(tree.Build(args[0], args[1], args[2], args[3], 1, ptr.data()));
        EXPECT_EQ(tree.CountNodes(), 0);
        EXPECT_FALSE(tree.AddImageToDatabase(0, 1, same.data()));
    }
    EXPECT_FALSE(tree.Build(8, kDim, 5, 10, 1, nullptr));
}

TEST(VocabTree, SameTreeOnAnyNumberOfThreads)
{
    // Large enough for the parallel paths at the root and below it.
    std::mt19937 rng(5);
    Descriptors d;
    d.rows.resize(static_cast<size_t>(4500) * kDim);
    for (auto &v : d.rows) v = static_cast<uint8_t>(rng() % 64 + (rng() % 4 == 0 ? 128 : 0));
    auto ptr = d.pointers();
    auto run = [&](int threads) {
        const int kept = omp_get_max_threads();
        omp_set_num_threads(threads);
        VocabTree tree;
        EXPECT_TRUE(tree.Build(d.count(), kDim, 2, 5, 2, ptr.data()));
        omp_set_num_threads(kept);
        return std::make_pair(tree.CountNodes(), words_of(tree, d));
    };
    const auto one = run(1);
    EXPECT_GT(one.first, 20);
    EXPECT_EQ(run(1), one);
    EXPECT_EQ(run(4), one);
}

// Four words w0..w3 (one group each); database images as word lists.
class VocabTreeScoring : public ::testing::Test {
protected:
    void SetUp() override
    {
        groups_ = grouped(4, 10, 3);
        auto ptr = groups_.pointers();
        ASSERT_TRUE(tree_.Build(groups_.count(), kDim, 1, 4, 1, ptr.data()));
        tree_.Flatten();
        tree_.ClearDatabase();
        for (int g = 0; g < 4; ++g) {
            uint32_t w = 0;
            tree_.AddImageToDatabase(9, 1, groups_.row(g), &w);
            word_[g] = w;
        }
        tree_.ClearDatabase();
    }
    // Rows of the listed groups (a noisy copy each).
    std::vector<uint8_t> image(std::initializer_list<int> gs)
    {
        std::vector<uint8_t> rows;
        int copy = 1;
        for (int g : gs) {
            const uint8_t *r = groups_.row(g + 4 * (copy++ % 10));
            rows.insert(rows.end(), r, r + kDim);
        }
        return rows;
    }
    void add(int index, std::initializer_list<int> gs)
    {
        const auto rows = image(gs);
        ASSERT_TRUE(tree_.AddImageToDatabase(index, static_cast<int>(gs.size()), rows.data()));
    }
    std::vector<float> score(std::initializer_list<int> gs, bool normalise = true)
    {
        const auto rows = image(gs);
        std::vector<float> s(tree_.database_size(), -1.0f);
        tree_.ScoreQueryKeys(static_cast<int>(gs.size()), normalise, rows.data(), s.data());
        return s;
    }
    Descriptors groups_;
    VocabTree tree_;
    uint32_t word_[4] = {};
};

TEST_F(VocabTreeScoring, IntersectionOfTfIdfVectors)
{
    for (int g = 0; g < 4; ++g)
        for (int h = g + 1; h < 4; ++h) ASSERT_NE(word_[g], word_[h]);
    add(0, {0, 0, 1});
    add(1, {1, 2});
    add(2, {3});
    EXPECT_EQ(score({0})[0], 0.0f);  // not weighted yet
    tree_.ComputeTFIDFWeights(3);

    // Worked by hand: idf = ln 3 for w0, w2, w3 (one image each), ln 1.5 for
    // w1. Vectors sum to 1: image 0 (2a, b)/(2a + b), image 1 (b, a)/(a + b).
    const double a = std::log(3.0), b = std::log(1.5);
    const auto s = score({0, 2, 2, 2});  // (1/4, 3/4) on w0, w2
    ASSERT_EQ(s.size(), 3u);
    EXPECT_NEAR(s[0], 0.25, 1e-6);
    EXPECT_NEAR(s[1], a / (a + b), 1e-6);
    EXPECT_EQ(s[2], 0.0f);
    // The same set scores 1 against itself.
    EXPECT_NEAR(score({1, 2})[1], 1.0, 1e-6);
    EXPECT_NEAR(score({3, 3})[2], 1.0, 1e-6);
    // Normalised (a, b)/(a + b) against the raw (a, b).
    EXPECT_NEAR(score({0, 1})[0], a / (a + b) + b / (2 * a + b), 1e-6);
    EXPECT_NEAR(score({0, 1}, false)[0], 1.0, 1e-6);
}

TEST_F(VocabTreeScoring, WordsOfEveryImageCarryNoWeight)
{
    add(0, {0, 1});
    add(1, {0, 2});
    add(3, {0});  // index 2 stays empty
    tree_.ComputeTFIDFWeights(4);
    auto s = score({0});
    ASSERT_EQ(s.size(), 4u);
    EXPECT_GT(s[0], 0.0f);  // w0 is in 3 of 4 images: weighted, barely
    EXPECT_EQ(s[2], 0.0f);

    tree_.ComputeTFIDFWeights(3);  // three images: w0 in all of them weighs 0
    EXPECT_EQ(score({0}), std::vector<float>(4, 0.0f));
    EXPECT_EQ(score({0, 1})[3], 0.0f);

    // An index added twice collects both sets; ClearDatabase forgets all.
    add(3, {2});
    tree_.ComputeTFIDFWeights(3);
    EXPECT_GT(score({2})[3], 0.0f);
    tree_.ClearDatabase();
    EXPECT_EQ(tree_.database_size(), 0);
    EXPECT_FALSE(tree_.AddImageToDatabase(-1, 0, nullptr));
    EXPECT_TRUE(tree_.AddImageToDatabase(1, 0, nullptr));
    tree_.ComputeTFIDFWeights(2);
    EXPECT_EQ(score({0, 1, 2}), std::vector<float>(2, 0.0f));
}

TEST(SortPerm, OrderTiesAndNaN)
{
    struct Case {
        bool descending;
        std::vector<double> in, sorted;
        std::vector<int32_t> perm;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {true, {0.2, 0.5, 0.2, 0.9, 0.5}, {0.9, 0.5, 0.5, 0.2, 0.2}, {3, 1, 4, 0, 2}},
        {false, {0.2, 0.5, 0.2, 0.9, 0.5}, {0.2, 0.2, 0.5, 0.5, 0.9}, {0, 2, 1, 4, 3}},
        {true, {nan, 1.0, -1.0}, {1.0, -1.0, nan}, {1, 2, 0}},
        {false, {3.0}, {3.0}, {0}},
    };
    for (const Case &c : cases) {
        if (c.descending)
            qsort_descending();
        else
            qsort_ascending();
        std::vector<double> v = c.in;
        std::vector<int32_t> perm(v.size(), -1);
        qsort_perm(static_cast<int32_t>(v.size()), v.data(), perm.data());
        EXPECT_EQ(perm, c.perm);
        for (size_t k = 0; k < v.size(); ++k) {
            if (std::isnan(c.sorted[k])) {
                EXPECT_TRUE(std::isnan(v[k]));
            } else {
                EXPECT_EQ(v[k], c.sorted[k]);
            }
        }
    }
    // The order is the calling thread's own.
    qsort_descending();
    std::vector<int32_t> other(2);
    std::thread([&] {
        double v[2] = {2.0, 1.0};
        qsort_perm(2, v, other.data());
    }).join();
    EXPECT_EQ(other, (std::vector<int32_t>{1, 0}));
    qsort_ascending();
    qsort_perm(0, nullptr, nullptr);  // nothing to sort
}

}  // namespace
}  // namespace varelto
