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
    size_t best = 0;
    double best_value = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < c.labels.size(); ++j) {
        float v = c.costs[j];
        for (int32_t e : c.incoming) v += edges[static_cast<size_t>(e)].message[j];
        if (v < best_value) {
            best_value = v;
            best = j;
        }
    }
    return {best, best_value};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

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
        const double a = (y[i] - my) / 32, b = (cb[i] - mcb) / 16, r = (cr[i] - mcr) / 16;
        d2[i] = a * a + b * b + r * r;
        if (d2[i] <= 9) kept.push_back(static_cast<int32_t>(i));
    }
    if (kept.size() < 2) {
        std::vector<int32_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return d2[a] < d2[b]; });
        for (int32_t i : order) {
            if (kept.size() >= 2) break;
            if (std::find(kept.begin(), kept.end(), i) == kept.end()) kept.push_back(i);
        }
        std::sort(kept.begin(), kept.end());
    }
    return kept;
}

std::vector<int32_t> select_by_mahalanobis(const std::vector<VisibilityCandidate> &c, double threshold)
{
    const size_t n = c.size();
    std::vector<Eigen::Vector3d> colour(n);
    for (size_t i = 0; i < n; ++i) colour[i] = Eigen::Vector3d(c[i].y, c[i].cb, c[i].cr);
    std::vector<int32_t> inliers(n);
    std::iota(inliers.begin(), inliers.end(), 0);
    for (int pass = 0; pass < 10; ++pass) {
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
        if (cov.cwiseAbs().maxCoeff() < 0.001) break;
        Eigen::FullPivLU<Eigen::Matrix3d> lu(cov);
        lu.setThreshold(3 * std::numeric_limits<double>::epsilon());
        if (lu.rank() != 3) break;
        const Eigen::Matrix3d inverse = lu.inverse();
        std::vector<int32_t> next;
        for (size_t i = 0; i < n; ++i) {
            const Eigen::Vector3d d = colour[i] - mean;
            if (std::exp(-0.5 * d.dot(inverse * d)) > threshold) next.push_back(static_cast<int32_t>(i));
        }
        if (next.size() < 4 || next == inliers) break;
        inliers = std::move(next);
    }
    if (inliers.size() < 4) {
        inliers.resize(n);
        std::iota(inliers.begin(), inliers.end(), 0);
    }
    return inliers;
}

// The graph laid out for the iterations: every face's labels, costs and
// beliefs in one array each, its incoming edges in another, and every
// directed edge's message (sized to its target's labels) in one buffer, so
// that an iteration walks memory in order and swaps two buffers.
struct FlatGraph {
    std::vector<size_t> label_begin;  // per face, into labels, costs and beliefs; one more at the end
    std::vector<int32_t> labels;
    std::vector<float> costs, beliefs;
    std::vector<size_t> incoming_begin;  // per face, into incoming; one more at the end
    std::vector<int32_t> incoming;
    struct Edge {
        int32_t source, target, reverse;
        float weight;
    };
    std::vector<Edge> edges;
    std::vector<size_t> message_begin;  // per edge, into message and next
    std::vector<float> message, next;
};

FlatGraph flatten(const LabelingGraph &g)
{
    FlatGraph out;
    const size_t nf = g.faces.size(), ne = g.edges.size();
    out.label_begin.resize(nf + 1);
    out.incoming_begin.resize(nf + 1);
    size_t labels = 0, incoming = 0;
    for (size_t f = 0; f < nf; ++f) {
        out.label_begin[f] = labels;
        out.incoming_begin[f] = incoming;
        labels += g.faces[f].labels.size();
        incoming += g.faces[f].incoming.size();
    }
    out.label_begin[nf] = labels;
    out.incoming_begin[nf] = incoming;
    out.labels.reserve(labels);
    out.costs.reserve(labels);
    out.incoming.reserve(incoming);
    for (const LabelCandidates &c : g.faces) {
        out.labels.insert(out.labels.end(), c.labels.begin(), c.labels.end());
        out.costs.insert(out.costs.end(), c.costs.begin(), c.costs.end());
        out.incoming.insert(out.incoming.end(), c.incoming.begin(), c.incoming.end());
    }
    out.beliefs.assign(labels, 0.f);
    out.edges.resize(ne);
    out.message_begin.resize(ne + 1);
    size_t messages = 0;
    for (size_t e = 0; e < ne; ++e) {
        const LabelEdge &edge = g.edges[e];
        out.edges[e] = FlatGraph::Edge{edge.source, edge.target, edge.reverse, edge.weight};
        out.message_begin[e] = messages;
        messages += edge.message.size();
    }
    out.message_begin[ne] = messages;
    out.message.reserve(messages);
    for (const LabelEdge &edge : g.edges) out.message.insert(out.message.end(), edge.message.begin(), edge.message.end());
    out.next.assign(messages, 0.f);
    return out;
}

