// The pose graph: photo poses as vertices, relative-pose measurements and
// robust prior links as edges, optimised by rounds of sparse Levenberg steps.
//
// Every round linearises all edges at the current poses (numerical Jacobians
// by central differences over the 7 tangent components of a right-multiplied
// increment S * exp(h e_k)) and lets the solver choose increments, which it
// judges with the true cost of the graph. The solver's cost callback has no
// user pointer, so the optimisation in progress is published process-wide
// under a lock that admits one optimisation at a time.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "similarity.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

constexpr int kDim = 7;
constexpr double kStepEdge = 1e-9;
constexpr double kStepPrior = 1e-6;
constexpr double kHuberGate = 6.25;  // 2.5^2

using varelto::geometry::posegraph_edge_residual;
using varelto::geometry::prior_weighting;

struct WorkEdge {
    int i;
    int j;
    sim3_t Z;
    const posegraph_edge_t *edge;
};

// One optimisation's working state: vertices in ascending id order, their
// similarities and parameter blocks (-1 = held), and the edges by index.
struct Optimisation {
    std::vector<posegraph_vertex_t *> vertices;
    std::vector<sim3_t> poses;
    std::vector<int> block;
    std::vector<WorkEdge> edges;
    mutable std::vector<sim3_t> trial;  // poses with a candidate increment
};

std::mutex g_optimisation_lock;
const Optimisation *g_active = nullptr;  // read by the cost callback

void apply_increment(const sim3_t &S, const double *inc, sim3_t &out)
{
    sim3_t D;
    sim3_update(&D, inc);
    sim3_multiply(&S, &D, &out);
}

double edge_cost(const WorkEdge &e, const sim3_t &Si, const sim3_t &Sj)
{
    double r[kDim];
    const bool prior = e.edge->prior != 0;
    posegraph_edge_residual(Si, Sj, e.Z, prior, r);
    double w[kDim];
    std::memcpy(w, e.edge->weights, sizeof(w));
    if (prior) return prior_weighting(r, w);
    double c = 0.0;
    for (int k = 0; k < kDim; ++k) c += w[k] * r[k] * r[k];
    return c;
}

double graph_cost(const double *x)
{
    const Optimisation &op = *g_active;
    const size_t n = op.poses.size();
    for (size_t v = 0; v < n; ++v) {
        if (op.block[v] >= 0)
            apply_increment(op.poses[v], x + size_t(op.block[v]) * kDim, op.trial[v]);
        else
            op.trial[v] = op.poses[v];
    }
    double total = 0.0;
    for (const WorkEdge &e : op.edges) total += edge_cost(e, op.trial[e.i], op.trial[e.j]);
    return total;
}

// Si^-1 Sj from the difference of the two translations, so that poses in
// map coordinates (millions of metres) lose no digits to cancellation.
sim3_t relative_pose(const sim3_t &Si, const sim3_t &Sj)
{
    sim3_t rel;
    rel.scale = Sj.scale / Si.scale;
    const double d[3] = {Sj.t[0] - Si.t[0], Sj.t[1] - Si.t[1], Sj.t[2] - Si.t[2]};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            rel.R[3 * r + c] = Si.R[r] * Sj.R[c] + Si.R[3 + r] * Sj.R[3 + c] + Si.R[6 + r] * Sj.R[6 + c];
        rel.t[r] = (Si.R[r] * d[0] + Si.R[3 + r] * d[1] + Si.R[6 + r] * d[2]) / Si.scale;
    }
    return rel;
}

// log(Z^-1 rel); for a prior edge the translation part is replaced.
void residual_of_relative(const sim3_t &Z_inv, const sim3_t &rel, const double *prior_dt, double *r)
{
    sim3_t E;
    sim3_multiply(&Z_inv, &rel, &E);
    sim3_log(&E, r);
    if (prior_dt)
        for (int k = 0; k < 3; ++k) r[3 + k] = prior_dt[k];
}

