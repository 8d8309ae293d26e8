/*
 * Finds photos that probably overlap by comparing a bounded number of descriptors per photo in a
 * vocabulary tree, then either reports the candidates to a callback or rebuilds the context's pair
 * list. The descriptors stay in memory from reading until scoring, because they fill the database
 * and serve as queries, and those of the marked photos also train the tree. Scores go into an n by
 * n matrix that is made symmetric before its rows are ranked. The flags out_of_memory and stopped
 * make later stages skip their work. Results are handed out only once the candidate lists are
 * complete, and a rebuild that fails puts the old pair list back.
 */
#include "bow_pair_search.h"

#include "core/util/mutex_lock.h"
#include "features/vocab/vocab_tree.h"
#include "runtime/jobs/progress_phase.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <numeric>
#include <random>

namespace varelto {

namespace {

constexpr int32_t kDescriptorBytes = 128;
constexpr int32_t kPhotosPerBlock = 64;
constexpr size_t kSlotBytes = static_cast<size_t>(kBowDescriptorsPerPhoto) * kDescriptorBytes;
constexpr uint32_t kTrainingSeed = 12345;
constexpr const char *kMessage = "Finding overlapping images...";

// A uniform draw from 0..bound by rejection, so that no value is favoured.
uint32_t uniform_below_or_equal(std::mt19937 &rng, uint32_t bound)
{
    // With this bound, bound + 1 would wrap to 0 and the modulo below would divide by zero; a raw
    // draw already covers the range.
    if (bound == 0xffffffffu) return rng();
    const uint32_t range = bound + 1;
    // The highest draw accepted, chosen so that 0..limit holds a whole multiple of `range` values.
    // For bound 2 the range is 3 and the limit 0xfffffffe, so only 0xffffffff is drawn again; for
    // bound 3 the range divides 2^32 and no draw is rejected.
    const uint32_t limit = 0xffffffffu - (0xffffffffu % range + 1) % range;
    uint32_t r;
    do r = rng();
    while (r > limit);
    return r % range;
}

// Working memory of one search, taken against an optional budget.
class WorkingMemory {
public:
    // A budget of 0 means no limit. Only arrays from take() count; the vectors and the tree of the
    // search do not.
    explicit WorkingMemory(uint64_t budget) : budget_(budget) {}

    // `count` zeroed values, or null when the budget or the system refuses.
    template <class T>
    std::unique_ptr<T[]> take(size_t count)
    {
        const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
        // The first test guards the product above, which could have wrapped for a huge count.
        // used_ never goes down, so the budget bounds the sum of what was taken, even after a
        // block is freed.
        if (count > SIZE_MAX / sizeof(T) || (budget_ && used_ + bytes > budget_)) return nullptr;
        std::unique_ptr<T[]> p(new (std::nothrow) T[count]());
        if (p) used_ += bytes;
        return p;
    }

private:
    uint64_t budget_;
    uint64_t used_ = 0;
};

// The progress of the search: 4n steps, each report the position so far.
class Progress {
public:
    Progress(vexa_t *ctx, int32_t total) : phase_(ctx, total, kMessage), ctx_(ctx), total_(total) {}
    void step() { set(pos_ + 1); }
    void set(int32_t pos)
    {
        pos_ = std::min(pos, total_);
        vexa_update_prog(ctx_, pos_, kMessage);
    }

private:
    ProgressPhase phase_;
    vexa_t *ctx_;
    int32_t total_;
    int32_t pos_ = 0;
};

// The context's pair list while the search builds a new one. restore()
// puts it back whole; release() drops it once the new list stands.
class DetachedPairs {
public:
    // The swap leaves the context with a null list of count and capacity 0, so insertions build a
    // separate list while the old one stays untouched here.
    explicit DetachedPairs(vexa_t *ctx) : ctx_(ctx)
    {
        MutexLock lock(ctx_->wpt_lock);
        std::swap(pair_, ctx_->pair);
        std::swap(count_, ctx_->npair);
        std::swap(capacity_, ctx_->cap_pair);
    }
    // Covers a rebuild that returns false as well as an exception; after release() it does
    // nothing.
    ~DetachedPairs() { restore(); }
    DetachedPairs(const DetachedPairs &) = delete;
    DetachedPairs &operator=(const DetachedPairs &) = delete;

