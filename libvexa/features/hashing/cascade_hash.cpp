/*
 * Finds descriptor matches between two images by narrowing candidates in stages: shared hash
 * buckets first, then the Hamming distance of binary codes, then the float similarity of a short
 * list. Initialisation draws the random projections that both stages of hashing use, and it must
 * succeed before matching can return anything. The handle's state keeps one hashed set for each
 * side, reused while that side's image id stays the same. Hashing and ranking are spread over
 * threads that claim one descriptor at a time. Matching changes the cached sets, so calls on one
 * handle must not overlap.
 */
#include "vexa/geometry.h"
#include "cascade_hash.h"
#include "core/util/random15.h"
#include "runtime/jobs/job_processors.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace varelto {

unsigned cascade_hash_workers(int64_t items)
{
    const int64_t threads = jobs::stage_threads();
    // The division rounds down before 1 is added: 63 items ask for one thread, 64 for two and 640
    // for eleven, before the cap.
    return static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(threads, items / 64 + 1)));
}

namespace {

constexpr int kShortlist = 10;
// At least two candidates are needed for the ratio test, which reads near[0] and near[1]
// unchecked; this minimum guarantees them.
constexpr int kMinCandidates = 3;
// Brings dot products to the cosine scale that acos expects: two equal vectors of length 512 /
// 255, about 2.008, give 1.
constexpr float kSimilarityScale = 0.24805069f;  // 65025 / 262144
// In radians, about 30 degrees, so a best similarity below roughly 0.866 is never accepted.
constexpr double kMaxAngle = 0.5236;

// Holds only what hashing derives, not the descriptors, so the float arrays must be passed to
// every match call even when the set is cached.
struct HashedSet {
    int32_t id = 0;
    int32_t count = 0;
    std::vector<uint8_t> codes;              // count x bytes, first bit in the high bit
    std::vector<int32_t> bucket_ids;         // count x G
    std::vector<std::vector<int32_t>> lists; // G x 2^B lists, ascending indices
    void clear() { *this = HashedSet{}; }
};

struct State {
    std::vector<std::vector<float>> group_proj;  // G x (B x D)
    HashedSet set1, set2;
    int64_t builds = 0;
};

State *state_of(const cascade_hash_t *h) { return static_cast<State *>(h->state); }

// Runs body(thread, index) for every index below n over a few threads.
template <class Body>
void parallel_for(int32_t n, const Body &body)
{
    const unsigned threads = cascade_hash_workers(n);
    std::atomic<int32_t> next{0};
    auto run = [&](unsigned t) {
        // Claiming indices one by one evens out descriptors of unequal cost; the order in which
        // they finish is therefore not fixed.
        for (int32_t i; (i = next.fetch_add(1)) < n;) body(t, i);
    };
    if (threads == 1) {
        run(0);
        return;
    }
    std::vector<std::thread> team;
    for (unsigned t = 1; t < threads; ++t) team.emplace_back(run, t);
    run(0);
    // The workers hold references to next and body, so they must all end before this frame does.
    for (auto &th : team) th.join();
}

void hash_set(const cascade_hash_t *h, State &st, HashedSet &set, int32_t id, int32_t n, const float *desc)
{
    set.clear();
    // The id is stored before the empty check, so an empty set is cached too and a non-zero id is
    // not hashed again on the next call.
    set.id = id;
    ++st.builds;
    if (n <= 0 || !desc) return;
    const int D = h->dim, G = h->groups, B = h->bucket_bits, bytes = (D + 7) / 8;
    set.count = n;
    std::vector<float> mean(static_cast<size_t>(D), 0.0f);
    {
        // Summing in double keeps small values from being rounded away when many descriptors are
        // added.
        std::vector<double> sum(static_cast<size_t>(D), 0.0);
        for (int32_t i = 0; i < n; ++i)
            for (int d = 0; d < D; ++d) sum[d] += desc[static_cast<size_t>(i) * D + d];
        for (int d = 0; d < D; ++d) mean[d] = static_cast<float>(sum[d] / n);
    }
    set.codes.assign(static_cast<size_t>(n) * bytes, 0);
    set.bucket_ids.assign(static_cast<size_t>(n) * G, 0);
    parallel_for(n, [&](unsigned, int32_t i) {
        std::vector<float> y(static_cast<size_t>(D));
        const float *x = desc + static_cast<size_t>(i) * D;
        // Centring on the set's own mean lets projections through the origin split the descriptors
        // by sign instead of leaving most on one side.
        for (int d = 0; d < D; ++d) y[d] = x[d] - mean[d];
        uint8_t *code = &set.codes[static_cast<size_t>(i) * bytes];
        for (int k = 0; k < D; ++k) {
            const float *row = h->code_proj + static_cast<size_t>(k) * D;
            float s = 0;
            for (int d = 0; d < D; ++d) s += row[d] * y[d];
            // Bit 10, for example, goes to byte 1 as 0x20.
            if (s > 0) code[k / 8] |= static_cast<uint8_t>(0x80u >> (k % 8));
        }
        for (int g = 0; g < G; ++g) {
            const float *proj = st.group_proj[g].data();
            int32_t bucket = 0;
            for (int b = 0; b < B; ++b) {
                float s = 0;
                for (int d = 0; d < D; ++d) s += proj[static_cast<size_t>(b) * D + d] * y[d];
                // The first projection ends up as the top bit: signs +, -, + with three bits give
                // bucket 5. The result stays below 2^B.
                bucket = (bucket << 1) | (s > 0 ? 1 : 0);
            }
            set.bucket_ids[static_cast<size_t>(i) * G + g] = bucket;
        }
    });
    set.lists.assign(static_cast<size_t>(G) * h->buckets, {});
    // This runs on one thread because descriptors share lists; going through i in order also keeps
    // each list ascending.
    for (int32_t i = 0; i < n; ++i)
        for (int g = 0; g < G; ++g)
            set.lists[static_cast<size_t>(g) * h->buckets + set.bucket_ids[static_cast<size_t>(i) * G + g]].push_back(i);
}

// Counts differing bits: 1011 against 0010 gives 2. Padding bits in the last byte are zero in both
// codes, so the result never exceeds the descriptor dimension.
int hamming(const uint8_t *a, const uint8_t *b, int bytes)
{
    int d = 0;
    for (int k = 0; k < bytes; ++k) d += __builtin_popcount(static_cast<unsigned>(a[k] ^ b[k]));
    return d;
}

}  // namespace

