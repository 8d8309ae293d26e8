// Clipping stored TIN and textured tiles by a drawn polygon: flat grid meshes
// seen straight down, cut by stars and squares, checked by the area that is
// left, shared vertices, winding, ids, interpolated colours and texture
// coordinates, and a failing export.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"

namespace varelto::test {
namespace {

constexpr double kEdge = 10.0;  // tile edge
constexpr int kCells = 10;      // grid cells per side

// Row-vector identity: (x, y, z, 1) -> (x, y): a top-down orthographic view.
const double kTopDown[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

std::vector<double> star(double cx, double cy, int spikes, double r_in, double r_out)
{
    std::vector<double> p;
    for (int i = 0; i < 2 * spikes; ++i) {
        const double a = M_PI * i / spikes + 0.1, r = i % 2 ? r_in : r_out;
        p.push_back(cx + r * std::cos(a));
        p.push_back(cy + r * std::sin(a));
    }
    return p;
}

double polygon_area(const std::vector<double> &p)
{
    double a = 0;
    const size_t n = p.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const size_t j = (i + 1) % n;
        a += p[2 * i] * p[2 * j + 1] - p[2 * j] * p[2 * i + 1];
    }
    return std::fabs(a) / 2;
}

// The grid's triangles, counter-clockwise from above (normals +z).
std::vector<std::array<int, 3>> grid_triangles()
{
    std::vector<std::array<int, 3>> t;
    for (int j = 0; j < kCells; ++j)
        for (int i = 0; i < kCells; ++i) {
            const int a = j * (kCells + 1) + i + 1, b = a + 1, c = a + kCells + 2, d = a + kCells + 1;
            t.push_back({a, b, c});
            t.push_back({a, c, d});
        }
    return t;
}

vertex_t grid_vertex(int i, int j)
{
    vertex_t v{};
    v.x = kEdge * i / kCells;
    v.y = kEdge * j / kCells;
    v.nz = 1;
    v.red = 200;
    v.green = 100;
    v.blue = 50;
    v.alpha = 255;
    return v;
}

// Mesh area, and checks that hold for every clipped mesh: ids 1..n, winding
// upward, corners in range, and no vertex lying inside another triangle's
// edge (a T-junction).
template <class Tri>
double check_mesh(const vertex_t *v, int32_t nv, const Tri *t, int32_t nt)
{
    double area = 0;
    for (int32_t i = 0; i < nv; ++i) EXPECT_EQ(v[i].id, i + 1);
    for (int32_t k = 0; k < nt; ++k) {
        EXPECT_EQ(t[k].id, k + 1);
        const int32_t c[3] = {t[k].va, t[k].vb, t[k].vc};
        for (int32_t id : c) {
            EXPECT_GE(id, 1);
            EXPECT_LE(id, nv);
            if (id < 1 || id > nv) return -1;
        }
        const vertex_t &a = v[c[0] - 1], &b = v[c[1] - 1], &d = v[c[2] - 1];
        const double cross = (b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x);
        EXPECT_GT(cross, 0) << "triangle " << k + 1 << " winds against its normals";
        area += cross / 2;
        for (int e = 0; e < 3; ++e) {
            const vertex_t &p = v[c[e] - 1], &q = v[c[(e + 1) % 3] - 1];
            const double len2 = (q.x - p.x) * (q.x - p.x) + (q.y - p.y) * (q.y - p.y);
            for (int32_t i = 0; i < nv; ++i) {
                if (i + 1 == c[e] || i + 1 == c[(e + 1) % 3]) continue;
                const double s = ((v[i].x - p.x) * (q.x - p.x) + (v[i].y - p.y) * (q.y - p.y)) / len2;
                if (s <= 1e-9 || s >= 1 - 1e-9) continue;
                const double off = std::fabs((q.x - p.x) * (v[i].y - p.y) - (q.y - p.y) * (v[i].x - p.x)) /
                                   std::sqrt(len2);
                EXPECT_GT(off, 1e-9) << "vertex " << i + 1 << " splits an edge of triangle " << k + 1;
            }
        }
    }
    return area;
}

class TileClip : public testing::Test {
protected:
    TileClip() : pr(1, 0) { lay_grid(ctx(), 2, 1, 1, kEdge); }
    vexa_t *ctx() { return pr.ctx.get(); }

