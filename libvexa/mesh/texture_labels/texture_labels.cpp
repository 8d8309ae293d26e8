/*
 * Chooses one photo, or none, for each mesh face by weighing how well the photo shows the face
 * against the cost of changing photo between neighbours. select_consistent_views first drops
 * records whose colour disagrees with the rest; build_labeling_graph turns the survivors into
 * labels with costs and links faces sharing an edge by two directed edges. label_texture_views
 * copies that graph into a FlatGraph and alternates propagate(), which rewrites the messages, with
 * energy(), which decodes labels and refreshes the beliefs the next propagate() reads. An energy()
 * call must therefore come before each propagate(). labeling_energy does the same decoding on the
 * graph's own vectors.
 */
#include "mesh/texture_labels/texture_labels.h"

#include <omp.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "mesh/texture_scene/face_edge_map.h"

namespace varelto::mvs {
namespace {

// Sums over faces and edges are taken in fixed blocks added in order, so
// that labels and energy are the same bits for any thread count.
constexpr size_t kSumBlock = 4096;
// Loops over fewer faces or edges run on the calling thread: each iteration
// opens several short parallel loops, and below this their start and final
// barrier cost more than the work, much more on a busy machine, where the
// barrier waits for threads that are not running.
constexpr long long kParallelMin = 32768;

// term(i) runs once per index on whichever thread takes its block, so it may write only what
// belongs to index i. With 10,000 items the blocks are 0 to 4095, 4096 to 8191 and 8192 to 9999. A
// count of zero makes no blocks and returns 0.
template <typename Term>
double ordered_parallel_sum(size_t count, Term term)
{
    const size_t blocks = (count + kSumBlock - 1) / kSumBlock;
    std::vector<double> partial(blocks, 0.0);
#pragma omp parallel for schedule(static) if (static_cast<long long>(count) >= kParallelMin)
    for (long long b = 0; b < static_cast<long long>(blocks); ++b) {
        double s = 0;
        const size_t end = std::min(count, (static_cast<size_t>(b) + 1) * kSumBlock);
        for (size_t i = static_cast<size_t>(b) * kSumBlock; i < end; ++i) s += term(i);
        // Each block has its own slot, so no lock is needed. An OpenMP reduction would combine the
        // threads' sums in an unspecified order and could change the last bits.
        partial[static_cast<size_t>(b)] = s;
    }
    double total = 0;
    for (double s : partial) total += s;
    return total;
}

// The lowest data cost plus incoming messages of a face: label position and
// value (first lowest wins).
std::pair<size_t, double> lowest_belief(const LabelCandidates &c, const std::vector<LabelEdge> &edges)
{
    // An empty label list leaves position 0 with an infinite value, so a caller must check that
    // there are labels before using the position.
    size_t best = 0;
    double best_value = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < c.labels.size(); ++j) {
        // Added in float and in the order of incoming, as belief_of does. A wider type or another
        // order could round differently and settle a near tie on another label.
        float v = c.costs[j];
        for (int32_t e : c.incoming) v += edges[static_cast<size_t>(e)].message[j];
        if (v < best_value) {
            best_value = v;
            best = j;
        }
    }
    return {best, best_value};
}

// Taken by value because the sort reorders it. The input must not be empty. An even count averages
// the two middle values: 10, 20, 40, 100 give 30.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// For three or four records, too few for a useful covariance. Distance is measured from the median
// of each channel, which one stray record moves little, and at least two records are kept.
std::vector<int32_t> select_by_median(const std::vector<VisibilityCandidate> &c)
{
    const size_t n = c.size();
    std::vector<double> y(n), cb(n), cr(n);
    for (size_t i = 0; i < n; ++i) {
        y[i] = c[i].y;
        cb[i] = c[i].cb;
        cr[i] = c[i].cr;
    }
    const double my = median(y), mcb = median(cb), mcr = median(cr);
    std::vector<double> d2(n);
    std::vector<int32_t> kept;
    for (size_t i = 0; i < n; ++i) {
        // The divisors set how far a channel may stray: with the limit of 9 on the squared sum, y
        // alone may be 96 from its median, cb or cr alone 48. For y of 100, 110 and 240 with equal
        // chroma the median is 110, and the last record gives (130 / 32)^2, about 16.5, and is
        // dropped.
        const double a = (y[i] - my) / 32, b = (cb[i] - mcb) / 16, r = (cr[i] - mcr) / 16;
        d2[i] = a * a + b * b + r * r;
        if (d2[i] <= 9) kept.push_back(static_cast<int32_t>(i));
    }
    // The channel medians may come from different records, so their combination can lie far from
    // all of them. The nearest records then fill the list up to two; the stable sort gives equal
    // distances to the lower index.
    if (kept.size() < 2) {
        std::vector<int32_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return d2[a] < d2[b]; });
        for (int32_t i : order) {
            if (kept.size() >= 2) break;
            if (std::find(kept.begin(), kept.end(), i) == kept.end()) kept.push_back(i);
        }
        // The fill appends by distance, so the ascending order of indices has to be restored.
        std::sort(kept.begin(), kept.end());
    }
    return kept;
}

