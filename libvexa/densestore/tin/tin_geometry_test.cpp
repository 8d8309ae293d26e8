// Vertex normals and the box crop of a tile's TIN on small hand-built meshes
// and a unit sphere.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "densestore/testing/densestore_fixture.h"

namespace varelto::test {
namespace {

class TinGeometry : public testing::Test {
protected:
    // One tile with the box [0, 10]^3.
    TinGeometry() { lay_grid(ctx.get(), 1, 1, 1, 10.0); }
    tile_t &tile() { return ctx->tile[0]; }
    int32_t vertex(double x, double y, double z)
    {
        vertex_t v{};
        v.x = x;
        v.y = y;
        v.z = z;
        v.nz = 1;
        v.red = v.alpha = 200;
        return vexa_insert_vertex(ctx.get(), 0, &v);
    }
    int32_t tri(int32_t a, int32_t b, int32_t c, int32_t level = 0)
    {
        tri_t t{0, level, a, b, c};
        return vexa_insert_tri(ctx.get(), 0, &t);
    }
    Context ctx;
};

TEST_F(TinGeometry, NormalsOfOneTriangleAndDegenerateCorners)
{
    tri(vertex(0, 0, 0), vertex(1, 0, 0), vertex(0, 1, 0));
    const int32_t lone = vertex(5, 5, 5);
    // A triangle with two equal corners adds nothing at any corner.
    const int32_t d = vertex(3, 3, 3);
    tri(d, d, vertex(4, 3, 3));
    vexa_tin_cal_normal(ctx.get(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tile().vertex[i].nx, 0) << i;
        EXPECT_EQ(tile().vertex[i].ny, 0) << i;
        EXPECT_EQ(tile().vertex[i].nz, -1) << i;
    }
    for (int32_t id : {lone, d, d + 1}) {
        const vertex_t &v = tile().vertex[id - 1];
        EXPECT_EQ(v.nx * v.nx + v.ny * v.ny + v.nz * v.nz, 0) << id;
    }
}

TEST_F(TinGeometry, NormalsOfAUnitSphereAreRadial)
{
    // Latitude-longitude sphere; triangles clockwise seen from outside, so
    // the normals face outwards.
    const int rings = 80, segments = 160;
    std::vector<int32_t> ids;
    const int32_t north = vertex(0, 0, 1), south = vertex(0, 0, -1);
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double th = M_PI * r / rings, ph = 2 * M_PI * s / segments;
            ids.push_back(vertex(std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)));
        }
    auto at = [&](int r, int s) { return ids[static_cast<size_t>((r - 1) * segments + (s % segments))]; };
    for (int s = 0; s < segments; ++s) {
        tri(north, at(1, s + 1), at(1, s));
        tri(south, at(rings - 1, s), at(rings - 1, s + 1));
        for (int r = 1; r < rings - 1; ++r) {
            tri(at(r, s), at(r + 1, s + 1), at(r + 1, s));
            tri(at(r, s), at(r, s + 1), at(r + 1, s + 1));
        }
    }
    vexa_tin_cal_normal(ctx.get(), 0);
    double worst = 0;
    for (int32_t i = 0; i < tile().nvertex; ++i) {
        const vertex_t &v = tile().vertex[i];
        const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        worst = std::max({worst, std::fabs(v.nx - v.x / len), std::fabs(v.ny - v.y / len),
                          std::fabs(v.nz - v.z / len)});
    }
    EXPECT_LT(worst, 1e-3);
}

TEST_F(TinGeometry, CropInsideTheBoxOnlyRenumbers)
{
    const int32_t unused = vertex(1, 1, 1);
    const int32_t a = vertex(0, 0, 0), b = vertex(-9, 0, 0), c = vertex(0, 19, 20);
    tri(a, c, b);
    for (int32_t id : {unused, a, b, c}) {
        const vexa_vertex_view_t w{id, id, 1.f};
        vexa_insert_vertex_view(ctx.get(), 0, &w);
    }
    EXPECT_EQ(vexa_tin_crop(ctx.get(), 0), 1);
    ASSERT_EQ(tile().nvertex, 3);
    EXPECT_EQ(tile().vertex[0].x, 0);
    EXPECT_EQ(tile().vertex[1].x, -9);
    EXPECT_EQ(tile().vertex[2].z, 20);
    EXPECT_EQ(tile().tri[0].va, 1);
    EXPECT_EQ(tile().tri[0].vb, 3);
    EXPECT_EQ(tile().tri[0].vc, 2);
    // The box comes back as it was, and the views follow the vertices.
    EXPECT_EQ(tile().minx, 0);
    EXPECT_EQ(tile().maxz, 10);
    ASSERT_EQ(tile().nvertex_view, 3);
    EXPECT_EQ(tile().vertex_view[0].vertex_id, 1);
    EXPECT_EQ(tile().vertex_view[0].image_index, a);
    EXPECT_EQ(tile().vertex_view[2].vertex_id, 3);
}