    const pair_t *begin() const { return pair_; }
    const pair_t *end() const { return pair_ + count_; }

    void restore()
    {
        // Makes a second call harmless: without it the destructor would free the list just put
        // back.
        if (!attached_) return;
        attached_ = false;
        MutexLock lock(ctx_->wpt_lock);
        safe_free(ctx_->pair);
        ctx_->pair = pair_;
        ctx_->npair = count_;
        ctx_->cap_pair = capacity_;
        pair_ = nullptr;
    }
    void release()
    {
        // Cleared so that the destructor leaves the new list in place. count_ keeps its value, so
        // begin() and end() must not be used afterwards.
        attached_ = false;
        safe_free(pair_);
        pair_ = nullptr;
    }

private:
    vexa_t *ctx_;
    pair_t *pair_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    bool attached_ = true;
};

bool cancelled(vexa_t *ctx) { return vexa_prog_cancelled(ctx) != 0; }

void report_memory(int32_t n, bool callback)
{
    std::fprintf(stderr, "%s: not enough memory for the overlapping-image search of %d photos; %s\n",
                 callback ? "vexa_find_more_bow_pairs" : "vexa_gen_pair", n,
                 callback ? "no candidates reported" : "the pair list is kept");
}

// Fills the new pair list from the candidates and puts back the earlier
// pairs that have stored matches. False, with the list incomplete, when
// memory runs out.
bool rebuild_pair_list(vexa_t *ctx, const std::vector<std::vector<BowCandidate>> &lists, const DetachedPairs &old,
                       int32_t reserve)
{
    // Only old pairs with nfeat above 0 are carried over, so only they need room beyond the
    // candidates. `reserve` is an upper bound, since two photos may propose each other.
    const int64_t matched = std::count_if(old.begin(), old.end(), [](const pair_t &p) { return p.nfeat > 0; });
    const int64_t wanted = std::min<int64_t>(INT32_MAX, static_cast<int64_t>(reserve) + matched);
    vexa_reserve_pair(ctx, static_cast<int32_t>(wanted));
    // Insertions below must never fail halfway: every one has its room.
    if (ctx->cap_pair < wanted) return false;
    for (const auto &list : lists)
        for (const BowCandidate &c : list) vexa_insert_pair_test(ctx, c.left, c.right, c.score);
    for (const pair_t &p : old) {
        if (p.nfeat <= 0) continue;
        const int32_t at = vexa_insert_pair(ctx, p.left, p.right, 0);
        if (at < 0) {
            if (p.left == p.right) continue;  // not a pair
            return false;
        }
        // The old record is copied over the entry, but the ntest it has in the new list is kept.
        // If the entry holds ntest 512 and the old pair has nfeat 120 and ntest 40, the result is
        // nfeat 120 with ntest 512.
        const int32_t ntest = ctx->pair[at].ntest;
        ctx->pair[at] = p;
        ctx->pair[at].ntest = ntest;
    }
    return true;
}

}  // namespace

// Ranks row i and returns at most `limit` photos, best first. `row` and `ids` share the same
// index, and `other` is the neighbour as seen from photo i, while left and right are ordered by
// id. A NaN similarity fails the threshold test and so never reaches the sort.
std::vector<BowCandidate> bow_candidates(const double *row, int32_t n, int32_t i, int32_t limit,
                                         const int32_t *ids)
{
    std::vector<BowCandidate> out;
    // Must come before the cast to size_t below, where a negative limit would turn into a huge
    // one.
    if (limit < 1) return out;
    std::vector<int32_t> order;
    for (int32_t o = 0; o < n; ++o)
        if (o != i && row[o] >= kBowMinSimilarity) order.push_back(o);
    // Equal similarities are ordered by photo index, so the choice at the cut-off does not depend
    // on how partial_sort arranges ties.
    const auto better = [row](int32_t a, int32_t b) { return row[a] > row[b] || (row[a] == row[b] && a < b); };
    const size_t keep = std::min(order.size(), static_cast<size_t>(limit));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), better);
    out.reserve(keep);
    for (size_t k = 0; k < keep; ++k) {
        const int32_t o = order[k];
        BowCandidate c;
        c.left = std::min(ids[i], ids[o]);
        c.right = std::max(ids[i], ids[o]);
        c.other = ids[o];
        // Truncated, not rounded: a similarity of 0.4 gives 409.6 and is stored as 409.
        c.score = static_cast<int32_t>(row[o] * 1024.0);
        out.push_back(c);
    }
    return out;
}

