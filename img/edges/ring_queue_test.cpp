/*
 * Checks the ring queue through its public calls and by reading its fields. One test drives the
 * front and back indices round the end of the array and grows it in that state; the other swaps
 * the allocation callback to make growth fail and checks that no value is lost or added.
 */
#include "edges/ring_queue.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

using namespace varelto::img;

namespace {

std::vector<uint64_t> drain(ring_queue *q)
{
    std::vector<uint64_t> out;
    uint64_t v;
    while (ring_queue_pop(q, &v) == 0) out.push_back(v);
    return out;
}

// Takes the place of calloc in allocate_zeroed, the callback ring_queue_grow hands on for the new
// slot array.
void *no_memory(size_t, size_t) { return nullptr; }

}  // namespace

TEST(RingQueue, GrowsAndKeepsOrderAcrossWrapAround)
{
    ring_queue *q = nullptr;
    ASSERT_EQ(ring_queue_new(&q), 0);
    EXPECT_EQ(q->capacity, 8u);
    for (uint64_t v = 1; v <= 9; ++v) ASSERT_EQ(ring_queue_push(q, v), 0);
    EXPECT_EQ(q->capacity, 16u);
    EXPECT_EQ(ring_queue_size(q), 9u);
    EXPECT_EQ(drain(q), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Front near the end of the array, values wrapped to its start, then a
    // growth while wrapped.
    for (uint64_t v = 0; v < 14; ++v) ring_queue_push(q, 100 + v);
    std::vector<uint64_t> expected;
    // The drain left first at 9, so 14 pushes bring last to 7 (23 - 16) and 12 pops bring first to
    // 5.
    for (int i = 0; i < 12; ++i) ring_queue_pop(q, nullptr);
    for (uint64_t v = 112; v < 114; ++v) expected.push_back(v);
    for (uint64_t v = 200; v < 213; ++v) {
        ASSERT_EQ(ring_queue_push(q, v), 0);
        expected.push_back(v);
    }
    EXPECT_EQ(q->capacity, 16u);
    EXPECT_LT(q->last, q->first);  // wrapped
    // 15 values are queued; the first push fills slot 16 and the second has to grow.
    for (uint64_t v = 300; v < 310; ++v) {
        ASSERT_EQ(ring_queue_push(q, v), 0);
        expected.push_back(v);
    }
    EXPECT_EQ(q->capacity, 32u);
    EXPECT_EQ(drain(q), expected);

    uint64_t untouched = 77;
    EXPECT_EQ(ring_queue_pop(q, &untouched), 8);
    EXPECT_EQ(untouched, 77u);
    ring_queue_free(q);
}

TEST(RingQueue, RefusedGrowthQueuesNothing)
{
    ring_queue *q = nullptr;
    ASSERT_EQ(ring_queue_new(&q), 0);
    for (uint64_t v = 0; v < 8; ++v) ring_queue_push(q, v);
    q->allocate_zeroed = no_memory;
    EXPECT_EQ(ring_queue_grow(q), 1);
    EXPECT_EQ(ring_queue_push(q, 99), 1);
    EXPECT_EQ(q->capacity, 8u);
    EXPECT_EQ(drain(q), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    ring_queue_free(q);

    // A full queue of 2^31 slots is at its largest; nothing is allocated.
    uint64_t slot = 0;
    ring_queue big{kRingQueueLargest, kRingQueueLargest, 5, 5, &slot, std::malloc, no_memory, std::free};
    EXPECT_EQ(ring_queue_grow(&big), 4);
    // Push reports 1 for any failed growth, even where grow itself returned 4.
    EXPECT_EQ(ring_queue_push(&big, 1), 1);
    EXPECT_EQ(big.size, kRingQueueLargest);
    EXPECT_EQ(slot, 0u);
}