// Refits a Gaussian to the colours of the current inliers, then tests all records against it, so
// one dropped in an earlier pass can come back. It stops when the set repeats, when the fit is
// unusable, or after ten passes.
std::vector<int32_t> select_by_mahalanobis(const std::vector<VisibilityCandidate> &c, double threshold)
{
    const size_t n = c.size();
    std::vector<Eigen::Vector3d> colour(n);
    for (size_t i = 0; i < n; ++i) colour[i] = Eigen::Vector3d(c[i].y, c[i].cb, c[i].cr);
    std::vector<int32_t> inliers(n);
    std::iota(inliers.begin(), inliers.end(), 0);
    for (int pass = 0; pass < 10; ++pass) {
        // Three colours taken about their own mean span at most two directions, so a covariance of
        // full rank needs at least four.
        if (inliers.size() < 4) break;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (int32_t i : inliers) mean += colour[static_cast<size_t>(i)];
        mean /= static_cast<double>(inliers.size());
        Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
        for (int32_t i : inliers) {
            const Eigen::Vector3d d = colour[static_cast<size_t>(i)] - mean;
            cov += d * d.transpose();
        }
        cov /= static_cast<double>(inliers.size() - 1);
        // The colours nearly coincide. Inverting so small a covariance would turn tiny differences
        // into large distances and reject good records, so the current set stands.
        if (cov.cwiseAbs().maxCoeff() < 0.001) break;
        Eigen::FullPivLU<Eigen::Matrix3d> lu(cov);
        // A pivot no larger than this fraction of the largest one counts as zero. Colours on one
        // line or plane, such as pure greys, then fail the rank test below instead of yielding a
        // meaningless inverse.
        lu.setThreshold(3 * std::numeric_limits<double>::epsilon());
        if (lu.rank() != 3) break;
        const Eigen::Matrix3d inverse = lu.inverse();
        std::vector<int32_t> next;
        for (size_t i = 0; i < n; ++i) {
            const Eigen::Vector3d d = colour[i] - mean;
            // The threshold applies to the unnormalised density, 1 at the mean. At 0.06 a record
            // stays while its squared Mahalanobis distance is below -2 ln 0.06, about 5.63, or
            // some 2.37 deviations.
            if (std::exp(-0.5 * d.dot(inverse * d)) > threshold) next.push_back(static_cast<int32_t>(i));
        }
        // A set that has become too small is discarded and the previous one kept. Both lists
        // ascend, so comparing them directly detects convergence.
        if (next.size() < 4 || next == inliers) break;
        inliers = std::move(next);
    }
    if (inliers.size() < 4) {
        inliers.resize(n);
        std::iota(inliers.begin(), inliers.end(), 0);
    }
    return inliers;
}

