/*
 * Compares the map with std::map on a large random sample, checks the red-black rules on the nodes
 * themselves, and covers small and failing cases. Each map is held by a MapPtr, while keys and
 * values stay in the test's own variables, whose addresses are what the map stores. Iteration goes
 * through iterate_keys, which also checks that a finished iterator stays finished.
 */
#include "vexa/util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Releases the map on early exits too, such as a failed ASSERT.
struct MapFree {
    void operator()(treemap_t *m) const { treemap_free(m); }
};
using MapPtr = std::unique_ptr<treemap_t, MapFree>;

MapPtr new_map(treemap_cmp_t cmp = treemap_compare_u64)
{
    treemap_t *m = nullptr;
    EXPECT_EQ(treemap_new(cmp, &m), 0);
    return MapPtr(m);
}

// Counts the nodes on the longest path down; a lone root has height 1.
int height(const treemap_t *m, const treemap_node_t *n)
{
    return n == m->nil ? 0 : 1 + std::max(height(m, n->left), height(m, n->right));
}

// Checks the red-black rules below n and returns its black height (-1 on a violation).
int black_height(const treemap_t *m, const treemap_node_t *n)
{
    // The sentinel counts as one black node, so a valid tree never yields 0.
    if (n == m->nil) return 1;
    // Parent links are checked for real children only, as the sentinel's own link says nothing
    // about a single parent.
    if (n->left != m->nil && n->left->parent != n) return -1;
    if (n->right != m->nil && n->right->parent != n) return -1;
    if (n->color == 0 && (n->left->color == 0 || n->right->color == 0)) return -1;
    const int l = black_height(m, n->left), r = black_height(m, n->right);
    // By the second test l is not negative, so the inequality also catches a violation reported
    // from the right side.
    if (l < 0 || l != r) return -1;
    return l + (n->color == 1 ? 1 : 0);
}

std::vector<uint64_t> iterate_keys(treemap_t *m)
{
    std::vector<uint64_t> keys;
    treemap_iter_t it;
    treemap_iter_init(&it, m);
    treemap_entry_t e;
    while (treemap_iter_next(&it, &e) == 0) keys.push_back(*static_cast<uint64_t *>(e.key));
    // The literal 9 is the end-of-iteration code.
    EXPECT_EQ(treemap_iter_next(&it, &e), 9) << "finished stays finished";
    return keys;
}

TEST(Treemap, HundredThousandRandomKeysIterateInOrder)
{
    constexpr size_t n = 100000;
    // A fixed seed gives the same keys on each run.
    std::mt19937_64 rng(20240611);
    std::vector<uint64_t> keys(n);
    // The vector already has its full size, so the addresses passed to the map below stay valid.
    for (auto &k : keys) k = rng() % (n * 4);  // some repeats on purpose
    std::vector<uint64_t> values(n);

    auto m = new_map();
    std::map<uint64_t, uint64_t *> model;
    for (size_t i = 0; i < n; ++i) {
        // Each add gets a value slot of its own, so the stored pointer shows which add of a
        // repeated key came last.
        values[i] = i;
        ASSERT_EQ(treemap_add(m.get(), &keys[i], &values[i]), 0);
        model[keys[i]] = &values[i];
    }
    ASSERT_EQ(m->count, model.size());
    ASSERT_LT(model.size(), n) << "the sample should hold repeated keys";

    // The known height bound for a red-black tree with that many keys.
    const double limit = 2.0 * std::log2(static_cast<double>(m->count) + 1.0);
    EXPECT_LE(height(m.get(), m->root), limit);
    EXPECT_GT(black_height(m.get(), m->root), 0) << "red-black rules broken";
    EXPECT_EQ(m->root->color, 1);

    std::vector<uint64_t> expected;
    for (const auto &kv : model) expected.push_back(kv.first);
    EXPECT_EQ(iterate_keys(m.get()), expected);

    // Lookups agree with the model; the value is the last one added.
    for (size_t i = 0; i < n; i += 97) {
        void *v = nullptr;
        ASSERT_EQ(treemap_get(m.get(), &keys[i], &v), 0);
        EXPECT_EQ(v, model[keys[i]]);
    }
    for (uint64_t probe = 0; probe < 2000; ++probe)
        EXPECT_EQ(treemap_contains(m.get(), &probe), model.count(probe) ? 1 : 0) << probe;

    // The callback has no context argument, so the lambda cannot capture and needs a static to
    // collect into; it is cleared because it outlives a run.
    static std::vector<uint64_t> seen;
    seen.clear();
    treemap_foreach_value(m.get(), [](void *v) { seen.push_back(*static_cast<uint64_t *>(v)); });
    ASSERT_EQ(seen.size(), model.size());
    size_t i = 0;
    for (const auto &kv : model) EXPECT_EQ(seen[i++], *kv.second);
}

