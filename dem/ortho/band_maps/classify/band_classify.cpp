// Classification of a band-map layer into the workspace's class map: equal
// intervals, equal counts (a value-bucket tree refined only along the class
// boundaries) and k-means of the values.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <vector>

#include "dem.h"
#include "ortho/band_maps/workspace/band_workspace_internal.h"

namespace {

using varelto::dem::usable;

// A node of the value-bucket tree. Leaves keep the indices of their cells.
struct Bucket {
    // Values sorted into this node lie roughly in lo to hi; count covers the whole subtree and
    // must stay right on inner nodes too, because partition() finds class boundaries by adding up
    // counts alone.
    float lo = 0, hi = 0;
    long count = 0;
    std::vector<long> cells;  // leaves only; a stack: the back is the list's head
    std::vector<Bucket> children;
};

constexpr int kFanOut = 16;

void push(Bucket &b, long cell)
{
    b.cells.push_back(cell);
    ++b.count;
}

// Splits a leaf: 16 value ranges, or two halves by position once the
// bucket is narrower than the resolution (its values count as equal).
void split(Bucket &node, const float *values, long want, float resolution)
{
    const float width = node.hi - node.lo;
    // The cells in list order: most recently pushed first.
    std::vector<long> cells(node.cells.rbegin(), node.cells.rend());
    // An inner node keeps its count but gives up its cells, so each cell index sits in exactly one
    // leaf.
    node.cells.clear();
    node.cells.shrink_to_fit();
    // For a layer ranging over 0 to 4096 the resolution is 1: buckets of width 4096, 256 and 16
    // split by value, those of width 1 by position. The second test catches zero width, as in a
    // constant layer, which would otherwise divide by zero below.
    if (resolution > width / kFanOut || !(width > 0)) {
        const float mid = node.lo + width / 2;
        node.children.resize(2);
        node.children[0].lo = node.lo;
        node.children[0].hi = mid;
        node.children[1].lo = mid;
        node.children[1].hi = node.hi;
        // The first half receives exactly `want` cells, so partition() finds its boundary right
        // after this split and need not go deeper.
        long first = 0;
        for (long c : cells) {
            if (first < want) {
                push(node.children[0], c);
                ++first;
            } else {
                push(node.children[1], c);
            }
        }
    } else {
        const float w = width / kFanOut;
        node.children.resize(kFanOut);
        for (int j = 0; j < kFanOut; ++j) {
            node.children[j].lo = node.lo + j * w;
            node.children[j].hi = node.lo + (j + 1) * w;
        }
        for (long c : cells) {
            // Clamping before the cast keeps the top value, which lands on 16, and any rounding
            // overshoot inside the 16 children. The floor rises with the value, so no child holds
            // a value above one in a later child.
            const double at = std::floor((double(values[c]) - node.lo) / w);
            const int j = at < 0 ? 0 : at >= kFanOut - 1 ? kFanOut - 1 : int(at);
            push(node.children[j], c);
        }
    }
}

// Refines the tree until the `want` lowest remaining cells form whole buckets.
void partition(Bucket &root, const float *values, long want, float resolution)
{
    Bucket *node = &root;
    // Counts the cells in the buckets wholly below the current node; what is still wanted from
    // that node is `want - before`.
    long before = 0;
    for (;;) {
        if (node->children.empty()) split(*node, values, want - before, resolution);
        Bucket *next = nullptr;
        for (auto &ch : node->children) {
            const long d = before + ch.count;
            // With the values 0 to 9 and want 3, the children are 0.5625 wide and 0, 1 and 2 fall
            // into children 0, 1 and 3. The running count reaches 3 at child 3, so nothing is
            // split further.
            if (d == want) return;
            if (d > want) {
                next = &ch;
                break;
            }
            before = d;
        }
        // Reached only when the tree holds fewer than `want` cells; the caller asks for less than
        // remains, so a boundary is normally found.
        if (!next) return;
        node = next;
    }
}

// Takes at least `want` of the lowest remaining cells, whole leaves at a time.
void take(Bucket &root, long want, std::vector<long> &out)
{
    out.clear();
    // An unsplit root is a single leaf and is handed over whole, whatever `want` says.
    if (root.children.empty()) {
        for (auto it = root.cells.rbegin(); it != root.cells.rend(); ++it) out.push_back(*it);
        root.cells.clear();
        root.count = 0;
        return;
    }
    // Depth first in value order, with the path kept for the counts.
    struct Frame {
        Bucket *node;
        size_t next;
    };
    std::vector<Frame> stack{{&root, 0}};
    // The result is exactly `want` cells when partition() has just aligned the leaves to that
    // number; otherwise the last leaf may overshoot.
    while (!stack.empty() && long(out.size()) < want) {
        Frame &f = stack.back();
        if (f.node->children.empty()) {
            const long n = long(f.node->cells.size());
            for (auto it = f.node->cells.rbegin(); it != f.node->cells.rend(); ++it) out.push_back(*it);
            f.node->cells.clear();
            // The stack is the path from the root to this leaf, so every count above it drops as
            // well. Without this the next partition() would count cells that are already taken.
            for (Frame &up : stack) up.node->count -= n;
            stack.pop_back();
            continue;
        }
        if (f.next >= f.node->children.size()) {
            stack.pop_back();
            continue;
        }
        // The child's address is taken before push_back, which may move the frames and leave `f`
        // dangling.
        Bucket *ch = &f.node->children[f.next++];
        if (ch->count > 0) stack.push_back({ch, 0});
    }
}

// Every class's area from its count of cells in the map (class 0 the
// no-data cells): a float sum of millions of cells would drift by percents.
void set_class_areas(ndvi_t *ws, const ndvi_layer_t *L, int n)
{
    std::vector<size_t> count(size_t(n) + 1, 0);
    const size_t cells = size_t(L->raster.width) * L->raster.height;
    // The clamp to n keeps a larger map byte from indexing past the counters.
    for (size_t k = 0; k < cells; ++k) ++count[std::min<size_t>(ws->map.data[k], size_t(n))];
    for (int c = 0; c <= n; ++c) ws->classes[c].area = static_cast<float>(double(count[c]) * L->cell * L->cell);
}

// The class table and map that ndvi_generate_map made for this layer.
bool prepared(const ndvi_t *ws, const ndvi_layer_t *L, int n)
{
    // The table has one entry more than there are classes, since entry 0 stands for no data.
    return ws && L && ws->classes && ws->nclass == n + 1 && ws->map.data && ws->map.width == L->raster.width &&
           ws->map.height == L->raster.height;
}

}  // namespace

