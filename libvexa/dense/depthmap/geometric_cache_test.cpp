// The geometric neighbour cache: single-flight reads under many threads, the
// budget rules with a counting reader, and a reference view's neighbourhood
// read from a real depth file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dense/depthmap/geometric_cache.h"
#include "dense/testing/depth_project.h"

namespace varelto::mvs::test {
namespace {

// A reader that counts its calls and makes maps of width x 10 pixels
// (5 bytes a pixel); ids below 0 fail.
struct CountingReader {
    // Atomic because the reader is called from several threads at once.
    std::atomic<int> reads{0};
    int delay_ms = 0;
    GeometricDepthMapCache::Loader loader(int width = 10)
    {
        // The reader object is captured by address and must outlive its loaders; `width` is
        // copied. `delay_ms` is looked up at each call, so changing it also affects caches built
        // earlier.
        return [this, width](int id, sqlite3 *) -> GeometricDepthMapPtr {
            ++reads;
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            if (id < 0) return nullptr;
            auto m = std::make_shared<GeometricDepthMap>();
            m->width = width;
            m->height = 10;
            m->depths.assign(static_cast<size_t>(width) * 10, static_cast<float>(id));
            m->valid.assign(static_cast<size_t>(width) * 10, 1);
            // Trims spare capacity so that a map's memory matches its pixels: 10 x 10 pixels at 4
            // + 1 bytes make the 500 bytes the tests count with.
            m->depths.shrink_to_fit();
            m->valid.shrink_to_fit();
            return m;
        };
    }
};

TEST(GeometricDepthMapCache, EightThreadsOneRead)
{
    CountingReader reader;
    // The slow read keeps the first request in flight long enough for the other seven threads to
    // ask for the same map.
    reader.delay_ms = 50;
    GeometricDepthMapCache cache(reader.loader(), 1 << 20);
    // Sized before the threads start, so each one writes its own element without a lock.
    std::vector<GeometricDepthMapPtr> got(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // A start gate: no thread asks for the map until all eight are running, so the
            // requests overlap instead of following one another.
            ++ready;
            while (ready < 8) std::this_thread::yield();
            got[t] = cache.get(4);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(reader.reads, 1);
    const CacheStats s = cache.stats();
    EXPECT_EQ(s.misses, 1u);
    // The seven threads that did not read count as hits, whether they waited for the read or came
    // after it.
    EXPECT_EQ(s.hits, 7u);
    EXPECT_EQ(s.evictions, 0u);
    EXPECT_EQ(s.resident, 500u);
    // Equal pointers show that the threads share one map and did not receive copies.
    for (const auto &m : got) EXPECT_EQ(m, got[0]);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->depths[0], 4.f);

    // Many threads over a few ids with a budget of three maps.
    GeometricDepthMapCache small(reader.loader(), 1500);
    // A plain int, so it is changed here while no thread runs. The loader held by `small` sees the
    // new value, since it refers to `reader`.
    reader.delay_ms = 0;
    threads.clear();
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Five ids compete for room for three maps (1500 / 500), which forces evictions
                // while other threads read. Thread 3 starts with 3, 4, 0, 1, 2 and repeats.
                const int id = (t + round) % 5;
                const auto m = small.get(id);
                // A map's depths carry its id, so a map handed out for the wrong key is noticed,
                // as is a null one.
                if (!m || m->depths[0] != static_cast<float>(id)) ++failures;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const CacheStats after = small.stats();
    // Every call is counted once, as a hit or as a miss: 8 threads x 50 rounds = 400. The split
    // between the two depends on timing and is not tested.
    EXPECT_EQ(after.hits + after.misses, 400u);
    EXPECT_LE(after.resident, 1500u);
    // Ties the byte count to the entry count, so an eviction that adjusted just one of them would
    // show up.
    EXPECT_EQ(after.entries * 500u, after.resident);
}

TEST(GeometricDepthMapCache, BudgetRules)
{
    CountingReader reader;
    {
        SCOPED_TRACE("budget 0: nothing kept, nothing evicted");
        GeometricDepthMapCache none(reader.loader(), 0);
        // The same id three times: with nothing kept, each call reads again and counts as a miss.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(none.get(1));
        EXPECT_EQ(reader.reads, 3);
        const CacheStats s = none.stats();
        EXPECT_EQ(s.misses, 3u);
        EXPECT_EQ(s.hits, 0u);
        EXPECT_EQ(s.evictions, 0u);
        EXPECT_EQ(s.resident, 0u);
    }
    {
        SCOPED_TRACE("least recently used goes first; a map of the whole budget evicts all");
        reader.reads = 0;
        GeometricDepthMapCache cache(reader.loader(), 1000);
        cache.get(1);
        cache.get(2);
        cache.get(1);  // 2 is now the oldest
        // Room for two maps of 500 bytes: 3 pushes out 2, because 1 was used more recently. The
        // next get(1) is then a hit and the reads stay at 3.
        cache.get(3);
        EXPECT_EQ(cache.stats().evictions, 1u);
        cache.get(1);
        EXPECT_EQ(reader.reads, 3);
        // Reading 2 again needs room as well; 3 is now the oldest and goes, which makes the second
        // eviction.
        cache.get(2);
        EXPECT_EQ(reader.reads, 4);  // 2 was the one evicted
        EXPECT_EQ(cache.stats().evictions, 2u);

        // 20 x 10 pixels at 5 bytes are 1000 bytes, exactly the budget, and a map of that size is
        // still kept.
        GeometricDepthMapCache whole(reader.loader(20), 1000);
        whole.get(1);
        EXPECT_EQ(whole.stats().resident, 1000u);
        // A loader of wider maps for one id: the 1000-byte map evicts both.
        GeometricDepthMapCache::Loader wide = reader.loader(20);
        // The lambda refers to `wide` and `reader`, both of which live longer than `mixed`. Ids 5
        // and 6 fill the budget with 500 bytes each, so the 1000 bytes of id 9 need both places.
        GeometricDepthMapCache mixed(
            [&](int id, sqlite3 *db) { return id == 9 ? wide(id, db) : reader.loader(10)(id, db); }, 1000);
        mixed.get(5);
        mixed.get(6);
        EXPECT_EQ(mixed.stats().resident, 1000u);
        const auto big = mixed.get(9);
        ASSERT_TRUE(big);
        CacheStats s = mixed.stats();
        EXPECT_EQ(s.evictions, 2u);
        EXPECT_EQ(s.entries, 1u);
        EXPECT_EQ(s.resident, 1000u);
        mixed.get(9);
        EXPECT_EQ(mixed.stats().hits, 1u);
        // Larger than the budget: handed out, not kept.
        GeometricDepthMapCache tight(wide, 999);
        // One byte short: the 1000-byte map is still returned to the caller, but the cache holds
        // no entry for it.
        EXPECT_TRUE(tight.get(9));
        EXPECT_EQ(tight.stats().entries, 0u);
    }
    {
        SCOPED_TRACE("a failed read is not remembered");
        reader.reads = 0;
        GeometricDepthMapCache cache(reader.loader(), 1000);
        // Negative ids make the reader return null. The second call must reach the reader again,
        // so both count as reads and as misses.
        EXPECT_FALSE(cache.get(-3));
        EXPECT_FALSE(cache.get(-3));
        EXPECT_EQ(reader.reads, 2);
        EXPECT_EQ(cache.stats().misses, 2u);
    }
    GeometricDepthMapCache logged(reader.loader(), geometric_cache_budget(128));
    logged.get(1);
    logged.get(1);
    testing::internal::CaptureStderr();
    logged.log_stats("refinement-pass");
    // The 500 resident bytes are about 0.0005 MB and print as 0.0; the budget of 128 MB comes back
    // unchanged from the conversion to bytes.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tessio-like geometric cache phase=refinement-pass hits=1 misses=1 evictions=0 resident=0.0 MB "
              "budget=128.0 MB\n");
    EXPECT_EQ(geometric_cache_budget(0), 0u);
    EXPECT_EQ(geometric_cache_budget(-5), 0u);
}

TEST(GeometricDepthMapCache, NeighbourhoodTakesEachViewOnce)
{
    DepthProject dp(4, {1, 2, 3, 4});
    ASSERT_TRUE(dp.pr.ok);
    DepthStore store(dp.ctx(), &dp.scene);
    ASSERT_TRUE(store.begin_export(kWorkingDepth));
    for (int k = 0; k < 3; ++k)  // image 3 has no map
        ASSERT_TRUE(write_depth_map(store, random_depth_map(k, 37, 23, static_cast<uint32_t>(k + 1)), kWorkingDepth));
    store.end_export(kWorkingDepth);
    DepthReadConnections connections;
    ASSERT_TRUE(connections.open(dp.ctx(), kWorkingDepth, 1));

    ReferenceView view;
    view.image_index = 0;
    // One list for the cases that matter: 1 repeated, the reference 0 itself, 3 without a map, and
    // 2 as a plain neighbour after them.
    for (int n : {1, 1, 0, 3, 2}) {
        NeighborView nv;
        nv.image_index = n;
        view.neighbors.push_back(nv);
    }
    GeometricDepthMapCache cache(store, kWorkingDepth, 1 << 20);
    DepthMapSet reference;
    GeometricDepthMapSet neighbors;
    ASSERT_TRUE(load_geometric_neighborhood(store, view, &reference, &neighbors, kWorkingDepth, connections.pick(0), 0,
                                            &cache));
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_EQ(reference.begin()->first, 0);
    EXPECT_EQ(reference.begin()->second.width, 37);
    EXPECT_EQ(neighbors.size(), 2u);
    EXPECT_TRUE(neighbors.count(1) && neighbors.count(2));
    EXPECT_EQ(cache.stats().misses, 3u);  // 1, 3 (no map) and 2, each once
    // The reference map does not pass through the cache, and the failed read of 3 leaves no entry,
    // so 1 and 2 remain.
    EXPECT_EQ(cache.stats().entries, 2u);

    // At most two neighbours, read directly.
    ASSERT_TRUE(load_geometric_neighborhood(store, view, &reference, &neighbors, kWorkingDepth, connections.pick(0), 2,
                                            nullptr));
    // Both entries within the limit are image 1, so the repeat uses up the second place and 2 is
    // not reached.
    EXPECT_EQ(neighbors.size(), 1u);
    EXPECT_TRUE(neighbors.count(1));
    view.image_index = 3;
    EXPECT_FALSE(load_geometric_neighborhood(store, view, &reference, &neighbors, kWorkingDepth, connections.pick(0),
                                             0, &cache));
    // Image 3 has no map. The set still held image 0 from the call before and is empty because it
    // is cleared ahead of the read.
    EXPECT_TRUE(reference.empty());
}

}  // namespace
}  // namespace varelto::mvs::test