// The graph in flat arrays for the propagation: each face's labels, costs
// and beliefs at one offset, its incoming edges as a range, each directed
// edge's message at its own offset. The arithmetic is the same as over the
// graph's own vectors, term by term in the same order.
struct FlatGraph {
    // Prefix sums: faces with 2, 1 and 3 labels give 0, 2, 3, 6, so face f owns the range from
    // label_at[f] up to label_at[f + 1].
    std::vector<size_t> label_at;     // nf + 1
    std::vector<int32_t> labels;      // by label_at
    std::vector<float> costs;         // by label_at
    // Written by belief_of and read by propagate(); they match the messages only after energy()
    // has run on them.
    std::vector<float> beliefs;       // by label_at
    std::vector<size_t> incoming_at;  // nf + 1
    std::vector<int32_t> incoming;
    std::vector<int32_t> source, target, reverse;
    std::vector<float> weight;
    std::vector<size_t> message_at;  // ne + 1, sized to each target's labels
    // propagate() reads message and writes next, then swaps them, so both must have the same size
    // and offsets.
    std::vector<float> message, next;

    explicit FlatGraph(const LabelingGraph &graph)
    {
        const size_t nf = graph.faces.size(), ne = graph.edges.size();
        label_at.resize(nf + 1);
        incoming_at.resize(nf + 1);
        label_at[0] = incoming_at[0] = 0;
        for (size_t f = 0; f < nf; ++f) {
            label_at[f + 1] = label_at[f] + graph.faces[f].labels.size();
            incoming_at[f + 1] = incoming_at[f] + graph.faces[f].incoming.size();
        }
        labels.resize(label_at[nf]);
        costs.resize(label_at[nf]);
        beliefs.resize(label_at[nf]);
        incoming.resize(incoming_at[nf]);
        for (size_t f = 0; f < nf; ++f) {
            const LabelCandidates &c = graph.faces[f];
            std::copy(c.labels.begin(), c.labels.end(), labels.begin() + static_cast<std::ptrdiff_t>(label_at[f]));
            std::copy(c.costs.begin(), c.costs.end(), costs.begin() + static_cast<std::ptrdiff_t>(label_at[f]));
            std::copy(c.incoming.begin(), c.incoming.end(),
                      incoming.begin() + static_cast<std::ptrdiff_t>(incoming_at[f]));
        }
        source.resize(ne);
        target.resize(ne);
        reverse.resize(ne);
        weight.resize(ne);
        message_at.resize(ne + 1);
        message_at[0] = 0;
        for (size_t e = 0; e < ne; ++e) {
            const LabelEdge &edge = graph.edges[e];
            source[e] = edge.source;
            target[e] = edge.target;
            reverse[e] = edge.reverse;
            weight[e] = edge.weight;
            message_at[e + 1] = message_at[e] + edge.message.size();
        }
        message.resize(message_at[ne]);
        for (size_t e = 0; e < ne; ++e)
            std::copy(graph.edges[e].message.begin(), graph.edges[e].message.end(),
                      message.begin() + static_cast<std::ptrdiff_t>(message_at[e]));
        next.assign(message.size(), 0.f);
    }

    size_t faces() const { return label_at.size() - 1; }
    size_t edges() const { return source.size(); }

