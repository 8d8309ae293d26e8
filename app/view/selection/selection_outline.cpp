// Outline selection: projection of candidates with the stored transform,
// the point-in-polygon test for points and the clipping of triangles against
// the outline; deletion of what was selected.
#include "view/selection/selection_outline.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <wx/progdlg.h>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/Matrixd>
#include <osg/PagedLOD>

#include "shell/point_in_polygon.h"
#include "vexamath.h"
#include "view/selection/scene_selection.h"

namespace {

osg::Matrixd MatrixOf(const double m[16]) { return osg::Matrixd(m); }

// The layer's own transform and those above it (identity when detached).
osg::Matrixd ToWorld(osg::Group *layer)
{
    const osg::MatrixList list = layer->getWorldMatrices();
    return list.empty() ? osg::Matrixd() : list[0];
}

// Whether a window point belongs to the selection: inside the outline by
// the point-in-polygon test (exactly 1), outside when inverted.
struct InsideTest {
    PolygonTest polygon;
    bool inverted;
    explicit InsideTest(const SelectionOutline &o) : polygon(o.count, o.polygon.get()), inverted(o.inverted) {}
    bool operator()(const osg::Vec3d &window) const
    {
        return (polygon.Classify(window.x(), window.y()) == 1) != inverted;
    }
};

const osg::Vec3dArray *VerticesOf(const osg::Drawable *d)
{
    const osg::Geometry *g = d ? d->asGeometry() : nullptr;
    return g ? dynamic_cast<const osg::Vec3dArray *>(g->getVertexArray()) : nullptr;
}

// Calls f(tile, drawable) with drawable 0 of every loaded level of every
// tile of the layer, coarse to fine; tiles are numbered from 1.
template <class F>
void ForEachLevelDrawable(osg::Group *layer, F f)
{
    for (unsigned i = 0; i < layer->getNumChildren(); ++i) {
        osg::Group *tile = layer->getChild(i)->asGroup();
        if (!tile) continue;
        for (unsigned c = 0; c < tile->getNumChildren(); ++c) {
            const osg::Geode *geode = tile->getChild(c)->asGeode();
            if (!geode || geode->getNumDrawables() == 0) continue;
            f(static_cast<int>(i) + 1, geode->getDrawable(0));
        }
    }
}

// The tie points (kind 4) whose window position passes the test.
void ScanTiePoints(const SelectionOutline &o, SceneSelection &s, vexa_t *ctx, const osg::Matrixd &m)
{
    if (!ctx || !ctx->wpt) return;
    const InsideTest inside(o);
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &p = ctx->wpt[i];
        if (!p.coord) continue;
        if (inside(osg::Vec3d(p.x, p.y, p.z) * m)) s.points.push_back({p.id, p.x, p.y, p.z});
    }
}

// Every loaded level of every dense tile (kind 5): a point loaded in two
// levels is taken twice.
void ScanDense(const SelectionOutline &o, SceneSelection &s, osg::Group *layer, const osg::Matrixd &m)
{
    if (!layer) return;
    const InsideTest inside(o);
    const osg::Matrixd toWorld = ToWorld(layer);
    ForEachLevelDrawable(layer, [&](int tile, const osg::Drawable *d) {
        const osg::Vec3dArray *v = VerticesOf(d);
        if (!v) return;
        for (const osg::Vec3d &local : *v) {
            const osg::Vec3d world = local * toWorld;
            if (inside(world * m)) s.points.push_back({tile, world.x(), world.y(), world.z()});
        }
    });
}

// Calls f(a, b, c) with the vertex numbers of each triangle of the drawable:
// from its triangle sets, or consecutive vertex triples when it has none.
template <class F>
void ForEachTriangle(const osg::Geometry &g, size_t vertexCount, F f)
{
    bool sets = false;
    for (unsigned s = 0; s < g.getNumPrimitiveSets(); ++s) {
        const osg::PrimitiveSet *set = g.getPrimitiveSet(s);
        if (set->getMode() != GL_TRIANGLES) continue;
        sets = true;
        for (unsigned i = 0; i + 2 < set->getNumIndices(); i += 3) {
            const unsigned a = set->index(i), b = set->index(i + 1), c = set->index(i + 2);
            if (a < vertexCount && b < vertexCount && c < vertexCount) f(a, b, c);
        }
    }
    if (!sets)
        for (size_t i = 0; i + 2 < vertexCount; i += 3) f(i, i + 1, i + 2);
}

