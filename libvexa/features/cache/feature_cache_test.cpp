// The feature cache: hits, misses, the byte budget and eviction order, and
// handles that outlive their entries.

#include <gtest/gtest.h>
#include <omp.h>

#include <map>
#include <vector>

#include "feature_cache.h"

namespace varelto {
namespace {

// A loader of n records per photo (id x 10 records) counting its calls.
struct FakeStore {
    std::map<int32_t, int> loads;
    SiftFeatureCache::Loader loader()
    {
        return [this](int32_t id) -> SiftFeatureHandle {
            ++loads[id];
            if (id == 0) return {};
            auto f = std::make_shared<SiftCachedFeatures>();
            f->count = id * 10;
            f->capacity = id * 10;
            f->features = static_cast<fpt_t *>(safe_calloc(static_cast<uint64_t>(f->capacity), sizeof(fpt_t)));
            f->features[0].id = id;
            return f;
        };
    }
};

constexpr uint64_t kRecord = sizeof(fpt_t);

TEST(FeatureCache, HitsMissesBudgetAndEviction)
{
    FakeStore store;
    SiftFeatureCache cache(60 * kRecord);
    auto loader = store.loader();
    cache.get(1, loader);
    const SiftFeatureHandle held = cache.get(1, loader);
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.misses(), 1u);
    EXPECT_EQ(store.loads[1], 1);
    EXPECT_EQ(cache.resident(), 10 * kRecord);

    cache.get(2, loader);  // 30 records held
    cache.get(3, loader);  // 60 records: exactly the budget
    EXPECT_EQ(cache.resident(), 60 * kRecord);
    cache.get(1, loader);  // 1 becomes most recent: order 1, 3, 2
    cache.get(4, loader);  // 40 records: 2 then 3 go, 1 stays
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.resident(), 50 * kRecord);
    cache.get(1, loader);
    EXPECT_EQ(store.loads[1], 1);
    cache.get(2, loader);
    EXPECT_EQ(store.loads[2], 2);

    // Larger than the whole budget: used, never kept.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(cache.get(7, loader)->count, 70);
    EXPECT_EQ(store.loads[7], 2);
    // Empty loads are not kept either.
    EXPECT_FALSE(cache.get(0, loader));

    // Lowering the budget evicts the least recently used first; a held
    // handle keeps its features.
    cache.set_budget(0);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.resident(), 0u);
    EXPECT_EQ(held->count, 10);
    EXPECT_EQ(held->features[0].id, 1);
}

TEST(FeatureCache, AvailableMemoryAndWorkers)
{
    const uint64_t available = sift_available_memory();
    EXPECT_GT(available, 1u << 20);
    SiftFeatureCache cache(0);
    cache.trim();
    // A quarter of what is available (which moves a little between reads).
    EXPECT_GT(cache.budget(), available / 8);
    EXPECT_LT(cache.budget(), available / 2);
    // The processor: as many pairs at once as OpenMP threads, at most the
    // pairs asked for; a device that does not answer: one.
    const int kept = omp_get_max_threads();
    omp_set_num_threads(3);
    EXPECT_EQ(sift_match_worker_count(nullptr, -1, 8), 3);
    EXPECT_EQ(sift_match_worker_count(nullptr, -1, 2), 2);
    EXPECT_EQ(sift_match_worker_count(nullptr, -1, 0), 1);
    omp_set_num_threads(kept);
    EXPECT_EQ(sift_match_worker_count(nullptr, 0, 8), 1);
}

}  // namespace
}  // namespace varelto