// Each face's belief (data cost plus incoming messages, added in the order of
// its incoming edges) into `beliefs`, and the position of its lowest one
// (first lowest wins) with the value.
std::pair<size_t, float> update_beliefs(FlatGraph &g, size_t f)
{
    const size_t begin = g.label_begin[f], n = g.label_begin[f + 1] - begin;
    float *b = g.beliefs.data() + begin;
    const float *costs = g.costs.data() + begin;
    for (size_t j = 0; j < n; ++j) b[j] = costs[j];
    for (size_t k = g.incoming_begin[f]; k < g.incoming_begin[f + 1]; ++k) {
        const float *m = g.message.data() + g.message_begin[static_cast<size_t>(g.incoming[k])];
        for (size_t j = 0; j < n; ++j) b[j] += m[j];
    }
    size_t best = 0;
    double best_value = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < n; ++j)
        if (b[j] < best_value) {
            best_value = b[j];
            best = j;
        }
    return {best, b[best]};
}

// One synchronous min-sum step over all messages from the current beliefs:
// each edge's next message, less its lowest value; then next and current
// trade places.
void propagate(FlatGraph &g)
{
    const long long ne = static_cast<long long>(g.edges.size());
#pragma omp parallel for schedule(static) if (ne >= kParallelMin)
    for (long long e = 0; e < ne; ++e) {
        const FlatGraph::Edge &edge = g.edges[static_cast<size_t>(e)];
        const float *reverse = g.message.data() + g.message_begin[static_cast<size_t>(edge.reverse)];
        const size_t sb = g.label_begin[static_cast<size_t>(edge.source)];
        const size_t ns = g.label_begin[static_cast<size_t>(edge.source) + 1] - sb;
        const int32_t *source = g.labels.data() + sb;
        const float *belief = g.beliefs.data() + sb;
        const size_t tb = g.label_begin[static_cast<size_t>(edge.target)];
        const size_t nt = g.label_begin[static_cast<size_t>(edge.target) + 1] - tb;
        const int32_t *target = g.labels.data() + tb;
        float *next = g.next.data() + g.message_begin[static_cast<size_t>(e)];
        float lowest = std::numeric_limits<float>::infinity();
        for (size_t i = 0; i < ns; ++i) lowest = std::min(lowest, belief[i] - reverse[i]);
        const float u = lowest + edge.weight;
        size_t i = 0;
        for (size_t L = 0; L < nt; ++L) {
            float m = u;
            if (target[L] != 0) {
                while (i < ns && source[i] < target[L]) ++i;
                if (i < ns && source[i] == target[L]) m = std::min(m, belief[i] - reverse[i]);
            }
            next[L] = m;
        }
        if (nt) {
            const float least = *std::min_element(next, next + nt);
            for (size_t L = 0; L < nt; ++L) next[L] -= least;
        }
    }
    g.message.swap(g.next);
}

// labeling_energy on the flat graph; it also leaves every face's beliefs
// from the current messages for the next propagate.
double flat_energy(FlatGraph &g, std::vector<int32_t> &labels)
{
    const size_t nf = g.label_begin.size() - 1;
    labels.resize(nf);
    const double data = ordered_parallel_sum(nf, [&](size_t f) {
        if (g.label_begin[f + 1] == g.label_begin[f]) return 0.0;
        const size_t j = update_beliefs(g, f).first;
        labels[f] = g.labels[g.label_begin[f] + j];
        return static_cast<double>(g.costs[g.label_begin[f] + j]);
    });
    const double pairs = ordered_parallel_sum(g.edges.size(), [&](size_t e) {
        const FlatGraph::Edge &edge = g.edges[e];
        const int32_t s = labels[static_cast<size_t>(edge.source)], t = labels[static_cast<size_t>(edge.target)];
        return s != t || s == 0 ? static_cast<double>(edge.weight) : 0.0;
    });
    return data + pairs;
}

}  // namespace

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

