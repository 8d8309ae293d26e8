/*
 * Replaces the context's pair list with the photo pairs that a vocabulary tree over their
 * descriptors ranks as most similar. The photos are read three times in the same order: to draw
 * the training sample, to fill the tree's database and to query it. Each pass makes its own
 * prefetching reader, which its destructor ends before the next pass starts. Photo index j doubles
 * as database index, and that is what ties a score back to a photo id. The ranking itself is done
 * by bow_candidates, which bow_pair_search uses as well.
 */
#include "features/pair_search/bow_pair_search.h"
#include "features/rematch/feature_loader.h"
#include "features/vocab/vocab_tree.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace varelto {

namespace {

constexpr int32_t kSamplesPerPhoto = 1024;
constexpr int32_t kPhotosPerBlock = 64;
constexpr int32_t kReadSlots = 8;
constexpr uint32_t kSampleSeed = 5489;
constexpr const char *kMessage = "Generating pairs...";

// A prefetching reader of every photo's features, in photo order.
class PhotoReader {
public:
    PhotoReader(vexa_t *ctx, std::vector<int32_t> &ids)
    {
        fast_io_begin(&io_, ctx, kReadSlots, 0, load_photo_features, nullptr);
        fast_io_read_add(&io_, kReadFeatures, static_cast<int32_t>(ids.size()), ids.data());
    }
    ~PhotoReader() { fast_io_end(&io_); }
    PhotoReader(const PhotoReader &) = delete;
    PhotoReader &operator=(const PhotoReader &) = delete;
    int32_t take(int32_t id, std::vector<fpt_t> &buffer) { return take_photo_features(&io_, id, buffer); }

private:
    fast_io_t io_{};
};

// The features' descriptors as consecutive rows.
const uint8_t *descriptor_rows(const std::vector<fpt_t> &features, int32_t n, std::vector<uint8_t> &rows)
{
    // One row is kept even for n = 0, so the returned pointer is not null. It points into `rows`
    // and holds only until the next call with the same buffer.
    rows.resize(static_cast<size_t>(std::max(n, 1)) * 128);
    for (int32_t k = 0; k < n; ++k) std::memcpy(&rows[static_cast<size_t>(k) * 128], features[k].desc, 128);
    return rows.data();
}

}  // namespace

int32_t sift_match_visual_index(vexa_t *ctx)
{
    if (ctx->npair < 1) return 0;
    const int32_t n = std::max(ctx->npht, 0);
    std::vector<int32_t> ids(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) ids[static_cast<size_t>(j)] = ctx->pht[j].id;
    std::vector<fpt_t> features = feature_buffer(ctx);
    std::vector<uint8_t> rows;

    vexa_begin_import_fpt(ctx);
    // Three passes with one step per photo: 70 photos make 210 steps.
    vexa_begin_prog(ctx, 3 * n, kMessage);
    int32_t pos = 0;
    const auto step = [&] { vexa_update_prog(ctx, ++pos, kMessage); };
    // Both exits below go through here, so that the import and the progress phase begun above are
    // closed on success and failure alike.
    const auto finish = [&](int32_t result) {
        vexa_end_import_fpt(ctx);
        vexa_end_prog(ctx);
        vexa_end_export_match(ctx);
        vexa_end_update_pair(ctx);
        return result;
    };

    // Training sample: 1024 descriptors of each photo with features, drawn
    // with replacement from a generator seeded afresh, so runs agree.
    VocabTree tree;
    {
        std::mt19937 rng(kSampleSeed);
        // Rounded up: 70 photos need 2 blocks, and photo 70 lies in block 1 at slot 6. `sample`
        // points into the blocks, so they must live until Build has returned.
        std::vector<std::unique_ptr<uint8_t[]>> blocks(static_cast<size_t>((n + kPhotosPerBlock - 1) / kPhotosPerBlock));
        std::vector<const uint8_t *> sample;
        PhotoReader reader(ctx, ids);
        for (int32_t j = 0; j < n; ++j) {
            const int32_t got = reader.take(ids[static_cast<size_t>(j)], features);
            if (got > 0) {
                auto &block = blocks[static_cast<size_t>(j / kPhotosPerBlock)];
                if (!block) block.reset(new uint8_t[static_cast<size_t>(kPhotosPerBlock) * kSamplesPerPhoto * 128]);
                uint8_t *out = block.get() + static_cast<size_t>(j % kPhotosPerBlock) * kSamplesPerPhoto * 128;
                // Both bounds are inclusive. A photo with 10 features still gives 1024 rows, so
                // photos weigh the same in training however many features they have.
                std::uniform_int_distribution<int32_t> pick(0, got - 1);
                for (int32_t s = 0; s < kSamplesPerPhoto; ++s, out += 128) {
                    std::memcpy(out, features[static_cast<size_t>(pick(rng))].desc, 128);
                    sample.push_back(out);
                }
            }
            step();
        }
        // Without any feature there is nothing to rank: the pairs stay.
        if (sample.empty() ||
            !tree.Build(static_cast<int32_t>(sample.size()), 128, 5, 10, 1, sample.data()))
            return finish(0);
        tree.Flatten();
        tree.ClearDatabase();
    }

    {
        PhotoReader reader(ctx, ids);
        for (int32_t j = 0; j < n; ++j) {
            const int32_t got = reader.take(ids[static_cast<size_t>(j)], features);
            // Photos without features are added too; skipping one would shift the database index
            // of those after it.
            tree.AddImageToDatabase(j, got, descriptor_rows(features, got, rows));
            step();
        }
    }
    tree.ComputeTFIDFWeights(n);
    tree.CountNodes();
    tree.root().SetInteriorNodeWeight(tree.branching(), 0);

    // From here the earlier pairs are gone, matched ones included; the exit without features lies
    // before this point.
    vexa_clear_pair(ctx);
    {
        const int32_t limit = ctx->featcfg.npair;
        std::vector<float> scores(static_cast<size_t>(std::max(tree.database_size(), n)));
        std::vector<double> row(static_cast<size_t>(n));
        PhotoReader reader(ctx, ids);
        for (int32_t j = 0; j < n; ++j) {
            const int32_t got = reader.take(ids[static_cast<size_t>(j)], features);
            if (got > 0) {
                tree.ScoreQueryKeys(got, true, descriptor_rows(features, got, rows), scores.data());
                // The row is ranked as queried, without averaging the two directions, so j may
                // propose o while o does not propose j.
                for (int32_t o = 0; o < n; ++o) row[static_cast<size_t>(o)] = scores[static_cast<size_t>(o)];
                for (const BowCandidate &c : bow_candidates(row.data(), n, j, limit, ids.data()))
                    vexa_insert_pair_test(ctx, c.left, c.right, c.score);
            }
            step();
        }
    }
    vexa_export_pair(ctx);
    return finish(1);
}

}  // namespace varelto

extern "C" int32_t vexa_sift_match_visual_index(vexa_t *ctx)
{
    return ctx ? varelto::sift_match_visual_index(ctx) : 0;
}