    // Stores a TIN of the given vertices and triangles in tile 0.
    void store_tin(const std::vector<vertex_t> &verts, const std::vector<std::array<int, 3>> &tris)
    {
        ASSERT_EQ(vexa_begin_export_tin(ctx()), 1);
        vexa_free_tin(ctx(), 0);
        for (vertex_t v : verts) ASSERT_GT(vexa_insert_vertex(ctx(), 0, &v), 0);
        for (const auto &c : tris) {
            tri_t r{0, 0, c[0], c[1], c[2]};
            ASSERT_GT(vexa_insert_tri(ctx(), 0, &r), 0);
        }
        vexa_vertex_view_t w{1, 0, 1.f};
        ASSERT_EQ(vexa_insert_vertex_view(ctx(), 0, &w), 1);
        ASSERT_EQ(vexa_export_tin(ctx(), 0), 1);
        vexa_free_tin(ctx(), 0);
        vexa_end_export_tin(ctx());
    }
    void store_grid()
    {
        std::vector<vertex_t> verts;
        for (int j = 0; j <= kCells; ++j)
            for (int i = 0; i <= kCells; ++i) verts.push_back(grid_vertex(i, j));
        store_tin(verts, grid_triangles());
    }
    // Reloads tile 0's TIN and returns its checked area.
    double stored_tin_area()
    {
        vexa_begin_import_tin(ctx());
        EXPECT_EQ(vexa_import_tin(ctx(), 0), 1);
        const tile_t &t = ctx()->tile[0];
        const double a = check_mesh(t.vertex, t.nvertex, t.tri, t.ntri);
        return a;
    }
    int32_t clip_tin(const std::vector<double> &poly, int keep)
    {
        const int32_t tiles[2] = {0, 1};  // tile 1 holds nothing
        return vexa_tin_clip(ctx(), kTopDown, static_cast<int32_t>(poly.size() / 2), poly.data(), 2, tiles, keep);
    }
    Project pr;
};

TEST_F(TileClip, StarKeptOrCutFromAGrid)
{
    ASSERT_TRUE(pr.ok);
    const std::vector<double> s = star(5.05, 4.93, 7, 1.3, 3.7);
    for (int keep : {1, 0}) {
        SCOPED_TRACE(keep);
        store_grid();
        ASSERT_EQ(clip_tin(s, keep), 1);
        const double want = keep ? polygon_area(s) : kEdge * kEdge - polygon_area(s);
        EXPECT_NEAR(stored_tin_area(), want, 1e-9 * want);
        const tile_t &t = ctx()->tile[0];
        EXPECT_EQ(t.nvertex_view, 0);  // a clipped TIN is stored without views
        for (int32_t i = 0; i < t.nvertex; ++i) {
            EXPECT_DOUBLE_EQ(t.vertex[i].nz, 1.0);
            EXPECT_EQ(t.vertex[i].red, 200);  // all corners share one colour
            EXPECT_EQ(t.vertex[i].alpha, 255);
        }
        vexa_free_tin(ctx(), 0);
        vexa_end_import_tin(ctx());
    }
}

// F15 and F16: a triangle reaching beyond the polygon's box on several sides
// is cut; a 40-point star inside one triangle is kept as one piece or left as
// a hole.
TEST_F(TileClip, LargeTriangleAndStarInsideOneTriangle)
{
    ASSERT_TRUE(pr.ok);
    std::vector<vertex_t> big = {grid_vertex(0, 0), grid_vertex(0, 0), grid_vertex(0, 0)};
    big[0].x = -10, big[0].y = -10, big[1].x = 30, big[1].y = -10, big[2].x = -10, big[2].y = 30;
    const double tri_area = 40.0 * 40.0 / 2;
    const std::vector<double> square = {2, 2, 4, 2, 4, 4, 2, 4};
    const std::vector<double> s40 = star(3, 3, 20, 1.0, 2.0);
    struct Case {
        std::vector<double> poly;
        int keep;
        double area;
    };
    const Case cases[] = {{square, 1, 4.0},
                          {square, 0, tri_area - 4.0},
                          {s40, 1, polygon_area(s40)},
                          {s40, 0, tri_area - polygon_area(s40)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.poly.size() / 2 + 10 * c.keep);
        store_tin(big, {{1, 2, 3}});
        ASSERT_EQ(clip_tin(c.poly, c.keep), 1);
        EXPECT_NEAR(stored_tin_area(), c.area, 1e-9 * c.area);
        if (c.keep && c.poly.size() == 80) {
            EXPECT_EQ(ctx()->tile[0].nvertex, 40);  // the star's outline only
        }
        vexa_free_tin(ctx(), 0);
        vexa_end_import_tin(ctx());
    }
}

// A cut between a coloured and an uncoloured corner takes the coloured one's
// colour, its alpha weighted down by the other's share.
// Under a perspective the window's weights are not the surface's: a grid
// rising with y, seen through x' = 50 x / w, y' = 50 y / w, w = z + 5, with a
// square cut out of the window. The vertices made on the cut project onto the
// square's edges, so nothing stored reaches into the square.
TEST_F(TileClip, PerspectiveCutVerticesProjectOntoTheOutline)
{
    std::vector<vertex_t> verts;
    for (int j = 0; j <= kCells; ++j)
        for (int i = 0; i <= kCells; ++i) {
            vertex_t v = grid_vertex(i, j);
            v.z = 0.5 * v.y;
            verts.push_back(v);
        }
    store_tin(verts, grid_triangles());
    const double perspective[16] = {50, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5};
    const std::vector<double> square = {23.3, 21.7, 61.9, 21.7, 61.9, 48.1, 23.3, 48.1};
    const int32_t tiles[1] = {0};
    ASSERT_EQ(vexa_tin_clip(ctx(), perspective, 4, square.data(), 1, tiles, 0), 1);
    vexa_begin_import_tin(ctx());
    ASSERT_EQ(vexa_import_tin(ctx(), 0), 1);
    const tile_t &t = ctx()->tile[0];
    double deepest = 0;  // how far a stored vertex lies inside the square
    for (int32_t i = 0; i < t.nvertex; ++i) {
        const vertex_t &v = t.vertex[i];
        const double w = v.z + 5, x = 50 * v.x / w, y = 50 * v.y / w;
        const double inside = std::min({x - square[0], square[2] - x, y - square[1], square[5] - y});
        deepest = std::max(deepest, inside);
    }
    EXPECT_LT(deepest, 1e-6);
    EXPECT_GT(t.nvertex, 121);  // the cut made vertices
    vexa_end_import_tin(ctx());
}

TEST_F(TileClip, ColourBlendAcrossAnUncolouredCorner)
{
    ASSERT_TRUE(pr.ok);
    std::vector<vertex_t> v = {grid_vertex(0, 0), grid_vertex(4, 0), grid_vertex(0, 4)};
    v[1].alpha = 0, v[1].red = v[1].green = v[1].blue = 0;
    v[2].alpha = 0, v[2].red = v[2].green = v[2].blue = 0;
    store_tin(v, {{1, 2, 3}});
    // Keep x < 2: cuts edge K-J at (2, 0) and edge J-L at (2, 2).
    const std::vector<double> half = {-1, -1, 2, -1, 2, 5, -1, 5};
    ASSERT_EQ(clip_tin(half, 1), 1);
    EXPECT_NEAR(stored_tin_area(), 2.0 * 4.0 - 0.5 * 2.0 * 2.0, 1e-12);
    const tile_t &t = ctx()->tile[0];
    int cut = 0;
    for (int32_t i = 0; i < t.nvertex; ++i) {
        const vertex_t &p = t.vertex[i];
        if (std::fabs(p.x - 2.0) > 1e-12) continue;
        ++cut;
        if (p.y < 1) {  // (2, 0): half the coloured corner, half an uncoloured one
            EXPECT_EQ(p.red, 200);
            EXPECT_EQ(p.green, 100);
            EXPECT_EQ(p.blue, 50);
            EXPECT_EQ(p.alpha, 128);  // 255 * 0.5 + 0.5
        } else {        // (2, 2): between the two uncoloured corners
            EXPECT_EQ(p.red, 0);
            EXPECT_EQ(p.alpha, 0);
        }
    }
    EXPECT_EQ(cut, 2);
    vexa_free_tin(ctx(), 0);
    vexa_end_import_tin(ctx());
}

TEST_F(TileClip, BadCallsAndAFailingExportChangeNothing)
{
    ASSERT_TRUE(pr.ok);
    store_grid();
    const std::vector<double> s = star(5, 5, 5, 1, 3);
    const int32_t tile0 = 0, bad = 9;
    // Fewer than three points, a matrix giving w = 0, a tile out of range.
    EXPECT_EQ(vexa_tin_clip(ctx(), kTopDown, 2, s.data(), 1, &tile0, 1), 0);
    double flat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(vexa_tin_clip(ctx(), flat, 10, s.data(), 1, &tile0, 1), 0);
    EXPECT_EQ(vexa_tin_clip(ctx(), kTopDown, 10, s.data(), 1, &bad, 1), 0);
    {
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_TIN), true);
        ASSERT_TRUE(sql_exec(db.get(), "create trigger fail_tri before insert on packed_chunk when new.stream=2 "
                                       "begin select raise(abort,'injected'); end;"));
    }
    EXPECT_EQ(vexa_tin_clip(ctx(), kTopDown, 10, s.data(), 1, &tile0, 1), 0);
    EXPECT_NEAR(stored_tin_area(), kEdge * kEdge, 1e-9);
    EXPECT_EQ(ctx()->tile[0].ntri, 2 * kCells * kCells);
    EXPECT_EQ(ctx()->tile[0].nvertex_view, 1);
    vexa_free_tin(ctx(), 0);
    vexa_end_import_tin(ctx());
}

