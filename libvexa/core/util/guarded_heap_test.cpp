#include "vexa/util.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(GuardedHeap, ZeroSizesAndNullBlocks)
{
    ASSERT_EQ(safe_memory_init(), 0);
    EXPECT_EQ(safe_malloc(0), nullptr);
    EXPECT_EQ(safe_calloc(5, 0), nullptr);
    safe_free(safe_calloc(0, 8));  // whatever the C library gives, it can be freed
    safe_free(nullptr);

    auto *p = static_cast<unsigned char *>(safe_realloc(nullptr, 16));  // acts as safe_malloc
    ASSERT_NE(p, nullptr);
    std::memset(p, 7, 16);
    p = static_cast<unsigned char *>(safe_realloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[15], 7);
    EXPECT_EQ(safe_realloc(p, 0), nullptr);  // frees p (LeakSanitizer checks)
    EXPECT_EQ(safe_realloc(nullptr, 0), nullptr);

    auto *z = static_cast<uint32_t *>(safe_calloc(100, sizeof(uint32_t)));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(z[i], 0u);
    safe_free(z);
}

// Every engine context initialises the heap again while others allocate; the
// allocation lock must survive that.
TEST(GuardedHeap, ReinitialisingWhileOtherThreadsAllocate)
{
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            while (!stop.load()) {
                void *a = safe_malloc(64);
                void *b = safe_calloc(4, 32);
                a = safe_realloc(a, 256);
                safe_free(b);
                safe_free(a);
                rounds.fetch_add(1);
            }
        });
    // Keep initialising until the workers have made many rounds meanwhile.
    while (rounds.load() < 20000) ASSERT_EQ(safe_memory_init(), 0);
    stop = true;
    for (auto &w : workers) w.join();
}

TEST(GuardedHeap, SscanfToleratesNullText)
{
    int v = 42;
    EXPECT_EQ(safe_sscanf(nullptr, "%d", &v), 0);
    EXPECT_EQ(v, 42);
    double d = 0;
    char s[8] = {};
    EXPECT_EQ(safe_sscanf("17 2.5 abc", "%d %lf %7s", &v, &d, s), 3);
    EXPECT_EQ(v, 17);
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(safe_sscanf("", "%d", &v), EOF);
}

}  // namespace