    // Each face's beliefs (data cost plus incoming messages) and its lowest
    // (first lowest wins): its label position and value.
    std::pair<size_t, double> belief_of(size_t f)
    {
        // Writes only this face's part of beliefs and reads the messages, so different faces can
        // run on different threads.
        const size_t at = label_at[f], n = label_at[f + 1] - at;
        const int32_t *in = incoming.data() + incoming_at[f];
        const size_t nin = incoming_at[f + 1] - incoming_at[f];
        size_t best = 0;
        double best_value = std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < n; ++j) {
            float v = costs[at + j];
            for (size_t k = 0; k < nin; ++k) v += message[message_at[static_cast<size_t>(in[k])] + j];
            beliefs[at + j] = v;
            if (v < best_value) {
                best_value = v;
                best = j;
            }
        }
        return {best, best_value};
    }

    // The beliefs of the current messages, each face's label and the energy
    // (as labeling_energy over the graph's vectors).
    double energy(std::vector<int32_t> &face_labels)
    {
        const size_t nf = faces();
        face_labels.resize(nf);
        const double data = ordered_parallel_sum(nf, [&](size_t f) {
            // face_labels[f] keeps its earlier value here. The graph builder gives a face at least
            // label 0, so its graphs do not take this path.
            if (label_at[f + 1] == label_at[f]) return 0.0;
            const size_t j = belief_of(f).first;
            face_labels[f] = labels[label_at[f] + j];
            return static_cast<double>(costs[label_at[f] + j]);
        });
        // Must follow the data sum, which fills face_labels for both ends of an edge. Two faces
        // are joined by two directed edges, so a disagreeing pair adds its weight twice. Two faces
        // both at label 0 pay as well: sharing no photo earns no discount.
        const double pairs = ordered_parallel_sum(edges(), [&](size_t e) {
            const int32_t s = face_labels[static_cast<size_t>(source[e])],
                          t = face_labels[static_cast<size_t>(target[e])];
            return s != t || s == 0 ? static_cast<double>(weight[e]) : 0.0;
        });
        return data + pairs;
    }

    // One synchronous min-sum iteration over all messages, from the beliefs
    // the last energy() left; each new message less its lowest value.
    void propagate()
    {
        const long long ne = static_cast<long long>(edges());
#pragma omp parallel for schedule(static) if (ne >= kParallelMin)
        // Reads message and beliefs and writes only edge e's own range of next, so the result does
        // not depend on the order of the edges or on the thread count.
        for (long long e = 0; e < ne; ++e) {
            const size_t s = static_cast<size_t>(source[static_cast<size_t>(e)]);
            const size_t t = static_cast<size_t>(target[static_cast<size_t>(e)]);
            const int32_t *from = labels.data() + label_at[s];
            const size_t nfrom = label_at[s + 1] - label_at[s];
            const int32_t *to = labels.data() + label_at[t];
            const size_t nto = label_at[t + 1] - label_at[t];
            const float *belief = beliefs.data() + label_at[s];
            // The reverse edge runs from t to s, so its message is indexed by the labels of s,
            // like belief. Subtracting it below keeps t from getting its own opinion back.
            const float *back = message.data() + message_at[static_cast<size_t>(reverse[static_cast<size_t>(e)])];
            float *out = next.data() + message_at[static_cast<size_t>(e)];
            float lowest = std::numeric_limits<float>::infinity();
            for (size_t i = 0; i < nfrom; ++i) lowest = std::min(lowest, belief[i] - back[i]);
            // The cost to the target of any label that differs from the source's: the source takes
            // its cheapest label and the edge weight is paid.
            const float u = lowest + weight[static_cast<size_t>(e)];
            size_t i = 0;
            for (size_t L = 0; L < nto; ++L) {
                float m = u;
                // Both label lists ascend, so i only moves forward and the match is a merge.
                // Source labels 2 and 5 with values 0.3 and 0.1 and weight 0.5 give u = 0.6;
                // target label 2 gets min(0.6, 0.3) = 0.3, label 7 gets 0.6, and after the
                // subtraction below they hold 0 and 0.3. Label 0 stays at u because two zeros pay
                // too.
                if (to[L] != 0) {
                    while (i < nfrom && from[i] < to[L]) ++i;
                    if (i < nfrom && from[i] == to[L]) m = std::min(m, belief[i] - back[i]);
                }
                out[L] = m;
            }
            // Taking off the lowest value leaves the differences between labels, which decide the
            // choice, and keeps messages from growing with each iteration.
            if (nto > 0) {
                const float least = *std::min_element(out, out + nto);
                for (size_t L = 0; L < nto; ++L) out[L] -= least;
            }
        }
        message.swap(next);
    }
};

}  // namespace

// Half the length of the cross product of two sides, so a face with coinciding or collinear
// corners has area 0.
double face_area(const TextureScene &scene, int face)
{
    const TextureFace &t = scene.faces[static_cast<size_t>(face)];
    const TextureVertex &p0 = scene.vertices[static_cast<size_t>(t.a)], &p1 = scene.vertices[static_cast<size_t>(t.b)],
                        &p2 = scene.vertices[static_cast<size_t>(t.c)];
    const double ax = p1.x - p0.x, ay = p1.y - p0.y, az = p1.z - p0.z;
    const double bx = p2.x - p0.x, by = p2.y - p0.y, bz = p2.z - p0.z;
    const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
    return 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
}