TEST_F(TinGeometry, CropSplitsAcrossAFaceAndSharesTheEdgeVertex)
{
    // The crop box is [-10, 20]^3. Two triangles share the edge p-q that
    // leaves through the face x = 20; a third lies wholly outside.
    const int32_t p = vertex(10, 0, 0), q = vertex(30, 0, 0), r = vertex(10, 10, 0), s = vertex(10, -10, 0);
    tri(p, q, r);  // one corner outside: two inside corners p, r
    tri(q, p, s);
    const int32_t o1 = vertex(40, 0, 0), o2 = vertex(50, 0, 0), o3 = vertex(40, 5, 0);
    tri(o1, o2, o3);
    // One corner inside: a triangle reaching out of two faces.
    const int32_t i1 = vertex(0, 0, 5), f1 = vertex(0, 40, 5), f2 = vertex(0, 0, 45);
    tri(i1, f1, f2);
    const vexa_vertex_view_t w{o1, 7, 1.f};
    vexa_insert_vertex_view(ctx.get(), 0, &w);
    vexa_tin_cal_normal(ctx.get(), 0);

    const int32_t left = vexa_tin_crop(ctx.get(), 0);
    EXPECT_EQ(left, tile().ntri);
    // p-q-r: 2 triangles; q-p-s: 2 triangles; the outside one: none;
    // i1-f1-f2: cut at y = 20 into 2, of which the face z = 20 cuts one to 1
    // (one corner inside) and the other to 2.
    EXPECT_EQ(left, 7);
    // Every corner lies inside the box; the vertex at x = 20 on the shared
    // edge exists once.
    int on_shared_edge = 0;
    std::map<int32_t, int> used;
    for (int32_t i = 0; i < tile().ntri; ++i) {
        const tri_t &t = tile().tri[i];
        EXPECT_EQ(t.id, i + 1);
        for (int32_t id : {t.va, t.vb, t.vc}) {
            ASSERT_GE(id, 1);
            ASSERT_LE(id, tile().nvertex);
            ++used[id];
        }
    }
    EXPECT_EQ(static_cast<int32_t>(used.size()), tile().nvertex);  // no unused vertices
    for (int32_t i = 0; i < tile().nvertex; ++i) {
        const vertex_t &v = tile().vertex[i];
        EXPECT_EQ(v.id, i + 1);
        EXPECT_TRUE(v.x >= -10 && v.x <= 20 && v.y >= -10 && v.y <= 20 && v.z >= -10 && v.z <= 20) << i;
        if (v.x == 20 && v.y == 0 && v.z == 0) {
            ++on_shared_edge;
            EXPECT_EQ(v.level, 0);
            EXPECT_EQ(v.red + v.green + v.blue + v.alpha, 0);  // new vertices have no colour
        }
    }
    EXPECT_EQ(on_shared_edge, 1);
    // The vertex seen by image 7 went with its triangle, and so did its view.
    EXPECT_EQ(tile().nvertex_view, 0);

    // Repeatable: the same input crops to the same arrays.
    std::vector<tri_t> first(tile().tri, tile().tri + tile().ntri);
    std::vector<vertex_t> first_v(tile().vertex, tile().vertex + tile().nvertex);
    EXPECT_EQ(vexa_tin_crop(ctx.get(), 0), left);  // already inside: unchanged
    for (int32_t i = 0; i < tile().ntri; ++i) {
        EXPECT_EQ(tile().tri[i].va, first[static_cast<size_t>(i)].va);
        EXPECT_EQ(tile().tri[i].vc, first[static_cast<size_t>(i)].vc);
    }
    for (int32_t i = 0; i < tile().nvertex; ++i) EXPECT_EQ(tile().vertex[i].x, first_v[static_cast<size_t>(i)].x);
}

}  // namespace
}  // namespace varelto::test
