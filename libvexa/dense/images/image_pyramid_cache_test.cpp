// The pyramid cache with a counting builder: single-flight loads, eviction of
// pyramids no worker holds, the stats line, and the pyramids of one view.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dense/images/image_pyramid_cache.h"

namespace varelto::mvs::test {
namespace {

constexpr int kSide = 768;  // one level of 768 x 768 = 576 KiB

// Builds a one-level pyramid of `side` x `side` pixels filled with the
// image index; negative indices (and index 13) give a pyramid without levels.
struct CountingBuilder {
    std::atomic<int> loads{0};
    int delay_ms = 0;
    int side = kSide;
    ImagePyramidCache::Loader loader()
    {
        return [this](int index) {
            ++loads;
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ImagePyramid p;
            p.image_index = index;
            if (index < 0 || index == 13) return p;
            const int s = index >= 100 ? 2 * side : side;
            p.levels.push_back(ImageLevel{s, s, std::vector<uint8_t>(size_t(s) * size_t(s), uint8_t(index))});
            return p;
        };
    }
};

DepthOptions one_mib()
{
    DepthOptions o;
    o.image_cache_mb = 1;
    return o;
}

TEST(ImagePyramidCache, TwoWorkersOneLoad)
{
    CountingBuilder builder;
    builder.delay_ms = 50;
    ImagePyramidCache cache(builder.loader(), one_mib());
    ImagePyramidPtr a, b;
    std::atomic<int> ready{0};
    auto worker = [&](ImagePyramidPtr *out) {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        *out = cache.get(3);
    };
    std::thread t1(worker, &a), t2(worker, &b);
    t1.join();
    t2.join();
    EXPECT_EQ(builder.loads, 1);
    EXPECT_EQ(a, b);
    const CacheStats s = cache.stats();
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.hits, 1u);

    // Several workers over several images, pyramids dropped at once.
    builder.delay_ms = 0;
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const int index = (t * 7 + round) % 4;
                const auto p = cache.get(index);
                if (!p || p->level(0).pixels[5] != index) ++wrong;
            }
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cache.stats().hits + cache.stats().misses, 242u);
}

TEST(ImagePyramidCache, EvictsOnlyUnheldPyramids)
{
    CountingBuilder builder;
    ImagePyramidCache cache(builder.loader(), one_mib());
    const uint64_t one = uint64_t(kSide) * kSide;
    ImagePyramidPtr held = cache.get(0);
    cache.get(1);  // 0 is held: nothing to evict, the budget is exceeded
    CacheStats s = cache.stats();
    EXPECT_EQ(s.evictions, 0u);
    EXPECT_EQ(s.resident, 2 * one);
    cache.get(2);  // 1 goes, 0 stays
    s = cache.stats();
    EXPECT_EQ(s.evictions, 1u);
    EXPECT_EQ(s.entries, 2u);
    EXPECT_EQ(s.resident, 2 * one);
    EXPECT_EQ(cache.get(0), held);
    EXPECT_EQ(builder.loads, 3);
    cache.get(1);
    EXPECT_EQ(builder.loads, 4);  // it had been evicted

    // Larger than the whole budget: kept once every unheld entry is gone.
    held.reset();
    const auto big = cache.get(100);
    s = cache.stats();
    EXPECT_EQ(s.entries, 1u);
    EXPECT_EQ(s.resident, 4 * one);
    EXPECT_GT(s.resident, s.budget);
    EXPECT_EQ(cache.get(100), big);

    // An image that cannot be loaded is handed out empty and not kept.
    const int before = builder.loads;
    EXPECT_TRUE(cache.get(13)->levels.empty());
    EXPECT_TRUE(cache.get(13)->levels.empty());
    EXPECT_EQ(builder.loads, before + 2);

    testing::internal::CaptureStderr();
    cache.log_stats("after-initial");
    cache.log_stats(nullptr);
    s = cache.stats();
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "Tessio-like image cache [after-initial]: resident=2.2MB budget=1.0MB entries=1 hits=%llu "
                  "misses=%llu evictions=%llu\n",
                  static_cast<unsigned long long>(s.hits), static_cast<unsigned long long>(s.misses),
                  static_cast<unsigned long long>(s.evictions));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), expected);
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(s.misses, 7u);
    EXPECT_EQ(s.evictions, 4u);
    EXPECT_NE(log.find("Tessio-like image cache [unknown]: "), std::string::npos);

    DepthOptions zero;
    zero.image_cache_mb = 0;  // at least 1 MiB
    EXPECT_EQ(ImagePyramidCache(builder.loader(), zero).stats().budget, 1048576u);
}

TEST(ImagePyramidCache, ViewPyramidsSkipEmptyNeighbours)
{
    CountingBuilder builder;
    builder.side = 8;
    DepthOptions o;
    o.max_neighbors = 3;
    ImagePyramidCache cache(builder.loader(), o);
    Scene scene;
    ReferenceView view;
    view.image_index = 2;
    for (int n : {5, 13, 7, 9}) {
        NeighborView nv;
        nv.image_index = n;
        view.neighbors.push_back(nv);
    }
    const ViewPyramids v = gather_view_pyramids(scene, view, o, &cache);
    EXPECT_EQ(v.image_index, 2);
    ASSERT_TRUE(v.reference);
    EXPECT_EQ(v.reference->image_index, 2);
    ASSERT_EQ(v.neighbors.size(), 2u);  // 13 has no levels, 9 is past the cap
    EXPECT_EQ(v.neighbors[0]->image_index, 5);
    EXPECT_EQ(v.neighbors[1]->image_index, 7);
    o.max_neighbors = 0;
    EXPECT_EQ(gather_view_pyramids(scene, view, o, &cache).neighbors.size(), 3u);
    const ViewPyramids none = gather_view_pyramids(scene, view, o, nullptr);
    EXPECT_FALSE(none.reference);
    EXPECT_TRUE(none.neighbors.empty());
}

}  // namespace
}  // namespace varelto::mvs::test