// a and b are vertex indices, not the index of an edge.
double edge_length(const TextureScene &scene, int a, int b)
{
    const TextureVertex &p = scene.vertices[static_cast<size_t>(a)], &q = scene.vertices[static_cast<size_t>(b)];
    return std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
}

// With one or two records there is no majority to show which is off, so both stay. The threshold
// matters only from five records on; the median rule has fixed limits.
std::vector<int32_t> select_consistent_views(const std::vector<VisibilityCandidate> &candidates,
                                             double outlier_threshold)
{
    const size_t n = candidates.size();
    if (n <= 2) {
        std::vector<int32_t> all(n);
        std::iota(all.begin(), all.end(), 0);
        return all;
    }
    return n <= 4 ? select_by_median(candidates) : select_by_mahalanobis(candidates, outlier_threshold);
}

// Must follow the same rules as FlatGraph::energy, including the order of additions. With zero
// messages it decodes each face's lowest data cost. Faces without labels keep what `labels`
// already held.
double labeling_energy(size_t faces, const std::vector<LabelCandidates> &candidates,
                       const std::vector<LabelEdge> &edges, std::vector<int32_t> &labels)
{
    labels.resize(faces);
    const double data = ordered_parallel_sum(faces, [&](size_t f) {
        const LabelCandidates &c = candidates[f];
        if (c.labels.empty()) return 0.0;
        const size_t j = lowest_belief(c, edges).first;
        labels[f] = c.labels[j];
        return static_cast<double>(c.costs[j]);
    });
    const double pairs = ordered_parallel_sum(edges.size(), [&](size_t e) {
        const LabelEdge &edge = edges[e];
        const int32_t s = labels[static_cast<size_t>(edge.source)], t = labels[static_cast<size_t>(edge.target)];
        return s != t || s == 0 ? static_cast<double>(edge.weight) : 0.0;
    });
    return data + pairs;
}