// The Jacobian of the edge residual with respect to the increment of vertex
// `which` (0 = first, 1 = second), by central differences over the perturbed
// vertex S exp(+-h e_k). The perturbation is applied to the relative pose
// ((Si D)^-1 Sj = D^-1 Si^-1 Sj, Si^-1 (Sj D) = Si^-1 Sj D), because a step
// of 1e-9 added to an absolute map coordinate would round away.
void numeric_jacobian(const WorkEdge &e, const sim3_t &Si, const sim3_t &Sj, int which, double *J)
{
    const bool prior = e.edge->prior != 0;
    const double h = prior ? kStepPrior : kStepEdge;
    const sim3_t rel = relative_pose(Si, Sj);
    sim3_t Z_inv;
    sim3_reverse(&e.Z, &Z_inv);
    const double diff[3] = {Si.t[0] - Sj.t[0], Si.t[1] - Sj.t[1], Si.t[2] - Sj.t[2]};
    const sim3_t &moved = which == 0 ? Si : Sj;
    const double sign = which == 0 ? 1.0 : -1.0;
    for (int k = 0; k < kDim; ++k) {
        double out[2][kDim];
        for (int side = 0; side < 2; ++side) {
            double inc[kDim] = {0, 0, 0, 0, 0, 0, 0};
            inc[k] = side == 0 ? h : -h;
            sim3_t D, Dinv, rel2;
            sim3_update(&D, inc);
            if (which == 0) {
                sim3_reverse(&D, &Dinv);
                sim3_multiply(&Dinv, &rel, &rel2);
            } else {
                sim3_multiply(&rel, &D, &rel2);
            }
            double dt[3];
            for (int a = 0; a < 3; ++a) {
                const double shift =
                    moved.R[3 * a] * D.t[0] + moved.R[3 * a + 1] * D.t[1] + moved.R[3 * a + 2] * D.t[2];
                dt[a] = diff[a] + sign * moved.scale * shift;
            }
            residual_of_relative(Z_inv, rel2, prior ? dt : nullptr, out[side]);
        }
        for (int r = 0; r < kDim; ++r) J[r * kDim + k] = (out[0][r] - out[1][r]) / (2.0 * h);
    }
}

posegraph_vertex_t *find_vertex(posegraph_t *graph, uint64_t id)
{
    void *value = nullptr;
    if (treemap_get(graph->vertices, &id, &value) != VEXA_CONT_OK) return nullptr;
    return static_cast<posegraph_vertex_t *>(value);
}

int append_edge(posegraph_t *graph, uint64_t id1, uint64_t id2, const double *weights, const exori_t *measurement,
                int prior)
{
    if (!graph || !weights || !measurement) return VEXA_CONT_NOT_FOUND;
    posegraph_vertex_t *a = find_vertex(graph, id1);
    posegraph_vertex_t *b = find_vertex(graph, id2);
    if (!a || !b || a == b) return VEXA_CONT_NOT_FOUND;
    auto *edge = static_cast<posegraph_edge_t *>(std::calloc(1, sizeof(posegraph_edge_t)));
    if (!edge) return VEXA_CONT_NOMEM;
    edge->first = a;
    edge->second = b;
    edge->measurement = *measurement;
    std::memcpy(edge->weights, weights, sizeof(edge->weights));
    edge->prior = prior;
    const int rc = ptrarray_add(graph->edges, edge);
    if (rc != VEXA_CONT_OK) std::free(edge);
    return rc;
}

