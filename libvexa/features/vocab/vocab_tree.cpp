/*
 * Quantises byte descriptors into words with a hierarchical k-means tree and ranks database images
 * against a query by their weighted word histograms. Build grows a pointer tree, which is
 * converted once into flat arrays for fast descent. Images are then added as word counts,
 * ComputeTFIDFWeights turns the counts into normalised weights in an inverted index, and
 * ScoreQueryKeys sums the overlap of the query with each image. The order matters: adding an image
 * makes the weights stale, and scores stay zero until they are computed again.
 */
#include "vocab_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace varelto {

namespace {

// Caps the centre updates of one k-means run; a run ends sooner once no point changes its cluster.
constexpr int kMaxIterations = 10;
// Size of the stack buffers that hold one descriptor as floats. Build refuses larger dimensions,
// which keeps those buffers from overflowing.
constexpr int kMaxDim = 1024;
// Point sets from this size on are assigned by the worker team.
constexpr size_t kParallelPoints = 4096;
// A fixed seed makes repeated builds from the same input draw the same random numbers.
constexpr uint64_t kRootSeed = 0x9e3779b97f4a7c15ull;

// A child's seed depends just on its parent's seed and its cluster number, so the order in which
// threads reach the subtrees has no influence. The + 1 lets child 0 change the seed as well.
uint64_t mix_seed(uint64_t seed, uint64_t child)
{
    uint64_t z = seed + 0x9e3779b97f4a7c15ull * (child + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
// lies in [0, 1) and never reaches 1.
double uniform01(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

float distance2(const float *a, const float *b, int dim)
{
    float s = 0.0f;
    for (int d = 0; d < dim; ++d) {
        const float t = a[d] - b[d];
        s += t * t;
    }
    return s;
}

void to_float(const uint8_t *src, int dim, float *dst)
{
    for (int d = 0; d < dim; ++d) dst[d] = src[d];
}

// The nearest of k centres (rows of `centres`); ties go to the lower index.
int nearest(const float *x, const float *centres, int k, int dim, float &best)
{
    int arg = 0;
    best = std::numeric_limits<float>::max();
    for (int c = 0; c < k; ++c) {
        const float d = distance2(x, centres + static_cast<size_t>(c) * dim, dim);
        if (d < best) {
            best = d;
            arg = c;
        }
    }
    return arg;
}

// A node while the tree is built; its children own their subtrees.
struct BuildNode {
    // Stays empty for the root, which is never compared with a descriptor; flatten relies on this.
    std::vector<float> centre;
    std::vector<std::unique_ptr<BuildNode>> children;
};

// The defaults describe a failed run: k below 2, no assignments and the largest cost, so it cannot
// replace a valid result in split.
struct Clustering {
    std::vector<float> centres;   // k x dim
    std::vector<int32_t> assign;  // per point
    double cost = std::numeric_limits<double>::max();
    int k = 0;
};

// Grows the tree from descriptors it does not own; they must stay valid until build returns.
// Centres are copied into the nodes, so the finished tree no longer refers to them.
class Builder {
public:
    Builder(const uint8_t *const *desc, int dim, int depth, int branching, int restarts)
        : desc_(desc), dim_(dim), depth_(depth), branching_(branching), restarts_(std::max(1, restarts))
    {
    }

    // Reorders `points` in place: after each split, a node's points form one contiguous range that
    // its children divide among themselves.
    std::unique_ptr<BuildNode> build(std::vector<uint32_t> &points)
    {
        auto root = std::make_unique<BuildNode>();
        split(*root, points.data(), points.size(), 0, kRootSeed, true);
        return root;
    }

private:
    // Splits the node holding points[0..n) and builds its subtrees. The
    // subtrees below the root are built in parallel, each on one thread.
    void split(BuildNode &node, uint32_t *points, size_t n, int level, uint64_t seed, bool top)
    {
        // A node that stops here becomes a leaf, and so a word. With depth 2 and branching 10,
        // levels 0 and 1 may split, giving at most 100 words, and a node with 10 points or fewer
        // stays whole.
        if (level >= depth_ || n <= static_cast<size_t>(branching_)) return;
        Clustering best;
        // The restarts share one generator, so each run continues the random sequence and seeds
        // differently. On equal cost the earlier run is kept.
        std::mt19937_64 rng(seed);
        for (int r = 0; r < restarts_; ++r) {
            Clustering run = cluster(points, n, rng, top);
            if (run.k > 1 && run.cost < best.cost) best = std::move(run);
        }
        if (best.k < 2) return;

        // Group the points by cluster (stable), dropping empty clusters.
        std::vector<size_t> start(static_cast<size_t>(best.k) + 1, 0);
        // Counts go one slot to the right so that the running sum turns them into range starts.
        // For assign = {1, 0, 1} and k = 2, start becomes {0, 1, 2} and then {0, 1, 3}: cluster 0
        // holds [0, 1), cluster 1 holds [1, 3).
        for (size_t i = 0; i < n; ++i) ++start[static_cast<size_t>(best.assign[i]) + 1];
        int filled = 0;
        // Must run before the running sum, while each slot still holds the size of a single
        // cluster.
        for (int c = 0; c < best.k; ++c) filled += start[static_cast<size_t>(c) + 1] > 0;
        // With one filled cluster the child would receive the same points again, so the node
        // remains a leaf.
        if (filled < 2) return;
        for (int c = 0; c < best.k; ++c) start[static_cast<size_t>(c) + 1] += start[c];
        {
            std::vector<uint32_t> grouped(n);
            // Next write position of each cluster. The last entry of start is an end, not a
            // beginning, and is left out.
            std::vector<size_t> at(start.begin(), start.end() - 1);
            for (size_t i = 0; i < n; ++i) grouped[at[static_cast<size_t>(best.assign[i])]++] = points[i];
            std::copy(grouped.begin(), grouped.end(), points);
        }
        struct Child {
            int cluster;
            size_t begin, end;
        };
        std::vector<Child> kids;
        for (int c = 0; c < best.k; ++c)
            if (start[static_cast<size_t>(c) + 1] > start[c]) kids.push_back({c, start[c], start[static_cast<size_t>(c) + 1]});
        // The child nodes are created before the parallel loop, so each thread works on its own
        // node and its own range of points and needs no lock.
        node.children.resize(kids.size());
        for (size_t j = 0; j < kids.size(); ++j) {
            node.children[j] = std::make_unique<BuildNode>();
            const float *centre = best.centres.data() + static_cast<size_t>(kids[j].cluster) * dim_;
            node.children[j]->centre.assign(centre, centre + dim_);
        }
        // Frees the centres and assignments before descending; otherwise every level of the
        // recursion would hold its own copy.
        best = Clustering{};
        const int count = static_cast<int>(kids.size());
        bool failed = false;  // memory ran out in a subtree: nothing may leave the worker team
#pragma omp parallel for schedule(dynamic, 1) if (top)
        // Subtrees can differ greatly in size, so threads take them one at a time. The calls pass
        // top = false, which keeps the loops inside them serial.
        for (int j = 0; j < count; ++j) {
            const Child &kid = kids[static_cast<size_t>(j)];
            try {
                split(*node.children[static_cast<size_t>(j)], points + kid.begin, kid.end - kid.begin, level + 1,
                      mix_seed(seed, static_cast<uint64_t>(kid.cluster)), false);
            } catch (const std::bad_alloc &) {
#pragma omp atomic write
                failed = true;
            }
        }
        // Raised again once the team has finished; Build catches it and returns false.
        if (failed) throw std::bad_alloc();
    }

    // Assigns every point to its nearest centre; the summed squared distance.
    double assign_points(const uint32_t *points, size_t n, const float *centres, int k, int32_t *assign,
                         bool parallel, bool &changed) const
    {
        double cost = 0.0;
        bool any = false;
        const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(static) reduction(+ : cost) reduction(|| : any) if (parallel && n >= kParallelPoints)
        for (int64_t i = 0; i < count; ++i) {
            // Declared inside the loop, so each thread has its own buffer.
            float px[kMaxDim];
            to_float(desc_[points[i]], dim_, px);
            float d = 0.0f;
            const int32_t c = nearest(px, centres, k, dim_, d);
            // Tracks whether this pass moved a point, which decides whether cluster needs another
            // iteration. Entries start at -1, so the first pass always reports a change.
            if (assign[i] != c) {
                assign[i] = c;
                any = true;
            }
            cost += d;
        }
        changed = any;
        return cost;
    }

    // Squared distance of every point to its nearest chosen centre.
    void nearest_distances(const uint32_t *points, size_t n, const float *centre, std::vector<float> &dist,
                           bool parallel) const
    {
        const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(static) if (parallel && n >= kParallelPoints)
        for (int64_t i = 0; i < count; ++i) {
            float px[kMaxDim];
            to_float(desc_[points[i]], dim_, px);
            // Folds in one new centre; the minimum over the earlier ones is already in dist.
            // Seeding therefore costs one distance per point and centre.
            dist[static_cast<size_t>(i)] = std::min(dist[static_cast<size_t>(i)], distance2(px, centre, dim_));
        }
    }

    // One k-means run: seeding by squared distance (k-means++), then Lloyd
    // iterations with exact integer sums, so the result does not depend on
    // the number of threads.
    Clustering cluster(const uint32_t *points, size_t n, std::mt19937_64 &rng, bool parallel) const
    {
        Clustering out;
        const size_t dim = static_cast<size_t>(dim_);
        out.centres.reserve(static_cast<size_t>(branching_) * dim);
        auto add_centre = [&](uint32_t p) {
            for (size_t d = 0; d < dim; ++d) out.centres.push_back(desc_[p][d]);
            ++out.k;
        };
        // The cap holds the index to n - 1. split calls this with n above branching_, so n - 1
        // cannot wrap.
        add_centre(points[std::min(n - 1, static_cast<size_t>(uniform01(rng) * static_cast<double>(n)))]);
        std::vector<float> dist(n, std::numeric_limits<float>::max());
        while (out.k < branching_) {
            nearest_distances(points, n, out.centres.data() + (static_cast<size_t>(out.k) - 1) * dim, dist, parallel);
            double total = 0.0;
            for (float d : dist) total += d;
            if (!(total > 0.0)) break;  // every point sits on a centre
            // Draws a point with probability proportional to its squared distance. For distances
            // {0, 4, 12} the total is 16; a draw of 0.5 gives target 8, the running sum goes 4,
            // 16, and point 2 is picked.
            const double target = uniform01(rng) * total;
            double acc = 0.0;
            size_t pick = n;
            for (size_t i = 0; i < n; ++i) {
                // A point lying on a centre is never picked again. Setting pick before the test
                // leaves the last point with positive distance as the choice if the sum does not
                // pass the target.
                if (dist[i] <= 0.0f) continue;
                acc += dist[i];
                pick = i;
                if (acc > target) break;
            }
            add_centre(points[pick]);
        }
        // Assigning a new vector releases the memory, which clear() would not do, before the
        // assignment array is allocated.
        dist = std::vector<float>();
        // Fewer than two centres means that the points are identical; split then makes the node a
        // leaf.
        if (out.k < 2) return out;

        out.assign.assign(n, -1);
        bool changed = true;
        out.cost = assign_points(points, n, out.centres.data(), out.k, out.assign.data(), parallel, changed);
        std::vector<uint64_t> sum(static_cast<size_t>(out.k) * dim);
        std::vector<uint64_t> members(static_cast<size_t>(out.k));
        // Each round moves the centres and then assigns again, so on return the cost and
        // assignments belong to the final centres.
        for (int it = 0; it < kMaxIterations && changed; ++it) {
            std::fill(sum.begin(), sum.end(), 0);
            std::fill(members.begin(), members.end(), 0);
            for (size_t i = 0; i < n; ++i) {
                const size_t c = static_cast<size_t>(out.assign[i]);
                ++members[c];
                // Integer addition gives the same sum in whatever order the points come; the
                // single division below is where rounding enters. Bytes 10 and 11 give a centre
                // value of 10.5.
                uint64_t *s = sum.data() + c * dim;
                const uint8_t *x = desc_[points[i]];
                for (size_t d = 0; d < dim; ++d) s[d] += x[d];
            }
            for (size_t c = 0; c < static_cast<size_t>(out.k); ++c) {
                if (members[c] == 0) continue;  // an empty cluster keeps its centre
                for (size_t d = 0; d < dim; ++d)
                    out.centres[c * dim + d] =
                        static_cast<float>(static_cast<double>(sum[c * dim + d]) / static_cast<double>(members[c]));
            }
            out.cost = assign_points(points, n, out.centres.data(), out.k, out.assign.data(), parallel, changed);
        }
        return out;
    }

    const uint8_t *const *desc_;
    int dim_, depth_, branching_, restarts_;
};

struct WordCount {
    uint32_t word;
    uint32_t count;
};

// One image's normalised weight for the word whose list holds this entry.
struct Posting {
    int32_t image;
    float weight;
};

}  // namespace

// Holds either the pointer tree fresh from Build or the flat arrays, plus the image database. Raw
// counts are kept beside the inverted index so that weights can be recomputed after more images
// arrive.
struct VocabTree::Impl {
    int32_t dim = 0, depth = 0, branching = 0;
    std::unique_ptr<BuildNode> built;  // until flattened

    // The flat tree: node 0 is the root; the children of a node are
    // consecutive from first_child.
    std::vector<float> centres;  // node x dim
    // Parallel arrays by node. A leaf has child_count 0, first_child -1 and a word number; an
    // inner node has word -1.
    std::vector<int32_t> first_child, child_count, word;
    int32_t words = 0;

    // An index that was skipped has an empty histogram and added = false, while an image without
    // descriptors is empty but still counts as added.
    std::vector<std::vector<WordCount>> images;  // by database index, sorted by word
    std::vector<bool> added;                     // by database index
    std::vector<float> idf;                      // by word
    std::vector<std::vector<Posting>> inverted;  // by word
    bool weighted = false;

    bool empty() const { return first_child.empty() && !built; }

    void flatten()
    {
        if (!built) return;
        centres.clear();
        first_child.clear();
        child_count.clear();
        word.clear();
        words = 0;
        // Breadth-first, so that siblings are consecutive.
        std::vector<const BuildNode *> queue{built.get()};
        // Uses an index because push_back may reallocate the queue during the walk. A node's place
        // in the queue is its number in the flat tree.
        for (size_t head = 0; head < queue.size(); ++head) {
            const BuildNode *node = queue[head];
            // The root gets a row of zeros so that row number and node number stay equal.
            if (node->centre.empty())
                centres.insert(centres.end(), static_cast<size_t>(dim), 0.0f);
            else
                centres.insert(centres.end(), node->centre.begin(), node->centre.end());
            child_count.push_back(static_cast<int32_t>(node->children.size()));
            // Read before the children are queued, since the current queue size is the number the
            // first child will get. A root with three children has first_child 1, and the children
            // of node 1 start at 4.
            first_child.push_back(node->children.empty() ? -1 : static_cast<int32_t>(queue.size()));
            word.push_back(node->children.empty() ? words++ : -1);
            for (const auto &c : node->children) queue.push_back(c.get());
        }
        built.reset();
    }

    // Descends greedily to the nearest child at each level, so the word is not necessarily the
    // nearest leaf overall. In a tree that is just a root, each descriptor gets word 0. x is
    // scratch space for dim floats.
    uint32_t quantise(const uint8_t *desc, float *x) const
    {
        to_float(desc, dim, x);
        int32_t node = 0;
        while (child_count[static_cast<size_t>(node)] > 0) {
            const int32_t first = first_child[static_cast<size_t>(node)];
            float d = 0.0f;
            node = first + nearest(x, centres.data() + static_cast<size_t>(first) * dim,
                                   child_count[static_cast<size_t>(node)], dim, d);
        }
        return static_cast<uint32_t>(word[static_cast<size_t>(node)]);
    }

    // The descriptors' words with their counts, sorted by word.
    std::vector<WordCount> histogram(int32_t n, const uint8_t *desc, uint32_t *out_words) const
    {
        std::vector<uint32_t> ids(static_cast<size_t>(n));
        std::vector<float> x(static_cast<size_t>(dim));
        for (int32_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = quantise(desc + static_cast<size_t>(i) * dim, x.data());
        // Copied before sorting, so out_words[i] belongs to descriptor i.
        if (out_words) std::copy(ids.begin(), ids.end(), out_words);
        std::sort(ids.begin(), ids.end());
        std::vector<WordCount> out;
        for (uint32_t id : ids) {
            // Equal ids are adjacent after sorting: {4, 2, 4} becomes {2, 4, 4} and then word 2
            // once, word 4 twice.
            if (!out.empty() && out.back().word == id)
                ++out.back().count;
            else
                out.push_back({id, 1});
        }
        return out;
    }
};

VocabTree::VocabTree() : impl_(std::make_unique<Impl>()) {}
VocabTree::~VocabTree() = default;

bool VocabTree::Build(int32_t n, int32_t dim, int32_t depth, int32_t branching, int32_t restarts,
                      const uint8_t *const *descriptors)
{
    // The old tree and its database are dropped first, so a call refused for its arguments also
    // leaves the object empty.
    impl_ = std::make_unique<Impl>();
    node_count_ = 0;
    if (n < 1 || dim < 1 || dim > kMaxDim || depth < 1 || branching < 2 || !descriptors) return false;
    try {
        impl_->dim = dim;
        impl_->depth = depth;
        impl_->branching = branching;
        std::vector<uint32_t> points(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) points[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
        Builder builder(descriptors, dim, depth, branching, restarts);
        impl_->built = builder.build(points);
    } catch (const std::bad_alloc &) {
        // Discards what was set before memory ran out, leaving the same state as a new object.
        impl_ = std::make_unique<Impl>();
        return false;
    }
    return true;
}

void VocabTree::Flatten() { impl_->flatten(); }

// Keeps the tree, so images can be added again without another Build.
void VocabTree::ClearDatabase()
{
    impl_->images.clear();
    impl_->added.clear();
    impl_->inverted.clear();
    impl_->idf.clear();
    impl_->weighted = false;
}

// Adding to an index already in use merges the new counts into that image instead of replacing it.
// When words is given, it needs room for n entries.
bool VocabTree::AddImageToDatabase(int32_t index, int32_t n, const uint8_t *descriptors, uint32_t *words)
{
    Impl &t = *impl_;
    if (t.empty() || index < 0 || n < 0 || (n > 0 && !descriptors)) return false;
    t.flatten();
    try {
        std::vector<WordCount> h = t.histogram(n, descriptors, words);
        if (static_cast<size_t>(index) >= t.images.size()) {
            // Indices may come in any order: index 5 on an empty database creates six slots, of
            // which just the last is marked as added.
            t.images.resize(static_cast<size_t>(index) + 1);
            t.added.resize(static_cast<size_t>(index) + 1, false);
        }
        t.added[static_cast<size_t>(index)] = true;
        std::vector<WordCount> &img = t.images[static_cast<size_t>(index)];
        if (img.empty()) {
            img = std::move(h);
        } else {
            std::vector<WordCount> merged;
            size_t a = 0, b = 0;
            // Merges two lists sorted by word and adds the counts of shared words: {2:1, 4:2} and
            // {4:1, 7:3} give {2:1, 4:3, 7:3}. The order is kept, which the next merge depends on.
            while (a < img.size() || b < h.size()) {
                if (b == h.size() || (a < img.size() && img[a].word < h[b].word))
                    merged.push_back(img[a++]);
                else if (a == img.size() || h[b].word < img[a].word)
                    merged.push_back(h[b++]);
                else
                    merged.push_back({img[a].word, img[a++].count + h[b++].count});
            }
            img = std::move(merged);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The inverted index no longer matches the counts, so scoring returns zeros until
    // ComputeTFIDFWeights runs.
    t.weighted = false;
    return true;
}

void VocabTree::ComputeTFIDFWeights(int32_t images)
{
    Impl &t = *impl_;
    t.flatten();
    const size_t words = static_cast<size_t>(t.words);
    // The number of added images is the lower bound, so total is never below a word's document
    // count and the logarithm is never negative.
    const double total =
        std::max<double>(images, static_cast<double>(std::count(t.added.begin(), t.added.end(), true)));
    std::vector<uint32_t> df(words, 0);
    // A word occurs once in each histogram, so df counts images and not occurrences.
    for (const auto &img : t.images)
        for (const WordCount &w : img) ++df[w.word];
    t.idf.assign(words, 0.0f);
    // A word present in all images of the total gets log(1) = 0 and has no effect on scores; with
    // 4 images, a word found in one gets log 4, about 1.39.
    for (size_t w = 0; w < words; ++w)
        if (df[w] > 0) t.idf[w] = static_cast<float>(std::log(total / df[w]));
    t.inverted.assign(words, {});
    for (size_t w = 0; w < words; ++w) t.inverted[w].reserve(df[w]);
    for (size_t i = 0; i < t.images.size(); ++i) {
        // Scales each image's weights to a sum of 1. With 4 images, counts 2 and 1 for words seen
        // in 1 and 2 images weigh 2 log 4 and log 2, which become 0.8 and 0.2.
        double norm = 0.0;
        for (const WordCount &w : t.images[i]) norm += static_cast<double>(w.count) * t.idf[w.word];
        // An image without words, or with just zero-weight words, gets no postings and scores 0.
        if (!(norm > 0.0)) continue;
        const double scale = 1.0 / norm;
        for (const WordCount &w : t.images[i]) {
            const float weight = static_cast<float>(w.count * t.idf[w.word] * scale);
            if (weight > 0.0f) t.inverted[w.word].push_back({static_cast<int32_t>(i), weight});
        }
    }
    t.weighted = true;
}

// Includes the root and the inner nodes, so the result is larger than the word count once the tree
// has split.
int32_t VocabTree::CountNodes()
{
    impl_->flatten();
    node_count_ = static_cast<int32_t>(impl_->child_count.size());
    return node_count_;
}

// scores needs room for database_size() entries. They are zeroed before the other checks, so an
// early return still leaves defined values.
void VocabTree::ScoreQueryKeys(int32_t n, bool normalise, const uint8_t *descriptors, float *scores) const
{
    const Impl &t = *impl_;
    const size_t size = t.images.size();
    if (!scores) return;
    std::fill(scores, scores + size, 0.0f);
    if (!t.weighted || t.first_child.empty() || n < 1 || !descriptors) return;
    const std::vector<WordCount> h = t.histogram(n, descriptors, nullptr);
    std::vector<double> q(h.size());
    double norm = 0.0;
    for (size_t j = 0; j < h.size(); ++j) {
        // Uses the database's idf, so query words that no image holds weigh 0 and do not enter the
        // norm.
        q[j] = static_cast<double>(h[j].count) * t.idf[h[j].word];
        norm += q[j];
    }
    if (!(norm > 0.0)) return;
    // With normalise, both sides sum to 1 and a score lies between 0 and 1 apart from rounding:
    // image weights 0.8 and 0.2 against query weights 0.5 and 0.5 give 0.5 + 0.2 = 0.7. Without
    // it, the raw query weights are compared with the normalised image weights.
    const double scale = normalise ? 1.0 / norm : 1.0;
    // Only words that both vectors hold add to the intersection.
    std::vector<double> acc(size, 0.0);
    for (size_t j = 0; j < h.size(); ++j) {
        const double qw = q[j] * scale;
        if (qw == 0.0) continue;
        for (const Posting &p : t.inverted[h[j].word])
            acc[static_cast<size_t>(p.image)] += std::min<double>(qw, p.weight);
    }
    for (size_t i = 0; i < size; ++i) scores[i] = static_cast<float>(acc[i]);
}

// This is the highest index used plus one, gaps included, and not the number of images added.
int32_t VocabTree::database_size() const { return static_cast<int32_t>(impl_->images.size()); }
int32_t VocabTree::dim() const { return impl_->dim; }
int32_t VocabTree::depth() const { return impl_->depth; }
int32_t VocabTree::branching() const { return impl_->branching; }
int32_t VocabTree::word_count() const
{
    // Although the method is const, the first call after Build converts the tree, because words
    // are numbered during flattening.
    impl_->flatten();
    return impl_->words;
}

}  // namespace varelto