TEST(Treemap, IncreasingKeysStayBalanced)
{
    std::vector<uint64_t> keys(1000);
    auto m = new_map();
    for (size_t i = 0; i < keys.size(); ++i) {
        // Rising keys always descend to the right; without rebalancing they would form a chain of
        // height 1000. The bound below is about 19.9, so at most 19 levels pass.
        keys[i] = i;
        ASSERT_EQ(treemap_add(m.get(), &keys[i], nullptr), 0);
    }
    EXPECT_LE(height(m.get(), m->root), 2.0 * std::log2(1001.0));
    EXPECT_GT(black_height(m.get(), m->root), 0);
}

// Global because a comparator receives only the two keys.
int g_compares = 0;
int counting_compare(const void *a, const void *b)
{
    ++g_compares;
    return treemap_compare_u64(a, b);
}

TEST(Treemap, SmallCases)
{
    auto m = new_map(counting_compare);
    uint64_t k = 5;
    void *v = reinterpret_cast<void *>(0x1234);
    g_compares = 0;
    // The literal 6 is the not-found code.
    EXPECT_EQ(treemap_get(m.get(), &k, &v), 6);
    EXPECT_EQ(g_compares, 0) << "an empty map never calls the comparator";
    EXPECT_EQ(v, reinterpret_cast<void *>(0x1234)) << "out untouched";
    EXPECT_EQ(treemap_contains(m.get(), &k), 0);
    EXPECT_TRUE(iterate_keys(m.get()).empty());
    static int calls;
    calls = 0;
    treemap_foreach_value(m.get(), [](void *) { ++calls; });
    EXPECT_EQ(calls, 0);

    // This order makes 3 an inner grandchild of 5, so the insert needs both rotations.
    uint64_t keys[] = {5, 1, 3};
    int a = 1, b = 2;
    for (auto &key : keys) ASSERT_EQ(treemap_add(m.get(), &key, &a), 0);
    EXPECT_EQ(iterate_keys(m.get()), (std::vector<uint64_t>{1, 3, 5}));

    // An equal key keeps its node and stored key and takes the new value.
    uint64_t again = 3;
    ASSERT_EQ(treemap_add(m.get(), &again, &b), 0);
    EXPECT_EQ(m->count, 3u);
    treemap_iter_t it;
    treemap_iter_init(&it, m.get());
    treemap_entry_t e;
    ASSERT_EQ(treemap_iter_next(&it, &e), 0);
    ASSERT_EQ(treemap_iter_next(&it, &e), 0);
    // The second entry is key 3, and its pointer is still the first one added, not the address of
    // again.
    EXPECT_EQ(e.key, &keys[2]);
    EXPECT_EQ(e.value, &b);

    EXPECT_EQ(treemap_compare_u64(&keys[0], &keys[1]), 1);
    // Read as signed, this value would be -1 and sort below 1.
    uint64_t big = UINT64_MAX;
    EXPECT_EQ(treemap_compare_u64(&keys[1], &big), -1) << "compared as unsigned";
}

void *refusing_alloc(size_t) { return nullptr; }

TEST(Treemap, FailedNodeAllocationLeavesTheMapAlone)
{
    auto m = new_map();
    uint64_t k1 = 1, k2 = 2;
    ASSERT_EQ(treemap_add(m.get(), &k1, nullptr), 0);
    // Only node allocation goes through this hook; the free hook is unchanged, so the first node
    // is still released normally.
    m->alloc = refusing_alloc;
    EXPECT_EQ(treemap_add(m.get(), &k2, nullptr), 1);
    EXPECT_EQ(m->count, 1u);
    EXPECT_EQ(treemap_contains(m.get(), &k2), 0);
    EXPECT_EQ(iterate_keys(m.get()), std::vector<uint64_t>{1});
    ASSERT_EQ(treemap_add(m.get(), &k1, &k2), 0) << "replacing a value allocates nothing";
}

}  // namespace