int optimise(posegraph_t *graph, int rounds)
{
    Optimisation op;
    std::unordered_map<const posegraph_vertex_t *, int> index;
    treemap_iter_t it;
    treemap_entry_t entry;
    treemap_iter_init(&it, graph->vertices);
    int free_blocks = 0;
    while (treemap_iter_next(&it, &entry) == VEXA_CONT_OK) {
        auto *v = static_cast<posegraph_vertex_t *>(entry.value);
        index.emplace(v, int(op.vertices.size()));
        op.vertices.push_back(v);
        sim3_t S;
        sim3_from_ext(&v->ext, &S);
        op.poses.push_back(S);
        op.block.push_back(v->fixed ? -1 : free_blocks++);
    }
    op.trial = op.poses;
    for (uint64_t k = 0; k < graph->edges->count; ++k) {
        auto *e = static_cast<const posegraph_edge_t *>(graph->edges->items[k]);
        const auto a = index.find(e->first), b = index.find(e->second);
        if (a == index.end() || b == index.end()) continue;  // both must be vertices of this graph
        WorkEdge w{a->second, b->second, {}, e};
        sim3_from_ext(&e->measurement, &w.Z);
        op.edges.push_back(w);
    }

    sparse_lsq_t lsq;
    if (!sparse_lsq_init(&lsq, kDim, free_blocks)) return 0;
    g_active = &op;
    std::vector<double> Ji(kDim * kDim), Jj(kDim * kDim);
    for (int round = 0; round < rounds && free_blocks > 0; ++round) {
        sparse_lsq_reset(&lsq);
        for (const WorkEdge &e : op.edges) {
            const int bi = op.block[e.i], bj = op.block[e.j];
            if (bi < 0 && bj < 0) continue;  // nothing of it can move
            const sim3_t &Si = op.poses[e.i], &Sj = op.poses[e.j];
            double r[kDim], w[kDim];
            posegraph_edge_residual(Si, Sj, e.Z, e.edge->prior != 0, r);
            std::memcpy(w, e.edge->weights, sizeof(w));
            if (e.edge->prior) prior_weighting(r, w);
            if (bi >= 0) numeric_jacobian(e, Si, Sj, 0, Ji.data());
            if (bj >= 0) numeric_jacobian(e, Si, Sj, 1, Jj.data());
            // A residual or Jacobian that is not finite is refused by the
            // solver; the cost then tells the step to fail.
            sparse_lsq_add(&lsq, bi, bj, Ji.data(), Jj.data(), r, w);
        }
        if (!sparse_lsq_levenberg_optimize(&lsq, 1e-12, 10, graph_cost)) break;
        for (size_t v = 0; v < op.poses.size(); ++v)
            if (op.block[v] >= 0) apply_increment(op.poses[v], lsq.x + size_t(op.block[v]) * kDim, op.poses[v]);
    }
    g_active = nullptr;
    sparse_lsq_free(&lsq);

    // Held vertices are written back untouched (no angle round trip).
    for (size_t v = 0; v < op.vertices.size(); ++v)
        if (op.block[v] >= 0) ext_from_sim3(&op.poses[v], &op.vertices[v]->ext);
    return 1;
}

}  // namespace

namespace varelto::geometry {

double prior_weighting(const double *residual, double *weights)
{
    static constexpr int kGroups[3][2] = {{0, 3}, {3, 5}, {5, 6}};  // [begin, end)
    double cost = 0.0;
    for (const auto &g : kGroups) {
        double s = 0.0;
        for (int k = g[0]; k < g[1]; ++k) s += weights[k] * residual[k] * residual[k];
        if (s > kHuberGate) {
            const double root = std::sqrt(s);
            cost += 5.0 * root - kHuberGate;
            for (int k = g[0]; k < g[1]; ++k) weights[k] *= 2.5 / root;
        } else {
            cost += s;
        }
    }
    return cost + weights[6] * residual[6] * residual[6];
}

void posegraph_edge_residual(const sim3_t &Si, const sim3_t &Sj, const sim3_t &Z, bool prior, double *r)
{
    sim3_t Z_inv;
    sim3_reverse(&Z, &Z_inv);
    const double dt[3] = {Si.t[0] - Sj.t[0], Si.t[1] - Sj.t[1], Si.t[2] - Sj.t[2]};
    residual_of_relative(Z_inv, relative_pose(Si, Sj), prior ? dt : nullptr, r);
}

}  // namespace varelto::geometry