// The candidate loop must finish before the edges are made, because each message is sized to its
// target's label count. Faces and edges are reset first, so a graph can be reused.
void build_labeling_graph(const TextureScene &scene, const std::vector<std::vector<VisibilityCandidate>> &candidates,
                          const LabelingOptions &options, LabelingGraph &graph)
{
    const size_t nf = scene.faces.size();
    std::vector<LabelCandidates> &faces = graph.faces;
    std::vector<LabelEdge> &edges = graph.edges;
    faces.assign(nf, LabelCandidates{});
    edges.clear();
    // Scale references.
    std::vector<double> area(nf);
    double area_sum = 0, length_sum = 0;
    for (size_t f = 0; f < nf; ++f) {
        const TextureFace &t = scene.faces[f];
        area[f] = face_area(scene, static_cast<int>(f));
        area_sum += area[f];
        length_sum += edge_length(scene, t.a, t.b) + edge_length(scene, t.b, t.c) + edge_length(scene, t.c, t.a);
    }
    double mean_area = area_sum / static_cast<double>(nf);
    // Written as a negated comparison so that NaN is caught too: with no faces the mean is 0 / 0.
    if (!(mean_area > 1e-18)) mean_area = 1e-18;
    double mean_length = length_sum / (3.0 * static_cast<double>(nf));
    if (!(mean_length > 1e-18)) mean_length = 1e-18;
    std::vector<float> qualities;
    for (const auto &list : candidates)
        for (const VisibilityCandidate &c : list) qualities.push_back(static_cast<float>(c.score));
    double q95 = 1;
    if (!qualities.empty()) {
        // Position of the 95th percentile: 40 scores give k = 38, a single score k = 0. Scaling by
        // this value rather than the maximum keeps a few extreme scores from making the others
        // look poor.
        const size_t n = qualities.size(), k = std::min(n - 1, 95 * n / 100);
        std::nth_element(qualities.begin(), qualities.begin() + static_cast<std::ptrdiff_t>(k), qualities.end());
        q95 = qualities[k];
        if (!(q95 > 1e-12)) q95 = 1e-12;
    }

    // Candidates and data costs, each face on its own.
#pragma omp parallel for schedule(dynamic, 1024) if (static_cast<long long>(nf) >= kParallelMin)
    for (long long fi = 0; fi < static_cast<long long>(nf); ++fi) {
        const size_t f = static_cast<size_t>(fi);
        LabelCandidates &c = faces[f];
        const std::vector<int32_t> kept = select_consistent_views(candidates[f], options.outlier_threshold);
        const double relative = area[f] / mean_area;
        // Label 0 is offered only to a face without candidates, so it never competes with a photo.
        // At mean area and a data weight of 0.1 it costs (1 + 0.5) * 0.1 = 0.15. Being the face's
        // sole label, this cost adds to the energy without affecting any choice.
        if (kept.empty()) {
            c.labels.push_back(0);
            c.costs.push_back(static_cast<float>(static_cast<float>(relative + 0.5) * options.data_weight));
            continue;
        }
        std::vector<std::pair<int32_t, float>> pairs;
        for (int32_t k : kept) {
            const VisibilityCandidate &v = candidates[f][static_cast<size_t>(k)];
            float t = static_cast<float>(v.score / q95);
            // Scores at or above the 95th percentile cost nothing. Below it the cost grows with
            // area: a face of twice the mean area seen at half that score pays 2 * (1 - 0.5) * 0.1
            // = 0.1.
            if (t >= 1) t = 1;
            pairs.emplace_back(v.view + 1, static_cast<float>(relative * (1 - t) * options.data_weight));
        }
        // propagate() merges label lists and relies on ascending order, which the candidate list
        // need not have.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[label, cost] : pairs) {
            c.labels.push_back(label);
            c.costs.push_back(cost);
        }
    }

    // The face-pair graph.
    const double floor = std::clamp(options.smoothness_floor, 0.0, 1.0);
    const double exponent = std::max(options.smoothness_exponent, 1.0);
    const double crease = std::cos(25.0 * M_PI / 180.0);
    size_t pairs = 0, creases = 0;
    double coplanarity_sum = 0, weight_sum = 0;
    FaceEdgeMap first_face(2 * nf);
    for (size_t f = 0; f < nf; ++f) {
        const TextureFace &t = scene.faces[f];
        const int corner[3] = {t.a, t.b, t.c};
        for (int k = 0; k < 3; ++k) {
            const int a = corner[k], b = corner[(k + 1) % 3];
            const int g = first_face.first_or_insert(a, b, static_cast<int32_t>(f));
            // A negative g means there is no earlier face to pair with on this edge, so a boundary
            // edge adds nothing to the graph.
            if (g < 0) continue;
            // Without normals for both faces the pair counts as coplanar and gets the full weight.
            double c = 1;
            if (f < scene.face_normals.size() && static_cast<size_t>(g) < scene.face_normals.size()) {
                const auto &n1 = scene.face_normals[f], &n2 = scene.face_normals[static_cast<size_t>(g)];
                // Faces turned more than 90 degrees apart count as 0, like perpendicular ones,
                // which also keeps pow from a negative base.
                c = std::clamp(n1[0] * n2[0] + n1[1] * n2[1] + n1[2] * n2[2], 0.0, 1.0);
            }
            // Bends make a photo change cheaper, so seams tend towards creases. With c = 0.9,
            // exponent 4 and floor 0.08 the factor is 0.6561 * 0.92 + 0.08, about 0.684; an edge
            // of mean length then weighs 1.5 times that, about 1.03.
            const double factor = std::pow(c, exponent) * (1 - floor) + floor;
            const float weight = static_cast<float>((edge_length(scene, a, b) / mean_length + 0.5) * factor);
            ++pairs;
            if (c < crease) ++creases;
            coplanarity_sum += c;
            weight_sum += weight;
            // The two directions are appended together, f to g at an even index and g to f right
            // after it, so each can name the other as its reverse before either is stored.
            const int32_t forward = static_cast<int32_t>(edges.size());
            LabelEdge fg{static_cast<int32_t>(f), g, forward + 1, weight, {}, {}};
            fg.message.assign(faces[static_cast<size_t>(g)].labels.size(), 0.f);
            fg.next = fg.message;
            LabelEdge gf{g, static_cast<int32_t>(f), forward, weight, {}, {}};
            gf.message.assign(faces[f].labels.size(), 0.f);
            gf.next = gf.message;
            edges.push_back(std::move(fg));
            faces[static_cast<size_t>(g)].incoming.push_back(forward);
            edges.push_back(std::move(gf));
            faces[f].incoming.push_back(forward + 1);
        }
    }
    // Avoids 0 / 0 in the printed means when no two faces share an edge.
    const double pair_divisor = static_cast<double>(std::max<size_t>(pairs, 1));
    std::fprintf(stderr,
                 "[Tessio texture geometry smoothness] pairs=%zu creases=%zu mean_coplanarity=%.6f mean_weight=%.6f "
                 "floor=%.3f exponent=%.3f\n",
                 pairs, creases, coplanarity_sum / pair_divisor, weight_sum / pair_divisor, options.smoothness_floor,
                 options.smoothness_exponent);

    graph.pairs = pairs;
    graph.creases = creases;
}

