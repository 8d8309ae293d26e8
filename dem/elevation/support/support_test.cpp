/*
 * Tests the support functions through their C interface, mostly with small tables of worked
 * values. The Morton wrapper is also compared with the engine's encoder on random input, and the
 * deque is driven through growth both from a straight and from a wrapped ring.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "dem.h"
#include "vexamath.h"

namespace varelto::dem {
namespace {

TEST(Morton3d, TableAndEngineCode)
{
    struct Case {
        uint16_t a, b, c;
        uint64_t code;
    };
    // Bits interleave with a lowest: 3, 5, 6 are 011, 101, 110, which give the groups 110 101 011
    // from high to low. Bit 8 of a lands at bit 24.
    const Case cases[] = {
        {1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 4}, {256, 0, 0, uint64_t{1} << 24},
        {65535, 65535, 65535, (uint64_t{1} << 48) - 1}, {3, 5, 6, 0b110101011},
    };
    for (const Case &c : cases) EXPECT_EQ(morton3d(c.a, c.b, c.c), c.code) << c.a << "," << c.b << "," << c.c;
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(3);
    for (int i = 0; i < 1000000; ++i) {
        const uint32_t r = rng(), s = rng();
        const uint16_t a = uint16_t(r), b = uint16_t(r >> 16), c = uint16_t(s);
        ASSERT_EQ(morton3d(a, b, c), encode_morton3d(a, b, c));
    }
}

TEST(Grid3dGet, Bounds)
{
    array3d_t g{};
    ASSERT_EQ(array3d_resize_float(&g, 4, 3, 2), 0);  // width, height, depth
    // Each cell's value spells out its indices, and the added 1 keeps cell 0, 0, 0 distinct from
    // the out-of-range result 0. For y 2, x 3, z 1 it is 100 + 20 + 3 + 1 = 124.
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) array3d_set_float(&g, y, x, z, float(100 * z + 10 * y + x + 1));
    struct Case {
        int y, x, z;
        float value;
    };
    // The last six rows each put one index just outside, at -1 or at the dimension itself.
    const Case cases[] = {
        {0, 0, 0, 1},  {2, 3, 1, 124}, {1, 2, 0, 13}, {-1, 0, 0, 0}, {0, -1, 0, 0},
        {0, 0, -1, 0}, {3, 0, 0, 0},   {0, 4, 0, 0},  {0, 0, 2, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(grid3d_get(&g, c.y, c.x, c.z), c.value) << c.y << "," << c.x << "," << c.z;
    EXPECT_EQ(grid3d_get(nullptr, 0, 0, 0), 0.0f);
    std::free(g.data);
}

TEST(MapComparators, OrderKeys)
{
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
    const int a = -5, b = 7, big = 2147483647, small = -2147483647 - 1;
    EXPECT_EQ(treemap_compare_int(&a, &b), -1);
    EXPECT_EQ(treemap_compare_int(&b, &a), 1);
    EXPECT_EQ(treemap_compare_int(&a, &a), 0);
    EXPECT_EQ(treemap_compare_int(&small, &big), -1);  // no overflow
    EXPECT_LT(treemap_compare_str("abc", "abd"), 0);
    EXPECT_EQ(treemap_compare_str("x", "x"), 0);
}

TEST(RingDeque, GrowsAndKeepsOrder)
{
    ring_deque_t *d = nullptr;
    ASSERT_EQ(ring_deque_new(&d), 0);
    EXPECT_EQ(d->capacity, 8u);
    std::vector<int> items(64);
    // The ninth item finds all 8 slots taken and forces the growth.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(ring_deque_add_last(d, &items[i]), 0);
    EXPECT_EQ(d->capacity, 16u);
    for (int i = 0; i < 9; ++i) {
        void *p = nullptr;
        ASSERT_EQ(ring_deque_remove_first(d, &p), 0);
        EXPECT_EQ(p, &items[i]);
    }
    // A removal from an empty deque must return 8 and leave the output pointer as it was.
    void *untouched = &items[63];
    EXPECT_EQ(ring_deque_remove_first(d, &untouched), 8);
    EXPECT_EQ(untouched, &items[63]);
    EXPECT_EQ(ring_deque_remove_first(d, nullptr), 8);
    ring_deque_destroy(d);

    // The live range wraps round the end of the buffer when it grows.
    ASSERT_EQ(ring_deque_new(&d), 0);
    // Six in and five out leave one item in slot 5; seven more fill slots 6, 7 and then 0 to 4.
    int next_in = 0, next_out = 0;
    for (; next_in < 6; ++next_in) ring_deque_add_last(d, &items[next_in]);
    for (; next_out < 5; ++next_out) ring_deque_remove_first(d, nullptr);
    for (; next_in < 13; ++next_in) ASSERT_EQ(ring_deque_add_last(d, &items[next_in]), 0);
    ASSERT_EQ(d->capacity, 8u);
    EXPECT_EQ(d->size, 8u);
    EXPECT_EQ(d->first, 5u);  // full, running from slot 5 round to slot 4
    ASSERT_EQ(ring_deque_add_last(d, &items[next_in++]), 0);
    EXPECT_EQ(d->capacity, 16u);
    // Items 5 to 13 must come out in order, showing that growth kept the wrapped sequence.
    while (d->size > 0) {
        void *p = nullptr;
        ASSERT_EQ(ring_deque_remove_first(d, &p), 0);
        EXPECT_EQ(p, &items[next_out++]);
    }
    EXPECT_EQ(next_out, next_in);
    ring_deque_destroy(d);
    ring_deque_destroy(nullptr);
}

}  // namespace
}  // namespace varelto::dem
