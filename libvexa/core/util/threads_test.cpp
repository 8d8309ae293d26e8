/*
 * Checks the thread records, the recursive lock and the three-dimensional array helpers. Threads
 * report through an atomic counter or a struct guarded by the lock, and a join or a polling loop
 * makes sure they are done before the result is read. The array tests resize a zeroed record,
 * write and read cells, then look at the raw buffer to pin its layout, and free that buffer
 * themselves.
 */
#include "vexa/util.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

void *bump(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return nullptr;
}

TEST(Threads, RefusesMissingArguments)
{
    thread_t *t = nullptr;
    std::atomic<int> n{0};
    // The literal 22 is EINVAL, so these lines pin the number that callers see.
    EXPECT_EQ(thread_create(nullptr, nullptr, bump, &n), 22);
    EXPECT_EQ(thread_create(&t, nullptr, nullptr, &n), 22);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(thread_join(nullptr, nullptr), 22);
    EXPECT_EQ(thread_attr_init(nullptr), 22);
    EXPECT_EQ(thread_attr_setdetached(nullptr, 1), 22);
    EXPECT_EQ(mutex_init(nullptr, nullptr), 22);
    EXPECT_EQ(mutex_lock(nullptr), 22);
    EXPECT_EQ(mutex_unlock(nullptr), 22);
    EXPECT_EQ(mutex_destroy(nullptr), 22);
}

TEST(Threads, JoinableAndDetachedThreadsRun)
{
    std::atomic<int> n{0};
    thread_t *t = nullptr;
    ASSERT_EQ(thread_create(&t, nullptr, bump, &n), 0);
    // Starts as non-null so that the null written by thread_join shows.
    void *slot = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(thread_join(t, &slot), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(n.load(), 1);

    thread_attr_t attr;
    ASSERT_EQ(thread_attr_init(&attr), 0);
    EXPECT_EQ(attr.detached, 0);
    EXPECT_EQ(attr.stack_size, 0u);
    thread_attr_setdetached(&attr, 1);
    attr.stack_size = 1 << 20;
    thread_t *d = nullptr;
    // A detached thread cannot be joined, so the loop below waits for the counter to go from 1 to
    // 2.
    ASSERT_EQ(thread_create(&d, &attr, bump, &n), 0);
    ASSERT_NE(d, nullptr);
    while (n.load() < 2) sleepms(1);
    std::free(d);  // a detached thread's block stays with the caller
}

// The counter is a plain long, so its total is reliable only if the lock keeps the threads apart.
struct Shared {
    mutex_t lock;
    long counter = 0;
};

void *add_many(void *arg)
{
    auto *s = static_cast<Shared *>(arg);
    for (int i = 0; i < 10000; ++i) {
        mutex_lock(&s->lock);
        mutex_lock(&s->lock);  // recursive for the owner
        ++s->counter;
        // This unlock only lowers the owner's hold count; the next one lets other threads in.
        mutex_unlock(&s->lock);
        mutex_unlock(&s->lock);
    }
    return nullptr;
}

TEST(Threads, RecursiveMutexSerialisesThreads)
{
    Shared s;
    ASSERT_EQ(mutex_init(&s.lock, nullptr), 0);
    thread_t *t[4];
    for (auto &h : t) ASSERT_EQ(thread_create(&h, nullptr, add_many, &s), 0);
    // All threads are joined before the sum is read and before the struct on this stack goes away.
    for (auto &h : t) ASSERT_EQ(thread_join(h, nullptr), 0);
    EXPECT_EQ(s.counter, 40000);
    EXPECT_EQ(mutex_destroy(&s.lock), 0);
}

TEST(Array3d, ResizeKeepsLargerBufferAndZeroes)
{
    array3d_t g{};
    ASSERT_EQ(array3d_resize_u8(&g, 2, 2, 2), 0);
    // Capacity is counted in bytes: 2 * 2 * 2 cells of one byte here, and 96 for the 24 floats in
    // the next test.
    EXPECT_EQ(g.capacity, 8);
    array3d_set_u8(&g, 1, 1, 1, 7);
    EXPECT_EQ(array3d_get_u8(&g, 1, 1, 1), 7);
    ASSERT_EQ(array3d_resize_u8(&g, 3, 3, 3), 0);
    EXPECT_EQ(g.capacity, 27);
    // Resizing does not carry cells over; the 7 written above is gone.
    EXPECT_EQ(array3d_get_u8(&g, 1, 1, 1), 0);
    array3d_set_u8(&g, 2, 1, 0, 9);  // row 2, column 1, layer 0 -> index 7
    EXPECT_EQ(static_cast<uint8_t *>(g.data)[7], 9);
    // Shrinking keeps the 27-byte buffer and clears all of it, including the 9 at index 7.
    ASSERT_EQ(array3d_resize_u8(&g, 1, 1, 1), 0);
    EXPECT_EQ(g.capacity, 27);
    for (int i = 0; i < 27; ++i) EXPECT_EQ(static_cast<uint8_t *>(g.data)[i], 0);
    std::free(g.data);
}

TEST(Array3d, OutOfBoundsAccessIsIgnored)
{
    array3d_t g{};
    ASSERT_EQ(array3d_resize_float(&g, 2, 3, 4), 0);
    EXPECT_EQ(g.capacity, 2 * 3 * 4 * 4);
    // The resize took 2 columns, 3 rows and 4 layers, while access names the row first. Row 3,
    // column 2 and layer 4 are therefore each the first index past the end.
    const int bad[][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {3, 0, 0}, {0, 2, 0}, {0, 0, 4}};
    for (const auto &c : bad) {
        EXPECT_EQ(array3d_get_u8(&g, c[0], c[1], c[2]), 0);
        array3d_set_float(&g, c[0], c[1], c[2], 5.0f);
    }
    for (int i = 0; i < 24; ++i) EXPECT_EQ(static_cast<float *>(g.data)[i], 0.0f);

    // The multiples of 1.5 are exact in binary, so comparing with EXPECT_EQ is fine.
    for (int z = 0; z < 4; ++z) array3d_set_float(&g, 2, 1, z, 1.5f * z);
    float col[4] = {-1, -1, -1, -1};
    array3d_get_float_column(&g, 2, 1, col);
    for (int z = 0; z < 4; ++z) EXPECT_EQ(col[z], 1.5f * z);
    float untouched[4] = {-1, -1, -1, -1};
    // Row 3 does not exist, so the output array must keep its preset values.
    array3d_get_float_column(&g, 3, 1, untouched);
    EXPECT_EQ(untouched[0], -1.0f);
    std::free(g.data);
}

}  // namespace