extern "C" {

int posegraph_new(posegraph_t **out)
{
    if (!out) return VEXA_CONT_NOMEM;
    *out = nullptr;
    auto *graph = static_cast<posegraph_t *>(std::calloc(1, sizeof(posegraph_t)));
    if (!graph) return VEXA_CONT_NOMEM;
    int rc = treemap_new(treemap_compare_u64, &graph->vertices);
    if (rc == VEXA_CONT_OK) rc = ptrarray_new(&graph->edges);
    if (rc != VEXA_CONT_OK) {
        if (graph->vertices) treemap_free(graph->vertices);
        std::free(graph);
        return rc;
    }
    *out = graph;
    return VEXA_CONT_OK;
}

void posegraph_destroy(posegraph_t *graph)
{
    if (!graph) return;
    if (graph->vertices) {
        if (graph->vertices->count > 0) treemap_foreach_value(graph->vertices, std::free);
        treemap_free(graph->vertices);
    }
    if (graph->edges) ptrarray_free_cb(graph->edges, std::free);
    std::free(graph);
}

int posegraph_add_vertex(posegraph_t *graph, uint64_t id, int fixed, const exori_t *ext)
{
    if (!graph || !ext) return VEXA_CONT_NOMEM;
    // The map would keep the old record as key and leak it; an id given
    // again updates its vertex instead, so that edges stay valid.
    if (posegraph_vertex_t *existing = find_vertex(graph, id)) {
        existing->ext = *ext;
        existing->fixed = fixed;
        return VEXA_CONT_OK;
    }
    auto *v = static_cast<posegraph_vertex_t *>(std::malloc(sizeof(posegraph_vertex_t)));
    if (!v) return VEXA_CONT_NOMEM;
    v->id = id;
    v->ext = *ext;
    v->fixed = fixed;
    const int rc = treemap_add(graph->vertices, v, v);
    if (rc != VEXA_CONT_OK) std::free(v);
    return rc;
}

int posegraph_add_edges(posegraph_t *graph, uint64_t id1, uint64_t id2, const exori_t *measurement)
{
    static constexpr double kDefaultWeights[kDim] = {1000.0, 1000.0, 1000.0, 100.0, 100.0, 100.0, 0.0};
    return append_edge(graph, id1, id2, kDefaultWeights, measurement, 0);
}

int posegraph_add_weighted_edges(posegraph_t *graph, uint64_t id1, uint64_t id2, const double *weights,
                                 const exori_t *measurement)
{
    return append_edge(graph, id1, id2, weights, measurement, 0);
}

void posegraph_add_prior_edge(posegraph_t *graph, uint64_t id1, uint64_t id2, const double *weights,
                              const exori_t *measurement)
{
    append_edge(graph, id1, id2, weights, measurement, 1);
}

int posegraph_get_vertex(posegraph_t *graph, uint64_t id, exori_t *out)
{
    if (!graph || !out) return 0;
    const posegraph_vertex_t *v = find_vertex(graph, id);
    if (!v) return 0;
    *out = v->ext;
    return 1;
}

int posegraph_get_vertexs(posegraph_t *graph, uint64_t *ids, exori_t *exts)
{
    if (!graph) return 0;
    if (!ids && !exts) return int(graph->vertices->count);
    treemap_iter_t it;
    treemap_entry_t entry;
    treemap_iter_init(&it, graph->vertices);
    int n = 0;
    while (treemap_iter_next(&it, &entry) == VEXA_CONT_OK) {
        const auto *v = static_cast<const posegraph_vertex_t *>(entry.value);
        if (ids) ids[n] = v->id;
        if (exts) exts[n] = v->ext;
        ++n;
    }
    return n;
}

int posegraph_optimize(posegraph_t *graph, int rounds)
{
    if (!graph || !graph->vertices || !graph->edges) return 0;
    // The cost callback reads g_active: one optimisation at a time.
    std::lock_guard<std::mutex> lock(g_optimisation_lock);
    try {
        return optimise(graph, rounds);
    } catch (const std::bad_alloc &) {
        g_active = nullptr;
        return 0;
    }
}

int vexa_test_robust_posegraph_priors(void)
{
    using varelto::geometry::posegraph_edge_residual;
    int ok = 1;

    // Huber weighting per group: only the height group (s = 100) is cut.
    const double r[kDim] = {0, 0, 0, 1, 0, 100, 0};
    double w[kDim] = {1, 1, 1, 1, 1, 0.01, 0};
    const double cost = prior_weighting(r, w);
    if (!(std::fabs(cost - 44.75) <= 1e-10)) ok = 0;
    if (w[3] != 1.0) ok = 0;
    if (!(std::fabs(w[5] - 0.0025) <= 1e-12)) ok = 0;

    // The prior translation residual is the position difference in object
    // coordinates, whatever the rotation of the first pose.
    const exori_t ea{0, 0, 100, 0, 0, M_PI / 2, 0}, eb{0, 0, 0, 0, 0, 0, 0};
    sim3_t A, B, C;
    sim3_from_ext(&ea, &A);
    sim3_from_ext(&eb, &B);
    sim3_from_ext(&eb, &C);
    double res[kDim];
    posegraph_edge_residual(A, B, C, true, res);
    const double expected[3] = {0, 0, 100};
    for (int k = 0; k < 3; ++k)
        if (!(std::fabs(res[3 + k] - expected[k]) <= 1e-9)) ok = 0;
    return ok;
}

}  // extern "C"