bool label_texture_views(const TextureScene &scene, const std::vector<std::vector<VisibilityCandidate>> &candidates,
                         const LabelingOptions &options, std::vector<TextureViewLabel> *out, LabelingCounts *counts)
{
    if (!out || candidates.size() != scene.faces.size() || scene.faces.empty()) return false;
    const size_t nf = scene.faces.size();
    LabelingGraph graph;
    build_labeling_graph(scene, candidates, options, graph);
    FlatGraph flat(graph);
    // Frees the many small vectors per face and edge, since only the flat copy is used from here
    // on.
    graph = LabelingGraph{};

    // Belief propagation until the energy stops falling.
    std::vector<int32_t> labels(nf, 0);
    // Messages are still zero, so this is the energy of each face's cheapest label. The call also
    // fills the beliefs the first propagate() needs.
    double previous = flat.energy(labels);
    flat.propagate();
    double energy = flat.energy(labels);
    double difference = previous - energy;
    unsigned iterations = 1, increases = 0, run = 0;
    // Exact comparison with zero is meaningful because the sums are reproducible. The loop also
    // ends on four rises in a row, on a fall after more than five rises in total, or at the 101st
    // iteration, counting the one above.
    while (difference != 0) {
        // Output and counts are written only after the loop, so a cancelled run leaves both as
        // they were.
        if (texture_cancelled(scene)) return false;
        if (difference < 0) {
            ++increases;
            if (++run >= 4) break;
        } else {
            if (increases > 5) break;
            run = 0;
        }
        flat.propagate();
        previous = energy;
        energy = flat.energy(labels);
        difference = previous - energy;
        if (++iterations >= 101) break;
    }
    std::fprintf(stderr, "[Tessio texture labeling] iterations=%u energy=%.9g difference=%.9g increases=%u\n",
                 iterations, energy, difference, increases);
    std::fflush(stderr);

    // Result.
    out->assign(nf, TextureViewLabel{});
    if (counts) *counts = LabelingCounts{};
    // The last energy() decoded the final messages: its beliefs stand.
    for (size_t f = 0; f < nf; ++f) {
        // Decoded again because the score needs the belief's value, which energy() does not
        // return. The result is the labelling of the last iteration, whether its energy fell or
        // rose.
        const auto [j, value] = flat.belief_of(f);
        const int32_t label = flat.labels[flat.label_at[f] + j];
        (*out)[f].view = label > 0 ? label - 1 : -1;
        (*out)[f].score = -value;
        if (counts) ++(label > 0 ? counts->textured : counts->untextured);
    }
    return true;
}

}  // namespace varelto::mvs
