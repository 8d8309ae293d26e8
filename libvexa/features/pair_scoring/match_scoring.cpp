/*
 * Scores photo pairs that have no test result yet by matching a limited set of features from each
 * photo. Pairs are grouped by photo, so that one photo's features are loaded once and compared
 * with each untested partner in turn. Cascade hashing proposes matches, unique_right_matches
 * reduces them, and the remaining count goes into the pair's ntest and to the store. The feature
 * and pair stores are opened before the loop and closed after it, also when the user cancels.
 */
#include "features/hashing/cascade_hash.h"
#include "features/tracks/track_merge.h"
#include "vexa/features.h"
#include "vexa/store.h"

#include <algorithm>
#include <vector>

namespace varelto {

namespace {

constexpr int32_t kTestFeatures = 1024;
constexpr const char *kMessage = "Testing matched pairs...";

// Up to 1024 features of the photo with their descriptors as floats.
struct TestSet {
    // The buffers are allocated once and overwritten by each load; only the first count entries
    // are valid.
    std::vector<fpt_t> features = std::vector<fpt_t>(kTestFeatures);
    std::vector<float> desc = std::vector<float>(static_cast<size_t>(kTestFeatures) * 128);
    int32_t count = 0;

    int32_t load(vexa_t *ctx, int32_t id)
    {
        fpt_t *array = features.data();
        count = std::max(vexa_import_fpt_ext_num(ctx, id, kTestFeatures, &array), 0);
        if (count > 0) feature_desc_to_float(count, features.data(), desc.data());
        return count;
    }
};

}  // namespace

void test_match(vexa_t *ctx)
{
    const int32_t n = std::max(ctx->npht, 0);
    int64_t untested = 0;
    for (int32_t k = 0; k < ctx->npair; ++k) untested += ctx->pair[k].ntest == 0;
    // An ntest of 0 means untested. With none left, the function returns before opening a store or
    // showing progress.
    if (untested == 0) return;

    // Pairs by photo, in pair order; a pair naming an unknown photo is left out.
    std::vector<std::vector<int32_t>> lists(static_cast<size_t>(n));
    for (int32_t k = 0; k < ctx->npair; ++k) {
        const pht_t *l = vexa_get_pht(ctx, ctx->pair[k].left);
        const pht_t *r = vexa_get_pht(ctx, ctx->pair[k].right);
        if (!l || !r) continue;
        // vexa_get_pht points into ctx->pht, so the difference is the photo's index. Each pair
        // enters two lists.
        lists[static_cast<size_t>(l - ctx->pht)].push_back(k);
        lists[static_cast<size_t>(r - ctx->pht)].push_back(k);
    }
    std::vector<uint8_t> tested(static_cast<size_t>(ctx->npair), 0);

    vexa_begin_update_pair(ctx);
    vexa_begin_import_fpt(ctx);
    cascade_hash_t hash{};
    cascade_hash_init(&hash, 128, 6, 10);
    TestSet mine, other;
    std::vector<CascadeMatch> found(kTestFeatures);
    std::vector<IndexMatch> matches(kTestFeatures);
    vexa_begin_prog(ctx, n, kMessage);
    int32_t pos = 0;

    for (int32_t i = 0; i < n; ++i) {
        if (vexa_prog_cancelled(ctx)) break;
        const int32_t id = ctx->pht[i].id;
        if (mine.load(ctx, id) < 1) continue;
        for (const int32_t k : lists[static_cast<size_t>(i)]) {
            if (vexa_prog_cancelled(ctx)) break;
            pair_t &pair = ctx->pair[k];
            // The second photo of a pair meets it again; this skips the repeat.
            if (tested[static_cast<size_t>(k)] || pair.ntest != 0) continue;
            const int32_t partner = pair.left == id ? pair.right : pair.left;
            // If either photo has no features, the pair stays at 0 and a later run tries it again.
            if (other.load(ctx, partner) < 1) continue;
            // The current photo is the first side even if it is the pair's right photo, so
            // uniqueness below applies to the partner's features.
            const int32_t m = cascade_hash_match(&hash, 1.25f, id, mine.count, mine.desc.data(), partner,
                                                 other.count, other.desc.data(), found.data());
            for (int32_t j = 0; j < m; ++j) matches[j] = {found[j].first, found[j].second, found[j].ratio};
            const int32_t unique =
                unique_right_matches(mine.features.data(), other.features.data(), matches.data(), m);
            // -1 records a test without matches, since 0 would mean untested.
            pair.ntest = unique > 0 ? unique : -1;
            // Written pair by pair, so a cancelled run has already passed on its finished scores.
            vexa_update_pair_test(ctx, k);
            tested[static_cast<size_t>(k)] = 1;
        }
        vexa_update_prog(ctx, ++pos, kMessage);
    }

    vexa_end_prog(ctx);
    cascade_hash_free(&hash);
    vexa_end_import_fpt(ctx);
    vexa_end_update_pair(ctx);
}

}  // namespace varelto

extern "C" void vexa_test_match(vexa_t *ctx)
{
    if (ctx) varelto::test_match(ctx);
}