extern "C" {

int ndvi_generate_map(ndvi_t *ws, ndvi_layer_t *L, int32_t classes, int32_t method)
{
    if (!ws || !L || !L->raster.data || size_t(L->raster.width) * L->raster.height == 0) return 0;
    // Class numbers are stored in a byte and 0 is taken by no data, which leaves 1 to 255.
    if (classes < 1 || classes > 255) return 0;
    auto *table = static_cast<ndvi_class_t *>(std::calloc(size_t(classes) + 1, sizeof(ndvi_class_t)));
    if (!table) return 0;
    Matb map{};
    if (!MatbReset(&map, L->raster.width, L->raster.height, 1)) {
        std::free(table);
        return 0;
    }
    // The old map is dropped only once both allocations have succeeded, so the failures above
    // leave the workspace as it was. From here on the new table and map stay in place even if the
    // classifier returns 0.
    varelto::dem::drop_class_map(ws);
    ws->map_layer = L;
    ws->method = method;
    ws->nclass = classes + 1;
    ws->classes = table;
    ws->map = map;
    // If ramp_color() gives no colour, the entry stays black from calloc.
    for (int i = 0; i <= classes; ++i) {
        uint8_t rgb[3];
        if (varelto::dem::ramp_color(ws->stops, ws->nstop, double(i) / classes, rgb)) {
            table[i].r = rgb[0];
            table[i].g = rgb[1];
            table[i].b = rgb[2];
        }
    }
    switch (method) {
    case 0: return ndvi_dist_classify(ws, L, classes);
    case 1: return ndvi_area_classify(ws, L, classes);
    case 2: return ndvi_cluster_classify(ws, L, classes);
    default: return 1;
    }
}

int ndvi_dist_classify(ndvi_t *ws, ndvi_layer_t *L, int32_t n)
{
    if (!prepared(ws, L, n)) return 0;
    ndvi_class_t *t = ws->classes;
    t[0].min = t[0].max = L->nodata;
    t[0].area = 0;
    const float d = (L->max - L->min) / n;
    // These limits are the nominal intervals, not the smallest and largest values found in the
    // class.
    for (int i = 1; i <= n; ++i) {
        t[i].min = L->min + (i - 1) * d;
        t[i].max = L->min + i * d;
        t[i].area = 0;
    }
    const size_t cells = size_t(L->raster.width) * L->raster.height;
    for (size_t k = 0; k < cells; ++k) {
        const float v = L->raster.data[k];
        if (!usable(v, L->nodata)) {
            ws->map.data[k] = 0;
            continue;
        }
        // A zero interval (all values equal) puts every cell into class 1.
        const double at = d > 0 ? std::floor((double(v) - L->min) * (1.0 / d)) + 1 : 1;
        // With values 0 to 1 and four classes, 0.25 gives 2 because lower limits are inclusive,
        // while the maximum 1.0 gives 5 and is pulled back to 4.
        const int c = at < 1 ? 1 : at > n ? n : int(at);
        ws->map.data[k] = uint8_t(c);
    }
    set_class_areas(ws, L, n);
    return 1;
}

int ndvi_area_classify(ndvi_t *ws, ndvi_layer_t *L, int32_t n)
{
    if (!prepared(ws, L, n)) return 0;
    ndvi_class_t *t = ws->classes;
    const float *values = L->raster.data;
    t[0].min = t[0].max = L->nodata;
    t[0].area = 0;
    Bucket root;
    root.lo = L->min;
    root.hi = L->max;
    const long cells = long(L->raster.width) * L->raster.height;
    for (long k = 0; k < cells; ++k) {
        if (usable(values[k], L->nodata)) {
            push(root, k);
        } else {
            ws->map.data[k] = 0;
        }
    }
    const long N = root.count;
    // Rounded down, so the last class absorbs the remainder: 10 cells in 3 classes give 3, 3 and
    // 4.
    const long per = N / n;
    const float resolution = (L->max - L->min) / 4096;
    std::vector<long> got;
    long remaining = N;
    for (int i = 1; i <= n; ++i) {
        t[i].area = 0;
        // Each class starts at the previous one's maximum, so the ranges join up; a class that
        // gets no cells keeps min equal to max.
        t[i].min = i == 1 ? L->min : t[i - 1].max;
        t[i].max = t[i].min;
        // With fewer cells than classes each class takes one cell while
        // cells remain; the last class always takes the rest.
        long want = i < n ? std::max(per, 1L) : remaining;
        want = std::min(want, remaining);
        if (want <= 0) continue;
        // Splitting is needed only where a boundary falls inside the remaining cells. The tree is
        // kept between classes, so each round refines just the part around its own boundary.
        if (i < n && want < remaining) partition(root, values, want, resolution);
        take(root, want, got);
        for (long k : got) {
            ws->map.data[k] = uint8_t(i);
            if (values[k] > t[i].max) t[i].max = values[k];
        }
        remaining -= long(got.size());
    }
    set_class_areas(ws, L, n);
    return 1;
}

int ndvi_cluster_classify(ndvi_t *ws, ndvi_layer_t *L, int32_t n)
{
    if (!prepared(ws, L, n)) return 0;
    const size_t cells = size_t(L->raster.width) * L->raster.height;
    // Holds the usable values in cell order; label[i] belongs to x[i], and the final loop relies
    // on the same order to get back to the cells.
    std::vector<float> x;
    for (size_t k = 0; k < cells; ++k)
        if (usable(L->raster.data[k], L->nodata)) x.push_back(L->raster.data[k]);
    const long N = long(x.size());
    // The map and table from ndvi_generate_map() are left untouched here.
    if (N < 2) return 0;
    const int k = n;
    const int passes = 100;
    std::vector<int> label(N), count(k);
    std::vector<double> mean(k);
    // The seed follows the clock, so two runs on the same layer can start from different labels
    // and may end in different classes.
    vexa_srand(static_cast<uint32_t>(std::time(nullptr)));
    // The label stays below k only while vexa_rand() stays below 32768.
    for (long i = 0; i < N; ++i) label[i] = int(vexa_rand() / 32768.0 * k);

    auto means = [&] {
        std::fill(count.begin(), count.end(), 0);
        std::fill(mean.begin(), mean.end(), 0.0);
        for (long i = 0; i < N; ++i) {
            ++count[label[i]];
            mean[label[i]] += x[i];
        }
        // An empty class gets mean 0 instead of 0/0, whose NaN would spoil the comparisons and the
        // sort.
        for (int c = 0; c < k; ++c) mean[c] = count[c] ? mean[c] / count[c] : 0.0;
    };
    // Assignment passes: every value to its nearest mean.
    for (int pass = 0; pass < passes; ++pass) {
        // The means stay fixed during a pass, and labels changed in it count only from the next
        // one.
        means();
        long changes = 0;
        for (long i = 0; i < N; ++i) {
            int best = 0;
            double bd = (mean[0] - x[i]) * (mean[0] - x[i]);
            for (int c = 1; c < k; ++c) {
                const double dd = (mean[c] - x[i]) * (mean[c] - x[i]);
                if (dd < bd) {
                    bd = dd;
                    best = c;
                }
            }
            if (best != label[i]) {
                label[i] = best;
                ++changes;
            }
        }
        if (changes == 0) break;
    }
    // Transfer passes: move a value when that lowers the within-class sum.
    means();
    // Counts values examined in a row without a move; once it reaches N, a full round has found
    // nothing to improve.
    long idle = 0;
    for (int sweep = 0; sweep < passes && idle < N; ++sweep) {
        for (long i = 0; i < N && idle < N; ++i) {
            const int a = label[i];
            const double xi = x[i];
            // A class's only value stays put: removing it would divide by zero below and empty the
            // class.
            if (count[a] <= 1) {
                ++idle;
                continue;
            }
            const double na = count[a];
            // ca is how much the sum of squares falls when the value leaves its class, and cost
            // below is how much it rises on joining another. For 4 in {0, 4} beside {5, 7}, ca is
            // 8 and the cost 2.67, so it moves and the means become 0 and 5.33.
            const double ca = na * (mean[a] - xi) * (mean[a] - xi) / (na - 1);
            int best = -1;
            double cb = 0;
            for (int b = 0; b < k; ++b) {
                if (b == a) continue;
                const double nb = count[b];
                const double cost = nb * (mean[b] - xi) * (mean[b] - xi) / (nb + 1);
                if (best < 0 || cost < cb) {
                    cb = cost;
                    best = b;
                }
            }
            if (best >= 0 && cb < ca) {
                const double nb = count[best];
                // Both means are updated from the counts before the move, so the next value is
                // already judged against the new state.
                mean[a] = (na * mean[a] - xi) / (na - 1);
                mean[best] = (nb * mean[best] + xi) / (nb + 1);
                --count[a];
                ++count[best];
                label[i] = best;
                idle = 0;
            } else {
                ++idle;
            }
        }
    }
    // Classes numbered by ascending mean.
    std::vector<int> order(k), rank(k);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int p, int q) { return mean[p] < mean[q]; });
    // rank inverts order: means 7, 2 and 5 give order 1, 2, 0 and ranks 2, 0, 1, hence classes 3,
    // 1 and 2.
    for (int j = 0; j < k; ++j) rank[order[j]] = j;

    ndvi_class_t *t = ws->classes;
    t[0].min = t[0].max = L->nodata;
    t[0].area = 0;
    for (int c = 1; c <= n; ++c) {
        // The limits start reversed so that values can narrow them; a class that ends up empty
        // keeps min above max.
        t[c].min = 1000000.0f;
        t[c].max = -1000000.0f;
        t[c].area = 0;
    }
    long at = 0;
    for (size_t q = 0; q < cells; ++q) {
        const float v = L->raster.data[q];
        if (!usable(v, L->nodata)) {
            ws->map.data[q] = 0;
            continue;
        }
        // `at` advances on usable cells only, so the test above must match the one that filled x
        // or the labels would shift to other cells.
        const int c = rank[label[at++]] + 1;
        ws->map.data[q] = uint8_t(c);
        t[c].min = std::min(t[c].min, v);
        t[c].max = std::max(t[c].max, v);
    }
    set_class_areas(ws, L, n);
    return 1;
}

}  // extern "C"
