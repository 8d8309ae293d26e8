#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vexa/geometry.h"

namespace {

quad_elem_t elem(double x, double y, int64_t id = 0) { return quad_elem_t{x, y, id}; }

// A root over [0, 10] x [0, 10], released at the end of the test.
struct Tree {
    quad_node_t root{};
    Tree(double ymax = 10, double ymin = 0, double xmin = 0, double xmax = 10)
    {
        quad_region_t box;
        initRegion(&box, ymax, ymin, xmin, xmax);
        initNode(&root, 1, &box);
    }
    ~Tree() { freeNode(&root); }
};

bool holds(const quad_node_t *leaf, double x, double y)
{
    for (int i = 0; i < leaf->count; ++i)
        if (leaf->elems[i]->x == x && leaf->elems[i]->y == y)
            return true;
    return false;
}

TEST(Quadtree, RegionNodeAndSplitLayout)
{
    Tree t(8, 2, 1, 5);  // upper y bound first
    EXPECT_EQ(t.root.box.ymin, 2);
    EXPECT_EQ(t.root.box.ymax, 8);
    EXPECT_EQ(t.root.box.xmin, 1);
    EXPECT_EQ(t.root.box.xmax, 5);
    EXPECT_EQ(t.root.depth, 1);
    EXPECT_EQ(t.root.leaf, 1);

    const quad_elem_t probe = elem(3, 3);
    EXPECT_EQ(queryEle(&t.root, &probe), &t.root);  // a leaf root answers for itself

    const quad_elem_t four[4] = {elem(2, 3, 1), elem(4, 7, 2), elem(1.5, 7.5, 3), elem(4.5, 2.5, 4)};
    std::vector<quad_elem_t *> copies;
    for (const quad_elem_t &e : four)
        copies.push_back(insertEle(&t.root, &e));
    EXPECT_EQ(t.root.leaf, 1);
    EXPECT_EQ(t.root.count, 4);
    EXPECT_EQ(copies[1]->id, 2);
    EXPECT_NE(copies[1], &four[1]);

    const quad_elem_t fifth = elem(3, 5);  // exactly on both middle lines: the lower sides
    ASSERT_NE(insertEle(&t.root, &fifth), nullptr);
    EXPECT_EQ(t.root.leaf, 0);
    EXPECT_EQ(t.root.count, 0);
    EXPECT_EQ(t.root.sw->depth, 2);
    EXPECT_EQ(t.root.sw->box.ymin, 2);
    EXPECT_EQ(t.root.sw->box.ymax, 5);
    EXPECT_EQ(t.root.sw->box.xmin, 1);
    EXPECT_EQ(t.root.sw->box.xmax, 3);
    EXPECT_EQ(t.root.ne->box.ymin, 5);
    EXPECT_EQ(t.root.ne->box.xmin, 3);
    int total = 0;
    for (quad_node_t *c : {t.root.nw, t.root.sw, t.root.ne, t.root.se})
        total += c->count;
    EXPECT_EQ(total, 5);
    EXPECT_TRUE(holds(t.root.sw, 3, 5));
    EXPECT_EQ(queryEle(&t.root, &fifth), t.root.sw);
    EXPECT_TRUE(holds(t.root.sw, 2, 3));
    EXPECT_TRUE(holds(t.root.ne, 4, 7));
    EXPECT_TRUE(holds(t.root.nw, 1.5, 7.5));
    EXPECT_TRUE(holds(t.root.se, 4.5, 2.5));
    // The records handed out before the split are the ones in the tree.
    EXPECT_EQ(queryEle(&t.root, &four[1])->elems[0], copies[1]);
}

TEST(Quadtree, EveryOneOfManyRandomPointsIsFoundAgain)
{
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> x(-500, 1500), y(-20, 80);
    // Half of the points in a narrow cluster, so that the tree grows deep there.
    std::normal_distribution<double> cx(700, 0.01), cy(30, 0.01);
    Tree t(80 + 20, -20 - 20, -500 - 400, 1500 + 400);  // the extent enlarged by 20 %
    std::vector<quad_elem_t> points;
    for (int i = 0; i < 100000; ++i)
        points.push_back(i % 2 ? elem(x(rng), y(rng), i) : elem(cx(rng), cy(rng), i));
    for (const quad_elem_t &p : points)
        ASSERT_NE(insertEle(&t.root, &p), nullptr);
    for (const quad_elem_t &p : points) {
        const quad_node_t *leaf = queryEle(&t.root, &p);
        ASSERT_EQ(leaf->leaf, 1);
        bool found = false;
        for (int i = 0; i < leaf->count && !found; ++i)
            found = std::fabs(leaf->elems[i]->x - p.x) < 0x1p-52 && std::fabs(leaf->elems[i]->y - p.y) < 0x1p-52 &&
                    leaf->elems[i]->id == p.id;
        ASSERT_TRUE(found) << p.id;
    }
}

TEST(Quadtree, PositionsThatCannotBeSplitApart)
{
    Tree t;
    const quad_elem_t same = elem(2, 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(insertEle(&t.root, &same), nullptr);
    EXPECT_EQ(insertEle(&t.root, &same), nullptr);  // a fifth at one spot is refused
    const quad_elem_t other = elem(2, 2.0000001);
    EXPECT_NE(insertEle(&t.root, &other), nullptr);
    EXPECT_EQ(queryEle(&t.root, &same)->count, 4);
    const quad_elem_t nan = elem(NAN, 1);
    EXPECT_EQ(insertEle(&t.root, &nan), nullptr);
    // Distinct points far outside the root cell end once the cell is used up.
    const quad_elem_t out1 = elem(1e300, 1e300), out2 = elem(2e300, 2e300);
    for (int i = 0; i < 3; ++i)
        insertEle(&t.root, &out1);
    EXPECT_NE(insertEle(&t.root, &out2), nullptr);
    EXPECT_EQ(insertEle(&t.root, &out2), nullptr);
    freeNode(&t.root);
    EXPECT_EQ(t.root.leaf, 1);
    EXPECT_EQ(t.root.count, 0);
}

TEST(GaussianRandom, PolarPairsAndMoments)
{
    // Empty the process-wide spare: a call that finds a spare draws nothing.
    vexa_srand(1);
    const int fresh = vexa_rand();
    vexa_srand(1);
    randn(0, 1);
    if (vexa_rand() != fresh)
        randn(0, 1);  // that call drew a pair and kept its second value

    // The second value of a pair comes from the spare, once.
    vexa_srand(99);
    const double a = randn(0, 1), b = randn(0, 1);
    vexa_srand(99);
    double u, v, s;
    do {
        u = vexa_rand() / 32767.0 * 2 - 1;
        v = vexa_rand() / 32767.0 * 2 - 1;
        s = u * u + v * v;
    } while (!(s > 0 && s < 1));
    const double m = std::sqrt(-2 * std::log(s) / s);
    EXPECT_DOUBLE_EQ(a, m * u);
    EXPECT_DOUBLE_EQ(b, m * v);
    vexa_srand(99);
    EXPECT_DOUBLE_EQ(randn(10, 2), 10 + 2 * m * u);  // a fresh pair, the spare was used up
    EXPECT_DOUBLE_EQ(randn(10, 2), 10 + 2 * m * v);

    constexpr int kDraws = 1000000;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < kDraws; ++i) {
        const double z = randn(0, 1);
        sum += z;
        sum2 += z * z;
    }
    const double mean = sum / kDraws, sd = std::sqrt(sum2 / kDraws - mean * mean);
    EXPECT_NEAR(mean, 0, 0.005);
    EXPECT_NEAR(sd, 1, 0.005);
}

}  // namespace
