/*
 * Gathers colour and photo evidence for the vertices of one tile's mesh and condenses it into a
 * record per face. The tile's own vertex-view rows are tried first; without them, dense points
 * near each vertex vote with weights for distance, normal agreement and support. Both routes fill
 * one VertexEvidence per scene vertex, copy colour and quality back into the scene, and end in the
 * same per-face summation. Dense data that had to be opened or loaded for this is released when
 * the collecting function returns.
 */
#include "mesh/texture_evidence/texture_evidence.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "core/store/project_key.h"
#include "vexa/densestore.h"
#include "vexa/store.h"
#include "vexa/tinstore.h"
#include "vexa/util.h"

namespace varelto::mvs {

// Weights of one view add up in one slot, so a view appears at most once per vertex. A replaced
// view loses its total and starts afresh if it returns, so beyond twelve views the result depends
// on the order of calls.
void add_evidence_view(VertexEvidence &e, int view, double weight)
{
    // The negated comparison also turns away a NaN weight.
    if (view < 0 || !(weight > 0)) return;
    for (int k = 0; k < e.count; ++k)
        if (e.slots[k].view == view) {
            e.slots[k].weight += weight;
            return;
        }
    if (e.count < VertexEvidence::kSlots) {
        e.slots[e.count++] = {view, weight, 0};
        return;
    }
    int weakest = 0;
    for (int k = 1; k < e.count; ++k)
        if (e.slots[k].weight < e.slots[weakest].weight) weakest = k;
    if (weight > e.slots[weakest].weight) e.slots[weakest] = {view, weight, 0};
}

// Averages the corner colours by quality and merges their views. Earlier face records are
// discarded, while the summary counts are added to what is already there, so the caller has to
// start from a zeroed summary.
void build_face_provenance(TextureScene &scene, const std::vector<VertexEvidence> &evidence,
                           DenseEvidenceSummary *summary)
{
    scene.face_provenance.assign(scene.faces.size(), FaceProvenance{});
    for (size_t f = 0; f < scene.faces.size(); ++f) {
        FaceProvenance &p = scene.face_provenance[f];
        const TextureFace &face = scene.faces[f];
        double sum[3] = {0, 0, 0}, Q = 0;
        std::map<int, std::pair<double, int>> views;  // view -> weight, support
        for (int v : {face.a, face.b, face.c}) {
            if (v < 0 || v >= static_cast<int>(evidence.size())) continue;
            const VertexEvidence &e = evidence[v];
            const double q = e.quality;
            if (!(q > 0)) continue;
            ++p.evidence_vertices;
            sum[0] += q * e.red, sum[1] += q * e.green, sum[2] += q * e.blue;
            Q += q;
            double m = 0;
            for (int k = 0; k < e.count; ++k) m = std::max(m, e.slots[k].weight);
            if (!(m > 0)) continue;
            // Views below a quarter of this vertex's strongest weight are dropped. The number kept
            // beside each sum is how many corners support the view.
            for (int k = 0; k < e.count; ++k)
                if (e.slots[k].weight >= 0.25 * m) {
                    auto &entry = views[e.slots[k].view];
                    entry.first += q * e.slots[k].weight;
                    ++entry.second;
                }
        }
        if (Q > 0) {
            p.red = sum[0] / Q, p.green = sum[1] / Q, p.blue = sum[2] / Q;
            // Two corners of full quality are enough for strength 1; a single one gives 0.5.
            p.strength = std::min(Q / 2, 1.0);
            if (summary) ++summary->coloured_faces;
        }
        // With corner qualities 1, 1 and 0.5, Q is 2.5, and a view of weight 1 at the first two
        // corners gets 2 / 2.5 = 0.8 with support 2. Holding the divisor at 1 or more keeps one
        // poor corner from being scaled up to full weight.
        const double t = Q > 1 ? Q : 1;
        bool strong = false;
        for (const auto &[view, entry] : views) {
            // Slot weights from the mesh rows are not normalised beforehand, so the cap is what
            // holds them to 1. The map hands the views over in ascending order.
            p.views.push_back(ProvenanceView{view, std::min(entry.first / t, 1.0), entry.second});
            strong = strong || entry.second > 1;
        }
        if (summary && !p.views.empty()) ++summary->view_faces;
        if (summary && strong) ++summary->strong_faces;
    }
}

// Needs the scene's vertices and vertex_map to be filled. Once the tile has rows the answer is
// true, even if none of them lands on a scene vertex.
bool collect_mesh_provenance(TextureScene &scene, DenseEvidenceSummary *summary)
{
    DenseEvidenceSummary local;
    DenseEvidenceSummary &sum = summary ? *summary : local;
    if (!scene.owner || scene.tile < 0 || scene.tile >= scene.owner->ntile) return false;
    const tile_t &t = scene.owner->tile[scene.tile];
    if (!t.vertex_view || t.nvertex_view < 1) return false;
    std::vector<VertexEvidence> evidence(scene.vertices.size());
    for (size_t v = 0; v < scene.vertices.size(); ++v) {
        TextureVertex &tv = scene.vertices[v];
        // TIN ids count from 1, hence the minus one below. A vertex without a valid id keeps
        // quality 0 and adds nothing to its faces.
        if (tv.tin_id < 1 || tv.tin_id > t.nvertex || !t.vertex) continue;
        const vertex_t &src = t.vertex[tv.tin_id - 1];
        VertexEvidence &e = evidence[v];
        e.red = src.red, e.green = src.green, e.blue = src.blue;
        // Alpha serves as the quality: 255 becomes 1 and 51 becomes 0.2.
        e.quality = src.alpha / 255.0;
        tv.red = e.red, tv.green = e.green, tv.blue = e.blue, tv.quality = e.quality;
        if (e.quality > 0) ++sum.evidence_vertices;
    }
    for (int32_t k = 0; k < t.nvertex_view; ++k) {
        const vexa_vertex_view_t &row = t.vertex_view[k];
        // Rows name TIN vertices; vertex_map turns them into scene indices, with a negative entry
        // for those that have none.
        if (row.vertex_id <= 0 || row.vertex_id >= static_cast<int32_t>(scene.vertex_map.size())) continue;
        const int v = scene.vertex_map[row.vertex_id];
        if (v < 0) continue;
        add_evidence_view(evidence[v], row.image_index, row.weight > 0 ? row.weight : 0.0);
    }
    sum.provenance_rows = t.nvertex_view;
    build_face_provenance(scene, evidence, &sum);
    std::fprintf(stderr,
                 "[Tessio texture mesh provenance] tile=%d rows=%d vertices=%d/%zu faces=%d/%zu strong_faces=%d\n",
                 scene.tile + 1, t.nvertex_view, sum.evidence_vertices, scene.vertices.size(), sum.view_faces,
                 scene.faces.size(), sum.strong_faces);
    return true;
}

double dense_evidence_radius(double res, const std::array<double, 3> &extent)
{
    const double cell = res > 0 ? res : std::max({extent[0], extent[1], extent[2]}) / 256;
    // The lower bound keeps the radius above zero, since it is a divisor in cell_of and in the
    // distance falloff. Without a resolution, a largest extent of 10 gives 6 * 10 / 256, about
    // 0.234.
    return std::max(6 * cell, 1e-8);
}

namespace {

struct Cell {
    int x, y, z;
    bool operator==(const Cell &o) const { return x == o.x && y == o.y && z == o.z; }
};
struct CellHash {
    // Different cells may share a hash; the equality operator tells them apart.
    size_t operator()(const Cell &c) const
    {
        const uint64_t h = (static_cast<uint64_t>(static_cast<int64_t>(c.x)) * 73856093ull) ^
                           (static_cast<uint64_t>(static_cast<int64_t>(c.y)) * 19349663ull) ^
                           (static_cast<uint64_t>(static_cast<int64_t>(c.z)) * 83492791ull);
        return static_cast<size_t>(h);
    }
};

int cell_of(double d, double r)
{
    // Floor, not truncation, keeps cells equally wide across zero: with r = 6, d = -3 falls in
    // cell -1 and d = 3 in cell 0.
    const double c = std::floor(d / r);
    if (!(c >= static_cast<double>(INT_MIN) && c <= static_cast<double>(INT_MAX))) return INT_MIN;
    return static_cast<int>(c);
}

// What this call opened or loaded of the dense store, undone on leaving.
struct DenseStoreUse {
    vexa_t *ctx;
    int tile;
    bool opened = false, loaded = false;
    vexa_dpoint_view_t *rows = nullptr;
    ~DenseStoreUse()
    {
        // Released in reverse order of acquisition: view rows, then the tile's points, then the
        // store itself.
        if (rows) safe_free(rows);
        if (loaded) vexa_free_dpt(ctx, tile);
        if (opened) vexa_end_import_dpt(ctx);
    }
};

}  // namespace

bool collect_dense_evidence(TextureScene &scene, DenseEvidenceSummary *summary)
{
    DenseEvidenceSummary local;
    DenseEvidenceSummary &sum = summary ? *summary : local;
    sum = DenseEvidenceSummary{};
    vexa_t *ctx = scene.owner;
    if (!ctx || scene.tile < 0 || scene.tile >= ctx->ntile || scene.vertices.empty() || scene.faces.empty())
        return false;
    if (collect_mesh_provenance(scene, &sum)) return true;
    sum = DenseEvidenceSummary{};

    DenseStoreUse use{ctx, scene.tile};
    // The store is opened only if it is not open already, and only that case sets the flag, so a
    // store the caller had open stays open. The points below are treated likewise.
    if (!folder_layout(ctx) && !ctx->dat_db[VEXA_DAT_DENSE]) {
        if (vexa_begin_import_dpt(ctx) != 1) return false;
        use.opened = true;
    }
    tile_t &t = ctx->tile[scene.tile];
    if (t.ndpt <= 0 || !t.dpt) {
        if (vexa_import_dpt(ctx, scene.tile) != 1) {
            use.loaded = true;  // whatever a failed read left
            return false;
        }
        use.loaded = true;
    }
    if (t.ndpt <= 0 || !t.dpt) return false;
    int32_t nrows = 0;
    if (vexa_import_dpt_views(ctx, scene.tile, &use.rows, &nrows) != 1) return false;
    sum.points = t.ndpt;
    sum.view_rows = nrows;
    // Sorting by point id puts the rows of one point side by side, which the run table below
    // relies on.
    std::sort(use.rows, use.rows + nrows, [](const vexa_dpoint_view_t &a, const vexa_dpoint_view_t &b) {
        return a.point_id != b.point_id ? a.point_id < b.point_id : a.image_index < b.image_index;
    });

    // Point index by id, and each point's run of rows.
    const int n = t.ndpt;
    // Ids that run 1 to n need no hash map, as the index is then id - 1. Otherwise the map keeps
    // the first point of a repeated id.
    bool sequential = true;
    for (int i = 0; i < n && sequential; ++i) sequential = t.dpt[i].id == i + 1;
    std::unordered_map<int32_t, int> index_of;
    if (!sequential)
        for (int i = 0; i < n; ++i) index_of.emplace(t.dpt[i].id, i);
    const auto point_index = [&](int32_t id) -> int {
        if (sequential) return id >= 1 && id <= n ? id - 1 : -1;
        const auto f = index_of.find(id);
        return f == index_of.end() ? -1 : f->second;
    };
    // First row and row count for each point; points without rows keep a count of 0 and still
    // contribute colour.
    std::vector<std::pair<int, int>> runs(static_cast<size_t>(n), {0, 0});
    for (int32_t k = 0; k < nrows;) {
        int32_t end = k;
        while (end < nrows && use.rows[end].point_id == use.rows[k].point_id) ++end;
        const int p = point_index(use.rows[k].point_id);
        if (p >= 0) runs[p] = {k, end - k};
        k = end;
    }

    const double r = dense_evidence_radius(ctx->res, scene.extent);
    const double r2 = r * r;
    const auto &o = scene.origin;
    // Cells are as wide as the search radius, so the 27 cells around a vertex hold the points
    // within reach. With r = 6, a vertex at 13 sits in cell 2 and reaches from 7 to 19, which is
    // cells 1 to 3.
    std::unordered_map<Cell, std::vector<int>, CellHash> grid;
    for (int i = 0; i < n; ++i) {
        const dpoint_t &p = t.dpt[i];
        grid[Cell{cell_of(p.x - o[0], r), cell_of(p.y - o[1], r), cell_of(p.z - o[2], r)}].push_back(i);
    }

    std::vector<VertexEvidence> evidence(scene.vertices.size());
    for (size_t v = 0; v < scene.vertices.size(); ++v) {
        TextureVertex &tv = scene.vertices[v];
        double nv[3] = {0, 0, 0};
        if (t.vertex && tv.tin_id >= 1 && tv.tin_id <= t.nvertex) {
            const vertex_t &src = t.vertex[tv.tin_id - 1];
            nv[0] = src.nx, nv[1] = src.ny, nv[2] = src.nz;
        }
        const double lv = std::sqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]);
        const Cell c{cell_of(tv.x - o[0], r), cell_of(tv.y - o[1], r), cell_of(tv.z - o[2], r)};
        double colour[3] = {0, 0, 0}, weights = 0;
        int points = 0;
        VertexEvidence &e = evidence[v];
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const auto found = grid.find(Cell{c.x + dx, c.y + dy, c.z + dz});
                    if (found == grid.end()) continue;
                    for (int i : found->second) {
                        const dpoint_t &p = t.dpt[i];
                        const double d2 = (p.x - tv.x) * (p.x - tv.x) + (p.y - tv.y) * (p.y - tv.y) +
                                          (p.z - tv.z) * (p.z - tv.z);
                        if (d2 > r2) continue;
                        double a = 1;
                        const double lp = std::sqrt(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz);
                        // The absolute cosine ignores which way a normal points. Beyond about 75
                        // degrees the point is skipped; at 60 degrees the factor is 0.5 squared,
                        // 0.25. If either normal is missing the factor stays 1.
                        if (lv > 1e-12 && lp > 1e-12) {
                            a = std::fabs(nv[0] * p.nx + nv[1] * p.ny + nv[2] * p.nz) / (lv * lp);
                            if (a < 0.25) continue;
                            a = a * a;
                        }
                        // Falls from 1 at the vertex to about 0.61 at half the radius and 0.14 at
                        // its edge.
                        const double g = std::exp(-2 * d2 / r2);
                        const double w = std::max(p.support, 1) * g * a;
                        if (!(w > 0)) continue;
                        colour[0] += w * p.red, colour[1] += w * p.green, colour[2] += w * p.blue;
                        weights += w;
                        ++points;
                        const auto [first, count] = runs[i];
                        // Support raises a point's say in the colour but not in the view weights.
                        // The floor of 0.05 lets rows with zero weight still name their photo.
                        for (int k = first; k < first + count; ++k)
                            add_evidence_view(e, use.rows[k].image_index,
                                              g * a * std::max(static_cast<double>(use.rows[k].weight), 0.05));
                    }
                }
        if (!(weights > 0)) continue;
        e.red = colour[0] / weights, e.green = colour[1] / weights, e.blue = colour[2] / weights;
        // Quality counts contributing points, not their weights: two give 0.5, four or more give
        // 1.
        e.quality = std::min(points / 4.0, 1.0);
        tv.red = e.red, tv.green = e.green, tv.blue = e.blue, tv.quality = e.quality;
        // Scales the strongest view to 1, so that vertices in dense and sparse areas count alike
        // in the face sums. Weights 8, 4 and 1 become 1, 0.5 and 0.125, and the last then falls
        // under the quarter limit there.
        double m = 0;
        for (int k = 0; k < e.count; ++k) m = std::max(m, e.slots[k].weight);
        if (m > 0)
            for (int k = 0; k < e.count; ++k) e.slots[k].weight /= m;
        ++sum.evidence_vertices;
    }
    build_face_provenance(scene, evidence, &sum);
    std::fprintf(stderr,
                 "[Tessio texture dense evidence] tile=%d points=%d view_rows=%d vertices=%d/%zu faces=%d/%zu "
                 "view_faces=%d radius=%.6g\n",
                 scene.tile + 1, sum.points, sum.view_rows, sum.evidence_vertices, scene.vertices.size(),
                 sum.coloured_faces, scene.faces.size(), sum.view_faces, r);
    return true;
}

}  // namespace varelto::mvs