int32_t cascade_hash_match(cascade_hash_t *h, float ratio, int32_t id1, int32_t n1, const float *desc1, int32_t id2,
                           int32_t n2, const float *desc2, CascadeMatch *out)
{
    State *st = h ? state_of(h) : nullptr;
    if (!st || !out) return 0;
    // Only the id is compared, not the count or contents, so a non-zero id must keep standing for
    // the same descriptors. Id 0 is hashed on every call, and swapping two different images
    // rehashes both slots.
    if (st->set1.id != id1 || id1 == 0) hash_set(h, *st, st->set1, id1, n1, desc1);
    if (st->set2.id != id2 || id2 == 0) hash_set(h, *st, st->set2, id2, n2, desc2);
    const HashedSet &s1 = st->set1, &s2 = st->set2;
    if (s1.count == 0 || s2.count == 0) return 0;
    const int D = h->dim, G = h->groups, bytes = (D + 7) / 8;
    std::mutex out_lock;
    int32_t written = 0;
    const unsigned threads = cascade_hash_workers(s1.count);
    // Per thread: visited flags over the second set, candidates, and the
    // candidates sorted by code distance (counting sort into D + 1 lists).
    struct Scratch {
        std::vector<uint8_t> seen;
        std::vector<int32_t> candidates;
        std::vector<std::vector<int32_t>> by_distance;
    };
    std::vector<Scratch> scratch(threads);
    for (auto &s : scratch) {
        s.seen.assign(static_cast<size_t>(s2.count), 0);
        s.by_distance.resize(static_cast<size_t>(D) + 1);
    }
    parallel_for(s1.count, [&](unsigned t, int32_t i) {
        Scratch &sc = scratch[t % threads];
        sc.candidates.clear();
        for (int g = 0; g < G; ++g) {
            const int32_t bucket = s1.bucket_ids[static_cast<size_t>(i) * G + g];
            for (int32_t j : s2.lists[static_cast<size_t>(g) * h->buckets + bucket])
                if (!sc.seen[j]) {
                    sc.seen[j] = 1;
                    sc.candidates.push_back(j);
                }
        }
        // Resetting only the touched flags avoids clearing the whole array for each descriptor. It
        // must precede the early return, or the next descriptor on this thread would miss these
        // candidates.
        for (int32_t j : sc.candidates) sc.seen[j] = 0;
        if (static_cast<int>(sc.candidates.size()) < kMinCandidates) return;
        const uint8_t *ci = &s1.codes[static_cast<size_t>(i) * bytes];
        for (auto &l : sc.by_distance) l.clear();
        for (int32_t j : sc.candidates)
            sc.by_distance[hamming(ci, &s2.codes[static_cast<size_t>(j) * bytes], bytes)].push_back(j);
        struct Near {
            int32_t j;
            float s;
        };
        Near near[kShortlist];
        int taken = 0;
        const float *xi = desc1 + static_cast<size_t>(i) * D;
        // Lists are taken from the smallest code distance up: with 4 candidates at distance 20 and
        // 9 at 23, all 4 and the first 6 of the 9 fill the shortlist.
        for (const auto &l : sc.by_distance) {
            for (int32_t j : l) {
                if (taken == kShortlist) break;
                const float *xj = desc2 + static_cast<size_t>(j) * D;
                float dot = 0;
                for (int d = 0; d < D; ++d) dot += xi[d] * xj[d];
                // Rounding can push the product above 1, where acos gives NaN and the angle tests
                // would reject a perfect match.
                near[taken++] = {j, std::min(1.0f, dot * kSimilarityScale)};
            }
            if (taken == kShortlist) break;
        }
        // A stable sort leaves equal similarities in shortlist order, so the smaller code distance
        // wins ties.
        std::stable_sort(near, near + taken, [](const Near &a, const Near &b) { return a.s > b.s; });
        const double theta1 = std::acos(static_cast<double>(near[0].s));
        const double theta2 = std::acos(static_cast<double>(near[1].s));
        // With ratio 1.5 and a best angle of 0.2, the second must exceed 0.3. Two candidates both
        // at angle 0 fail, since 0 is not greater than 0.
        if (theta1 < kMaxAngle && theta2 > theta1 * ratio) {
            std::lock_guard<std::mutex> lock(out_lock);
            // The record stores a quotient of similarities, not of angles; values near 1 mean the
            // two best candidates are almost alike.
            out[written++] = {i, near[0].j, near[1].s / near[0].s};
        }
    });
    // The threads append in the order they finish; the callers' later steps
    // (duplicate removal, the robust fits seeded from the correspondences)
    // depend on the order, so the matches go out in first-set order.
    std::sort(out, out + written, [](const CascadeMatch &a, const CascadeMatch &b) { return a.first < b.first; });
    return written;
}