// Clips one drawable's triangles against the outline and appends an outline
// entry per result contour of each triangle.
void ClipDrawable(const SelectionOutline &o, SceneSelection &s, const osg::Geometry &g, int tile,
                  const osg::Matrixd &toWorld, const osg::Matrixd &m)
{
    const osg::Vec3dArray *v = dynamic_cast<const osg::Vec3dArray *>(g.getVertexArray());
    if (!v) return;
    clip_contour_t outlineContour{o.count, o.polygon.get(), 0};
    const clip_polygon_t outlinePolygon{1, &outlineContour};
    const int operation = o.inverted ? CLIP_DIFFERENCE : CLIP_INTERSECTION;
    // A triangle whose window box misses the outline's box shares nothing
    // with it: its intersection is empty without clipping.
    double lo[2] = {o.polygon[0], o.polygon[1]}, hi[2] = {lo[0], lo[1]};
    for (int k = 1; k < o.count; ++k)
        for (int d = 0; d < 2; ++d) {
            lo[d] = std::min(lo[d], o.polygon[2 * k + d]);
            hi[d] = std::max(hi[d], o.polygon[2 * k + d]);
        }
    ForEachTriangle(g, v->size(), [&](size_t ia, size_t ib, size_t ic) {
        const osg::Vec3d world[3] = {(*v)[ia] * toWorld, (*v)[ib] * toWorld, (*v)[ic] * toWorld};
        double corners[6];
        for (int k = 0; k < 3; ++k) {
            const osg::Vec3d w = world[k] * m;
            corners[2 * k] = w.x();
            corners[2 * k + 1] = w.y();
        }
        if (!o.inverted) {
            bool apart = false;
            for (int d = 0; d < 2 && !apart; ++d)
                apart = std::max({corners[d], corners[2 + d], corners[4 + d]}) < lo[d] ||
                        std::min({corners[d], corners[2 + d], corners[4 + d]}) > hi[d];
            if (apart) return;
        }
        clip_contour_t triangleContour{3, corners, 0};
        const clip_polygon_t triangle{1, &triangleContour};
        clip_polygon_t result{0, nullptr};
        gpc_polygon_clip(operation, &triangle, &outlinePolygon, &result);
        for (int r = 0; r < result.ncontour; ++r) {
            TileOutline entry;
            entry.tile = tile;
            const clip_contour_t &contour = result.contours[r];
            for (int p = 0; p < contour.npoint; ++p) {
                // Placed on the first triangle edge it lies on; outline
                // corners inside the triangle lie on none and are left out.
                for (int e = 0; e < 3; ++e) {
                    const int ea = e, eb = (e + 1) % 3;
                    double w[2];
                    if (!SegmentWeights(contour.points + 2 * p, corners + 2 * ea, corners + 2 * eb, w)) continue;
                    const osg::Vec3d at = world[ea] * w[0] + world[eb] * w[1];
                    entry.outline.push_back({0, at.x(), at.y(), at.z()});
                    break;
                }
            }
            s.tileOutlines.push_back(std::move(entry));
        }
        gpc_free_polygon(&result);
    });
}

// TIN (kind 12): drawable 0 of every loaded level, coarse to fine.
void ScanTin(const SelectionOutline &o, SceneSelection &s, osg::Group *layer, const osg::Matrixd &m)
{
    if (!layer) return;
    const osg::Matrixd toWorld = ToWorld(layer);
    ForEachLevelDrawable(layer, [&](int tile, const osg::Drawable *d) {
        const osg::Geometry *g = d->asGeometry();
        if (g) ClipDrawable(o, s, *g, tile, toWorld, m);
    });
}

// Textured model (kind 13): every drawable; a tile's levels from the finest
// loaded down, stopping after the first level at whose end the selection
// holds any outline (the whole list, so once any tile produced one every
// later tile gives only its finest level).
void ScanTextured(const SelectionOutline &o, SceneSelection &s, osg::Group *layer, const osg::Matrixd &m)
{
    if (!layer) return;
    const osg::Matrixd toWorld = ToWorld(layer);
    for (unsigned i = 0; i < layer->getNumChildren(); ++i) {
        osg::Group *tile = layer->getChild(i)->asGroup();
        if (!tile) continue;
        for (int c = static_cast<int>(tile->getNumChildren()) - 1; c >= 0; --c) {
            const osg::Geode *geode = tile->getChild(c)->asGeode();
            if (!geode || geode->getNumDrawables() == 0) continue;
            for (unsigned k = 0; k < geode->getNumDrawables(); ++k) {
                const osg::Geometry *g = geode->getDrawable(k)->asGeometry();
                if (g) ClipDrawable(o, s, *g, static_cast<int>(i) + 1, toWorld, m);
            }
            if (!s.tileOutlines.empty()) break;
        }
    }
}

void Scan(const SelectionOutline &o, SceneSelection &s, const SelectionSources &sources, int kind)
{
    if (o.count == 0 || !o.polygon) return;
    const osg::Matrixd m = MatrixOf(o.windowMatrix);
    switch (kind) {
    case kSelectTiePoints:
        ScanTiePoints(o, s, sources.ctx, m);
        break;
    case kSelectDensePoints:
        ScanDense(o, s, sources.dense, m);
        break;
    case kSelectTinTriangles:
        ScanTin(o, s, sources.tin, m);
        break;
    case kSelectTexTriangles:
        ScanTextured(o, s, sources.textured, m);
        break;
    default:
        break;
    }
}