// Textured: two materials (left and right half of the grid), u = x / edge,
// v = y / edge per corner; a star across the middle is kept.
TEST_F(TileClip, TexturedCutInterpolatesCoordinatesPerMaterial)
{
    ASSERT_TRUE(pr.ok);
    const int t = 0;
    ASSERT_EQ(vexa_begin_export_tex(ctx()), 1);
    for (int j = 0; j <= kCells; ++j)
        for (int i = 0; i <= kCells; ++i) {
            vertex_t v = grid_vertex(i, j);
            ASSERT_GT(vexa_insert_texvert(ctx(), t, &v), 0);
        }
    // One texture record per (vertex, material) pair.
    std::map<std::pair<int, int>, int> tex_of;
    for (int m = 1; m <= 2; ++m) {
        vexa_mat_t mat{};
        std::snprintf(mat.name, sizeof mat.name, "m%d", m);
        mat.image_size = 16;
        mat.image = static_cast<uint8_t *>(safe_malloc(16));
        std::memset(mat.image, m, 16);
        ASSERT_EQ(vexa_insert_mat(ctx(), t, &mat), m);
    }
    for (const auto &c : grid_triangles()) {
        vexa_textri_t r{};
        const vertex_t &a = ctx()->tile[t].texvert[c[0] - 1];
        r.material = a.x < kEdge / 2 ? 1 : 2;
        r.va = c[0], r.vb = c[1], r.vc = c[2];
        int32_t *tc[3] = {&r.ta, &r.tb, &r.tc};
        for (int k = 0; k < 3; ++k) {
            auto key = std::make_pair(c[k], r.material);
            if (!tex_of.count(key)) {
                const vertex_t &p = ctx()->tile[t].texvert[c[k] - 1];
                vexa_tex_t x{0, r.material, p.x / kEdge, p.y / kEdge};
                tex_of[key] = vexa_insert_tex(ctx(), t, &x);
            }
            *tc[k] = tex_of[key];
        }
        ASSERT_GT(vexa_insert_textri(ctx(), t, &r), 0);
    }
    ASSERT_EQ(vexa_export_tex(ctx(), t), 1);
    vexa_free_tex(ctx(), t);
    vexa_end_export_tex(ctx());

    const std::vector<double> s = star(5.02, 4.97, 6, 1.5, 3.5);
    const int32_t tiles[1] = {0};
    ASSERT_EQ(vexa_tex_clip(ctx(), kTopDown, static_cast<int32_t>(s.size() / 2), s.data(), 1, tiles, 1), 1);

    vexa_begin_import_tex(ctx());
    ASSERT_EQ(vexa_import_tex(ctx(), t), 1);
    const tile_t &tile = ctx()->tile[t];
    EXPECT_NEAR(check_mesh(tile.texvert, tile.ntexvert, tile.textri, tile.ntextri), polygon_area(s),
                1e-9 * polygon_area(s));
    EXPECT_EQ(tile.nmat, 2);
    std::map<int, int> material_of_tex;
    for (int32_t k = 0; k < tile.ntextri; ++k) {
        const vexa_textri_t &r = tile.textri[k];
        const int32_t vs[3] = {r.va, r.vb, r.vc}, ts[3] = {r.ta, r.tb, r.tc};
        for (int c = 0; c < 3; ++c) {
            ASSERT_GE(ts[c], 1);
            ASSERT_LE(ts[c], tile.ntex);
            const vexa_tex_t &x = tile.tex[ts[c] - 1];
            const vertex_t &p = tile.texvert[vs[c] - 1];
            EXPECT_EQ(x.material, r.material);
            EXPECT_NEAR(x.u, p.x / kEdge, 1e-6);
            EXPECT_NEAR(x.v, p.y / kEdge, 1e-6);
            // A coordinate record serves one material only.
            auto [it, fresh] = material_of_tex.emplace(ts[c], r.material);
            EXPECT_EQ(it->second, r.material);
            (void)fresh;
        }
        // The material follows the triangle's side of the grid.
        const vertex_t &a = tile.texvert[r.va - 1], &b = tile.texvert[r.vb - 1], &c = tile.texvert[r.vc - 1];
        EXPECT_EQ(r.material, (a.x + b.x + c.x) / 3 < kEdge / 2 ? 1 : 2);
    }
    vexa_free_tex(ctx(), t);
    vexa_end_import_tex(ctx());
}

}  // namespace
}  // namespace varelto::test
