// The TIN of a tile in memory: growth and reserve rules, getters, release,
// and the level sort with its id remapping of triangles and views.

#include <gtest/gtest.h>

#include <vector>

#include "densestore/testing/densestore_fixture.h"

namespace varelto::test {
namespace {

// Drives the C entry points and then reads counts, capacities and records straight from the tile,
// so both the return values and the stored state are checked. Each test starts from a new context
// with a grid of two tiles: tile 0 takes the records, and tile 1 stays empty to show that calls do
// not spill over.
class TinArrays : public testing::Test {
protected:
    TinArrays() { lay_grid(ctx.get(), 2, 1, 1); }
    tile_t &tile() { return ctx->tile[0]; }
    Context ctx;
};

TEST_F(TinArrays, InsertsDoubleAndViewsGrowByHalfPlus64)
{
    // Capacity doubles only when the array is full: 0 gives 1, then 2, then 4; the fourth insert
    // still fits and the fifth grows to 8.
    const int32_t expected_cap[] = {1, 2, 4, 4, 8};
    for (int i = 0; i < 5; ++i) {
        vertex_t v{};
        v.x = i;
        // A junk id on input shows that the insert replaces it.
        v.id = 99;
        ASSERT_EQ(vexa_insert_vertex(ctx.get(), 0, &v), i + 1);
        EXPECT_EQ(v.id, i + 1);  // the caller's record carries the id
        EXPECT_EQ(tile().vertex_cap, expected_cap[i]);
        tri_t t{0, 0, 1, 1, 1};
        ASSERT_EQ(vexa_insert_tri(ctx.get(), 0, &t), i + 1);
        EXPECT_EQ(tile().tri_cap, expected_cap[i]);
    }
    EXPECT_EQ(tile().vertex[4].x, 4);
    EXPECT_EQ(tile().ntri, 5);
    EXPECT_EQ(ctx->tile[1].nvertex, 0);  // other tiles untouched

    // Each entry breaks one bound: a vertex id of 0, then a negative image index.
    const vexa_vertex_view_t bad[] = {{0, 1, 1.f}, {1, -1, 1.f}};
    for (const auto &w : bad) EXPECT_EQ(vexa_insert_vertex_view(ctx.get(), 0, &w), 0);
    EXPECT_EQ(vexa_insert_vertex_view(ctx.get(), 0, nullptr), 0);
    EXPECT_EQ(tile().nvertex_view, 0);
    // One insert more than the first capacity, so the last one forces the growth to 256 + 128 + 64
    // = 448.
    for (int i = 0; i < 257; ++i) {
        const vexa_vertex_view_t w{1 + i % 5, i, 0.5f};
        ASSERT_EQ(vexa_insert_vertex_view(ctx.get(), 0, &w), 1);
        EXPECT_EQ(tile().vertex_view_cap, i < 256 ? 256 : 448) << i;
    }
    EXPECT_EQ(tile().vertex_view[256].image_index, 256);

    // Bad tiles are refused.
    vertex_t v{};
    // The grid holds tiles 0 and 1, so 2 is the first index past the end.
    EXPECT_EQ(vexa_insert_vertex(ctx.get(), 2, &v), 0);
    EXPECT_EQ(vexa_insert_vertex(ctx.get(), -1, &v), 0);
    EXPECT_EQ(vexa_insert_vertex(nullptr, 0, &v), 0);
}

TEST_F(TinArrays, ReservesRefuseBelowCountAndMayShrinkToIt)
{
    for (int i = 0; i < 3; ++i) {
        tri_t t{};
        vexa_insert_tri(ctx.get(), 0, &t);
        vertex_t v{};
        vexa_insert_vertex(ctx.get(), 0, &v);
    }
    // Three records in four slots leave one spare, which lets the cases below tell a refusal from
    // a trim.
    ASSERT_EQ(tile().tri_cap, 4);
    struct Case {
        int32_t n;
        int32_t result;
        int32_t cap;
    };
    // The cases run in order on the same arrays: 2 is below the count of 3 and changes nothing, 10
    // grows, 3 trims to the count, and the second 3 shows that asking for the present size
    // succeeds.
    for (const Case c : {Case{2, 0, 4}, Case{10, 1, 10}, Case{3, 1, 3}, Case{3, 1, 3}}) {
        EXPECT_EQ(vexa_reserve_tri(ctx.get(), 0, c.n), c.result) << c.n;
        EXPECT_EQ(tile().tri_cap, c.cap) << c.n;
        EXPECT_EQ(vexa_reserve_vertex(ctx.get(), 0, c.n), c.result) << c.n;
        EXPECT_EQ(tile().vertex_cap, c.cap) << c.n;
        EXPECT_EQ(tile().ntri, 3);
    }
    // Getters by 1-based id.
    EXPECT_EQ(vexa_get_vertex(ctx.get(), 0, 0), nullptr);
    EXPECT_EQ(vexa_get_vertex(ctx.get(), 0, 4), nullptr);
    EXPECT_EQ(vexa_get_vertex(ctx.get(), 0, 3), &tile().vertex[2]);
    EXPECT_EQ(vexa_get_tri(ctx.get(), 0, 1), &tile().tri[0]);
    // Tile 1 is valid but has no triangles, so even id 1 is past its count.
    EXPECT_EQ(vexa_get_tri(ctx.get(), 1, 1), nullptr);

    EXPECT_EQ(vexa_free_tin(ctx.get(), 0), 1);
    EXPECT_EQ(tile().vertex, nullptr);
    EXPECT_EQ(tile().tri_cap, 0);
    EXPECT_EQ(tile().nvertex, 0);
    EXPECT_EQ(vexa_free_tin(ctx.get(), 5), 0);
    // An empty reserve on an empty tile is fine.
    EXPECT_EQ(vexa_reserve_tri(ctx.get(), 0, 0), 1);
}

TEST_F(TinArrays, SortOrdersByLevelDropsDeletedAndRemaps)
{
    // Vertex levels 0, 2, 1, -1; triangles at levels 0, 1, -1, 2.
    const int32_t vlevel[] = {0, 2, 1, -1};
    for (int32_t level : vlevel) {
        vertex_t v{};
        v.level = level;
        // x repeats the level, so a vertex can be recognised after its id has changed.
        v.x = level;
        vexa_insert_vertex(ctx.get(), 0, &v);
    }
    // The fields are id, level, va, vb, vc. Vertex 4, which will be dropped, is named only by the
    // triangle that is dropped too, so no kept corner maps to 0.
    const tri_t tris[] = {{0, 0, 1, 2, 3}, {0, 1, 2, 3, 1}, {0, -1, 4, 1, 2}, {0, 2, 3, 2, 1}};
    for (tri_t t : tris) vexa_insert_tri(ctx.get(), 0, &t);
    for (int32_t id = 1; id <= 4; ++id) {
        // The image index is ten times the old vertex id and survives the sort, so it tells which
        // vertex a view began with.
        const vexa_vertex_view_t w{id, 10 * id, 1.f};
        vexa_insert_vertex_view(ctx.get(), 0, &w);
    }
    vexa_tin_sort(ctx.get(), 0);

    ASSERT_EQ(tile().nvertex, 3);
    EXPECT_EQ(tile().vertex_cap, 4);  // capacities stay
    // Old ids 2 (level 2), 3 (level 1), 1 (level 0) become 1, 2, 3.
    const double x[] = {2, 1, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tile().vertex[i].id, i + 1);
        EXPECT_EQ(tile().vertex[i].x, x[i]);
    }
    ASSERT_EQ(tile().ntri, 3);
    struct Expected {
        int32_t level, va, vb, vc;
    };
    // With 1 to 3, 2 to 1 and 3 to 2, the level 2 triangle's corners 3, 2, 1 become 2, 1, 3; the
    // corner order within a triangle stays.
    const Expected want[] = {{2, 2, 1, 3}, {1, 1, 2, 3}, {0, 3, 1, 2}};
    for (int i = 0; i < 3; ++i) {
        const tri_t &t = tile().tri[i];
        EXPECT_EQ(t.id, i + 1);
        EXPECT_EQ(t.level, want[i].level);
        EXPECT_EQ(t.va, want[i].va) << i;
        EXPECT_EQ(t.vb, want[i].vb) << i;
        EXPECT_EQ(t.vc, want[i].vc) << i;
    }
    // The view of the dropped vertex 4 is gone; the others follow their vertex.
    ASSERT_EQ(tile().nvertex_view, 3);
    // Views are not sorted by level: they keep their insertion order and only their vertex ids
    // change.
    const int32_t view_vertex[] = {3, 1, 2}, view_image[] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tile().vertex_view[i].vertex_id, view_vertex[i]);
        EXPECT_EQ(tile().vertex_view[i].image_index, view_image[i]);
    }
}

}  // namespace
}  // namespace varelto::test