// The tile numbers of a list in tile order, repeats dropped.
template <class T, class Tile>
std::vector<int> TilesOf(const std::vector<T> &list, Tile tile)
{
    std::vector<int> tiles;
    for (const T &item : list)
        if (tiles.empty() || tiles.back() != tile(item)) tiles.push_back(tile(item));
    return tiles;
}

void RemoveDense(const SelectionOutline &o, const SceneSelection &s, vexa_t *ctx)
{
    const std::vector<int> tiles = TilesOf(s.points, [](const SelectedPoint &p) { return p.id; });
    if (tiles.empty()) return;
    const osg::Matrixd m = MatrixOf(o.windowMatrix);
    const InsideTest inside(o);
    wxProgressDialog progress(_("Progress"), "Removing dense points...", static_cast<int>(tiles.size()), nullptr,
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    vexa_begin_remove_dpt(ctx);
    for (size_t j = 0; j < tiles.size(); ++j) {
        const int row = tiles[j] - 1;
        std::vector<int32_t> ids;
        if (row >= 0 && row < ctx->ntile && vexa_import_dpt(ctx, row)) {
            const tile_t &tile = ctx->tile[row];
            for (int k = 0; k < tile.ndpt; ++k) {
                const dpoint_t &p = tile.dpt[k];
                if (inside(osg::Vec3d(p.x, p.y, p.z) * m)) ids.push_back(p.id);
            }
        }
        vexa_free_dpt(ctx, row);
        if (!ids.empty()) vexa_remove_dpt(ctx, row, static_cast<int32_t>(ids.size()), ids.data());
        progress.Update(static_cast<int>(j) + 1, "");
    }
    vexa_end_remove_dpt(ctx);
}

}  // namespace

int SegmentWeights(const double p[2], const double a[2], const double b[2], double weights[2])
{
    const double dab = std::hypot(a[0] - b[0], a[1] - b[1]);
    const double dap = std::hypot(a[0] - p[0], a[1] - p[1]);
    const double dbp = std::hypot(b[0] - p[0], b[1] - p[1]);
    if (!(std::fabs(dbp + dap - dab) < 1e-10) || dab == 0.0) return 0;
    weights[0] = dbp / dab;
    weights[1] = dap / dab;
    return 1;
}

void Select(SelectionOutline &outline, SceneSelection &selection, const SelectionSources &sources, int kind,
            const double matrix[16], int count, std::unique_ptr<double[]> polygon)
{
    std::copy(matrix, matrix + 16, outline.windowMatrix);
    outline.inverted = false;
    outline.polygon = std::move(polygon);
    outline.count = outline.polygon ? count : 0;
    selection.points.clear();
    selection.tileOutlines.clear();
    Scan(outline, selection, sources, kind);
    selection.kind = kind;
}

void Reselect(SelectionOutline &outline, SceneSelection &selection, const SelectionSources &sources, bool invert)
{
    if (outline.count == 0) return;
    const int kind = selection.kind;
    if (kind != kSelectTiePoints && kind != kSelectDensePoints && kind != kSelectTinTriangles &&
        kind != kSelectTexTriangles)
        return;
    if (invert) outline.inverted = !outline.inverted;
    if (kind == kSelectTiePoints || kind == kSelectDensePoints)
        selection.points.clear();
    else
        selection.tileOutlines.clear();
    Scan(outline, selection, sources, kind);
}

void RemoveSelected(SelectionOutline &outline, SceneSelection &selection, vexa_t *ctx)
{
    if (ctx) {
        switch (selection.kind) {
        case kSelectTiePoints: {
            const int n = static_cast<int>(selection.points.size());
            int *ids = n ? static_cast<int *>(safe_malloc(sizeof(int) * static_cast<uint64_t>(n))) : nullptr;
            if (ids) {
                for (int i = 0; i < n; ++i) ids[i] = selection.points[i].id;
                vexa_remove_wpts(ctx, n, ids);
                vexa_save_remove_wpts(ctx, n, ids);
                safe_free(ids);
            }
            break;
        }
        case kSelectDensePoints:
            if (outline.count > 0) RemoveDense(outline, selection, ctx);
            break;
        case kSelectTinTriangles:
        case kSelectTexTriangles: {
            std::vector<int32_t> rows = TilesOf(selection.tileOutlines, [](const TileOutline &t) { return t.tile; });
            for (int32_t &r : rows) r -= 1;
            if (rows.empty() || outline.count == 0) break;
            const auto clip = selection.kind == kSelectTinTriangles ? vexa_tin_clip : vexa_tex_clip;
            clip(ctx, outline.windowMatrix, outline.count, outline.polygon.get(), static_cast<int32_t>(rows.size()),
                 rows.data(), outline.inverted ? 1 : 0);
            break;
        }
        default:
            break;
        }
    }
    outline.polygon.reset();
    outline.count = 0;
}