// Marks the photos whose descriptors train the tree: the first kBowTrainingPhotos of a shuffled
// order, or all of them when there are no more than that. The fixed seed and the integer draw
// above make the marks depend on n alone.
std::vector<uint8_t> bow_training_marks(int32_t n)
{
    std::vector<uint8_t> marks(static_cast<size_t>(std::max(n, 0)), 0);
    if (n < 1) return marks;
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(kTrainingSeed);
    for (int32_t j = 1; j < n; ++j)
        std::swap(order[static_cast<size_t>(j)], order[uniform_below_or_equal(rng, static_cast<uint32_t>(j))]);
    for (int32_t k = 0; k < std::min(n, kBowTrainingPhotos); ++k) marks[static_cast<size_t>(order[k])] = 1;
    return marks;
}

// Runs the whole search and returns 1 when it completes, 0 on a null context, a cancel or lack of
// memory. With a callback the pair list is left alone and `limit` applies; without one the list is
// rebuilt and featcfg.npair applies. `mask` limits which photos get a candidate list, while all
// photos are still indexed and scored.
int32_t bow_pair_search(vexa_t *ctx, const uint8_t *mask, int32_t limit, bow_pair_cb cb, void *user,
                        const BowSearchLimits &limits)
{
    if (!ctx) return 0;
    const int32_t n = std::max(ctx->npht, 0);
    const size_t nz = static_cast<size_t>(n);
    WorkingMemory memory(limits.memory_bytes);
    bool out_of_memory = false;
    bool stopped = false;

    try {
        const std::vector<uint8_t> training = bow_training_marks(n);
        std::vector<int32_t> ids(nz);
        for (size_t j = 0; j < nz; ++j) ids[j] = ctx->pht[j].id;
        Progress progress(ctx, 4 * n);

        // Descriptors: blocks of 64 photos, 1024 descriptors of 128 bytes each.
        std::vector<std::unique_ptr<uint8_t[]>> blocks;
        // The last block is cut to the photos left: 70 photos take one block of 64 and one of 6.
        for (int32_t b = 0; b * kPhotosPerBlock < n && !out_of_memory; ++b) {
            const size_t photos = static_cast<size_t>(std::min(kPhotosPerBlock, n - b * kPhotosPerBlock));
            blocks.push_back(memory.take<uint8_t>(photos * kSlotBytes));
            out_of_memory = !blocks.back();
        }
        const auto slot = [&](int32_t j) {
            return blocks[static_cast<size_t>(j / kPhotosPerBlock)].get() +
                   static_cast<size_t>(j % kPhotosPerBlock) * kSlotBytes;
        };
        std::vector<int32_t> counts(nz, 0);
        std::vector<const uint8_t *> train;

        if (!out_of_memory) {
            vexa_begin_import_fpt(ctx);
            for (int32_t j = 0; j < n; ++j) {
                if ((stopped = cancelled(ctx))) break;
                uint8_t *rows = slot(j);
                const int32_t got = vexa_import_fpt_desc_num(ctx, ids[static_cast<size_t>(j)], kBowDescriptorsPerPhoto, rows);
                // A negative result counts as no descriptors, and the upper bound keeps later
                // reads within the photo's slot.
                counts[static_cast<size_t>(j)] = std::clamp(got, 0, kBowDescriptorsPerPhoto);
                if (training[static_cast<size_t>(j)])
                    for (int32_t k = 0; k < counts[static_cast<size_t>(j)]; ++k)
                        train.push_back(rows + static_cast<size_t>(k) * kDescriptorBytes);
                progress.step();
            }
            vexa_end_import_fpt(ctx);
        }

        // The tree and its database: every photo, those without descriptors empty.
        VocabTree tree;
        if (!out_of_memory && !stopped) {
            progress.set(n);
            const bool built = !train.empty() && tree.Build(static_cast<int32_t>(train.size()), kDescriptorBytes,
                                                            5, 10, 1, train.data());
            // No descriptor anywhere leaves no tree and every score 0.
            out_of_memory = !built && !train.empty();
            // Assigning an empty vector gives the pointer list's memory back, which clear() would
            // not do.
            train = std::vector<const uint8_t *>();
            if (built) {
                tree.Flatten();
                tree.ClearDatabase();
            }
            // Photos with a count of 0 are added as well, so that database entry k stays photo k.
            // Without a tree the loop only advances the progress.
            for (int32_t k = 0; k < n && !out_of_memory; ++k) {
                if ((stopped = cancelled(ctx))) break;
                if (built && !tree.AddImageToDatabase(k, counts[static_cast<size_t>(k)], slot(k)))
                    out_of_memory = true;
                progress.step();
            }
            if (built && !out_of_memory && !stopped) {
                tree.ComputeTFIDFWeights(n);
                tree.CountNodes();
                tree.root().SetInteriorNodeWeight(tree.branching(), 0);
            }
        }

        // A photo has at most n - 1 others; the outer max turns the -1 of an empty project into 0.
        const int32_t per_photo = std::max(0, std::min(cb ? limit : ctx->featcfg.npair, n - 1));

        // Scores: row k holds photo k's similarity to every photo.
        std::unique_ptr<double[]> m;
        if (!out_of_memory && !stopped) {
            // Grows with the square of the photo count: 1000 photos take 8,000,000 bytes. The
            // zeroed memory matters, because rows of photos without descriptors are never written
            // before the averaging.
            m = memory.take<double>(nz * nz);
            out_of_memory = !m;
        }
        if (!out_of_memory && !stopped) {
            std::vector<float> row(std::max(nz, static_cast<size_t>(tree.database_size())));
            for (int32_t k = 0; k < n; ++k) {
                if ((stopped = cancelled(ctx))) break;
                if (counts[static_cast<size_t>(k)] > 0 && tree.database_size() > 0) {
                    tree.ScoreQueryKeys(counts[static_cast<size_t>(k)], true, slot(k), row.data());
                    double *out = m.get() + static_cast<size_t>(k) * nz;
                    for (size_t o = 0; o < nz; ++o) out[o] = row[o];
                }
                progress.step();
            }
        }
        // The descriptors served as queries until here; they are freed before the candidate lists
        // are built.
        blocks.clear();

        // Mirrored entries become their mean, rows shared among the workers.
        std::atomic<bool> stop{stopped};
        if (!out_of_memory && !stopped) {
#pragma omp parallel for schedule(static)
            // The entries (i, j) and (j, i) are touched only by the iteration of the smaller
            // index, so the workers need no lock. An OpenMP loop cannot be left with break, so
            // after a cancel the remaining iterations just fall through.
            for (int32_t i = 0; i < n; ++i) {
                if (stop.load(std::memory_order_relaxed)) continue;
                if (cancelled(ctx)) {
                    stop = true;
                    continue;
                }
                double *mi = m.get() + static_cast<size_t>(i) * nz;
                for (size_t j = static_cast<size_t>(i) + 1; j < nz; ++j) {
                    double &mj = m[j * nz + static_cast<size_t>(i)];
                    // Scores of 0.5 and 0.3 both become 0.4, so the two photos see each other with
                    // the same similarity.
                    mi[j] = mj = (mi[j] + mj) / 2;
                }
            }
            stopped = stop;
        }

        // Candidate lists, one photo per task.
        std::vector<std::vector<BowCandidate>> lists(nz);
        if (!out_of_memory && !stopped) {
            std::atomic<bool> failed{false};
#pragma omp parallel for schedule(dynamic, 1)
            for (int32_t i = 0; i < n; ++i) {
                if (stop.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed)) continue;
                if (mask && !mask[i]) continue;
                if (cancelled(ctx)) {
                    stop = true;
                    continue;
                }
                // An exception must not leave an OpenMP region, so it is turned into a flag here
                // and read after the loop. Each task writes only its own element of `lists`, which
                // keeps the result independent of the thread order.
                try {
                    lists[static_cast<size_t>(i)] =
                        bow_candidates(m.get() + static_cast<size_t>(i) * nz, n, i, per_photo, ids.data());
                } catch (const std::bad_alloc &) {
                    failed = true;
                }
            }
            stopped = stop;
            out_of_memory = failed;
            progress.set(4 * n);
        }
        m.reset();

        if (!out_of_memory && !stopped) {
            if (cb) {
                // Runs on the calling thread in photo order. A pair is reported twice when both
                // photos propose each other.
                for (int32_t i = 0; i < n; ++i)
                    for (const BowCandidate &c : lists[static_cast<size_t>(i)]) cb(user, ids[static_cast<size_t>(i)], c.other, c.score);
            } else {
                DetachedPairs old(ctx);
                // Computed in 64 bits because the product can exceed int32_t: 50,000 photos with
                // 49,999 candidates each make 2,499,950,000.
                const int64_t room = static_cast<int64_t>(per_photo) * n;
                if (room > INT32_MAX || !rebuild_pair_list(ctx, lists, old, static_cast<int32_t>(room))) {
                    out_of_memory = true;  // `old` goes back whole
                } else {
                    old.release();
                    // A failed export is only printed: the new list stays in the context and the
                    // search still returns 1.
                    if (!vexa_export_pair(ctx))
                        std::fprintf(stderr, "vexa_gen_pair: the new pair list of %d pairs is not stored\n",
                                     ctx->npair);
                }
            }
        }
    } catch (const std::bad_alloc &) {
        // By now unwinding has run the destructor of `old`, so a detached pair list is already
        // back in the context.
        out_of_memory = true;
    }

    if (out_of_memory) {
        report_memory(n, cb != nullptr);
        // A failed stage stops the job it belongs to, as a cancel does.
        if (!cb) vexa_cancel_prog(ctx);
        return 0;
    }
    return stopped ? 0 : 1;
}

}  // namespace varelto

extern "C" {

int32_t vexa_gen_pair(vexa_t *ctx)
{
    // The limit of 0 is not used, since without a callback the search reads featcfg.npair.
    return varelto::bow_pair_search(ctx, nullptr, 0, nullptr, nullptr);
}

int32_t vexa_find_more_bow_pairs(vexa_t *ctx, const uint8_t *mask, int32_t limit, bow_pair_cb cb, void *user)
{
    // A null callback has to be refused here: bow_pair_search would take it as the request to
    // rebuild the pair list.
    if (!ctx || !mask || !cb || limit < 1) return 0;
    return varelto::bow_pair_search(ctx, mask, limit, cb, user);
}

}  // extern "C"