int64_t cascade_hash_builds(const cascade_hash_t *h)
{
    const State *st = h ? state_of(h) : nullptr;
    return st ? st->builds : 0;
}

}  // namespace varelto

namespace {
constexpr uint32_t kProjectionSeed = 0x5eed1u;
}  // namespace

int32_t cascade_hash_init(cascade_hash_t *h, int32_t dim, int32_t groups, int32_t bucket_bits)
{
    // Invalid arguments return before anything is released, so a handle set up earlier stays
    // usable. The limit of 24 bits caps each group at 16777216 buckets.
    if (!h || dim < 1 || groups < 1 || bucket_bits < 1 || bucket_bits > 24) return 0;
    try {
        // This releases whatever the handle already holds, so its fields must be zeroed or come
        // from an earlier init, not be uninitialised.
        cascade_hash_free(h);
        auto *st = new varelto::State;
        // Attaching the state at once lets the catch block free it if a later allocation throws.
        h->state = st;
        h->bucket_bits = bucket_bits;
        h->dim = dim;
        h->groups = groups;
        h->buckets = 1 << bucket_bits;
        h->rows = h->cols = dim;
        h->code_proj = static_cast<float *>(safe_calloc(static_cast<uint64_t>(dim) * dim, sizeof(float)));
        if (!h->code_proj) throw std::bad_alloc();
        // A fixed seed on a generator of its own: the same features hash to
        // the same buckets in every run and on every thread, whatever else
        // drew from the engine's generator before, so pair scores repeat.
        varelto::Random15 uniform(kProjectionSeed);
        varelto::NormalDeviates normal;
        // Code projections are drawn before the group projections from the same generator;
        // changing this order or any size changes the hashes that follow.
        for (int64_t k = 0; k < static_cast<int64_t>(dim) * dim; ++k)
            h->code_proj[k] = static_cast<float>(normal(uniform, 0, 1));
        st->group_proj.resize(static_cast<size_t>(groups));
        for (auto &p : st->group_proj) {
            p.resize(static_cast<size_t>(bucket_bits) * dim);
            for (float &v : p) v = static_cast<float>(normal(uniform, 0, 1));
        }
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cascade_hash_init: %s\n", e.what());
        cascade_hash_free(h);
        return 0;
    }
}

void cascade_hash_free(cascade_hash_t *h)
{
    if (!h) return;
    // The cast back to State is needed for its destructor to release the vectors.
    delete static_cast<varelto::State *>(h->state);
    safe_free(h->code_proj);
    *h = cascade_hash_t{};
}