double edge_length(const TextureScene &scene, int a, int b)
{
    const TextureVertex &p = scene.vertices[static_cast<size_t>(a)], &q = scene.vertices[static_cast<size_t>(b)];
    return std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
}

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
    if (!(mean_area > 1e-18)) mean_area = 1e-18;
    double mean_length = length_sum / (3.0 * static_cast<double>(nf));
    if (!(mean_length > 1e-18)) mean_length = 1e-18;
    std::vector<float> qualities;
    for (const auto &list : candidates)
        for (const VisibilityCandidate &c : list) qualities.push_back(static_cast<float>(c.score));
    double q95 = 1;
    if (!qualities.empty()) {
        const size_t n = qualities.size(), k = std::min(n - 1, 95 * n / 100);
        std::nth_element(qualities.begin(), qualities.begin() + static_cast<std::ptrdiff_t>(k), qualities.end());
        q95 = qualities[k];
        if (!(q95 > 1e-12)) q95 = 1e-12;
    }

    // Candidates and data costs.
    for (size_t f = 0; f < nf; ++f) {
        LabelCandidates &c = faces[f];
        const std::vector<int32_t> kept = select_consistent_views(candidates[f], options.outlier_threshold);
        const double relative = area[f] / mean_area;
        if (kept.empty()) {
            c.labels.push_back(0);
            c.costs.push_back(static_cast<float>(static_cast<float>(relative + 0.5) * options.data_weight));
            continue;
        }
        std::vector<std::pair<int32_t, float>> pairs;
        for (int32_t k : kept) {
            const VisibilityCandidate &v = candidates[f][static_cast<size_t>(k)];
            float t = static_cast<float>(v.score / q95);
            if (t >= 1) t = 1;
            pairs.emplace_back(v.view + 1, static_cast<float>(relative * (1 - t) * options.data_weight));
        }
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
            if (g < 0) continue;
            double c = 1;
            if (f < scene.face_normals.size() && static_cast<size_t>(g) < scene.face_normals.size()) {
                const auto &n1 = scene.face_normals[f], &n2 = scene.face_normals[static_cast<size_t>(g)];
                c = std::clamp(n1[0] * n2[0] + n1[1] * n2[1] + n1[2] * n2[2], 0.0, 1.0);
            }
            const double factor = std::pow(c, exponent) * (1 - floor) + floor;
            const float weight = static_cast<float>((edge_length(scene, a, b) / mean_length + 0.5) * factor);
            ++pairs;
            if (c < crease) ++creases;
            coplanarity_sum += c;
            weight_sum += weight;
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
    FlatGraph g;
    {
        LabelingGraph graph;
        build_labeling_graph(scene, candidates, options, graph);
        g = flatten(graph);
    }

    // Belief propagation until the energy stops falling. Each energy leaves
    // the beliefs of the messages it was taken on, which the next step uses.
    std::vector<int32_t> labels(nf, 0);
    double previous = flat_energy(g, labels);
    propagate(g);
    double energy = flat_energy(g, labels);
    double difference = previous - energy;
    unsigned iterations = 1, increases = 0, run = 0;
    while (difference != 0) {
        if (texture_cancelled(scene)) return false;
        if (difference < 0) {
            ++increases;
            if (++run >= 4) break;
        } else {
            if (increases > 5) break;
            run = 0;
        }
        propagate(g);
        previous = energy;
        energy = flat_energy(g, labels);
        difference = previous - energy;
        if (++iterations >= 101) break;
    }
    std::fprintf(stderr, "[Tessio texture labeling] iterations=%u energy=%.9g difference=%.9g increases=%u\n",
                 iterations, energy, difference, increases);
    std::fflush(stderr);

    // Result.
    out->assign(nf, TextureViewLabel{});
    if (counts) *counts = LabelingCounts{};
    for (size_t f = 0; f < nf; ++f) {
        // The beliefs of the last energy are those of the final messages.
        const size_t begin = g.label_begin[f];
        size_t j = 0;
        double value = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < g.label_begin[f + 1] - begin; ++k)
            if (g.beliefs[begin + k] < value) {
                value = g.beliefs[begin + k];
                j = k;
            }
        const int32_t label = g.labels[begin + j];
        (*out)[f].view = label > 0 ? label - 1 : -1;
        (*out)[f].score = -value;
        if (counts) ++(label > 0 ? counts->textured : counts->untextured);
    }
    return true;
}

}  // namespace varelto::mvs
