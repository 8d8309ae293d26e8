/*
 * Drives the pointer array through its public calls and also changes its fields directly, to reach
 * states that ordinary adds would not. One test follows growth, order and the release callback
 * over 100 items; the other makes growth fail in several ways and checks that the contents
 * survive. Result codes are compared as plain numbers: 0 for success, 1 for no memory, 4 for the
 * limit and 8 for an index out of range.
 */
#include "vexa/util.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

ptrarray_t *new_array()
{
    ptrarray_t *a = nullptr;
    EXPECT_EQ(ptrarray_new(&a), 0);
    return a;
}

// Distinct non-null values (8, 24, 40, ...) that are only compared, never dereferenced.
void *slot(uintptr_t i) { return reinterpret_cast<void *>(i * 16 + 8); }

TEST(PtrArray, GrowsByItsFactorAndKeepsOrder)
{
    ptrarray_t *a = new_array();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(a->count, 0u);
    EXPECT_FLOAT_EQ(a->growth, 2.0f);
    std::vector<uint64_t> capacities;
    for (uintptr_t i = 0; i < 100; ++i) {
        ASSERT_EQ(ptrarray_add(a, slot(i)), 0);
        // Records a capacity only when it changes; the last step to 128 comes with the 65th add.
        if (capacities.empty() || capacities.back() != a->capacity) capacities.push_back(a->capacity);
        if (i == 8) {
            EXPECT_EQ(a->capacity, 16u) << "the ninth add doubles";
        }
    }
    EXPECT_EQ(capacities, (std::vector<uint64_t>{8, 16, 32, 64, 128}));
    // No slot() value equals 0x1, so finding it unchanged shows that a failed get leaves the
    // output alone.
    void *out = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(ptrarray_get(a, 100, &out), 8);
    EXPECT_EQ(out, reinterpret_cast<void *>(0x1));
    EXPECT_EQ(ptrarray_get(a, UINT64_MAX, &out), 8);
    for (uintptr_t i = 0; i < 100; ++i) {
        ASSERT_EQ(ptrarray_get(a, i, &out), 0);
        EXPECT_EQ(out, slot(i));
    }

    // Static storage lets the lambda use the vector without a capture, which it needs to convert
    // to a plain function pointer.
    static std::vector<void *> visited;
    visited.clear();
    ptrarray_free_cb(a, [](void *p) { visited.push_back(p); });
    ASSERT_EQ(visited.size(), 100u);
    for (uintptr_t i = 0; i < 100; ++i) EXPECT_EQ(visited[i], slot(i));
}

void *no_memory(size_t) { return nullptr; }

TEST(PtrArray, RefusedGrowthKeepsTheContents)
{
    ptrarray_t *a = new_array();
    for (uintptr_t i = 0; i < 8; ++i) ASSERT_EQ(ptrarray_add(a, slot(i)), 0);

    a->alloc = no_memory;
    EXPECT_EQ(ptrarray_add(a, slot(8)), 1);
    a->alloc = malloc;

    a->growth = 1.0f;  // growth that would not enlarge the buffer: at its limit
    EXPECT_EQ(ptrarray_add(a, slot(8)), 4);
    // 8.4 passes the floating-point comparison, so this reaches the later integer check.
    a->growth = 1.05f;  // 8 * 1.05 truncates to 8
    EXPECT_EQ(ptrarray_add(a, slot(8)), 4);

    // The real values are saved because the buffer still has 8 slots; they must be back before the
    // reads and the release below.
    const uint64_t count = a->count, capacity = a->capacity;
    a->count = a->capacity = UINT64_MAX - 1;  // the documented limit value
    EXPECT_EQ(ptrarray_add(a, slot(8)), 4);
    // About 2^62 times 8 is 2^65, so growth is refused before any allocation or copy uses the
    // false count.
    a->count = a->capacity = UINT64_MAX / 4;  // a product beyond 64 bits
    a->growth = 8.0f;
    EXPECT_EQ(ptrarray_add(a, slot(8)), 4);
    a->count = count;
    a->capacity = capacity;

    EXPECT_EQ(a->count, 8u);
    EXPECT_EQ(a->capacity, 8u);
    for (uintptr_t i = 0; i < 8; ++i) {
        void *out = nullptr;
        ASSERT_EQ(ptrarray_get(a, i, &out), 0);
        EXPECT_EQ(out, slot(i));
    }
    a->growth = 1.5f;
    ASSERT_EQ(ptrarray_add(a, slot(8)), 0);
    EXPECT_EQ(a->capacity, 12u);
    ptrarray_free_cb(a, nullptr);
}

}  // namespace
