// The textured mesh of a tile in memory: growth and reserve rules, the
// level sort, and the release of material images with the tile.

#include <gtest/gtest.h>

#include <cstring>

#include "densestore/testing/densestore_fixture.h"

namespace varelto::test {
namespace {

// Two tiles: the tests work on tile 0, and tile 1 holds the material that is left for the grid's
// release.
class TexArrays : public testing::Test {
protected:
    TexArrays() { lay_grid(ctx.get(), 2, 1, 1); }
    tile_t &tile() { return ctx->tile[0]; }
    Context ctx;
};

// The image comes from safe_malloc because the tile takes it over on insert. The zeroed record
// supplies the NUL that strncpy omits when a name fills the space it is given.
vexa_mat_t material(const char *name, int32_t bytes)
{
    vexa_mat_t m{};
    std::strncpy(m.name, name, sizeof m.name - 1);
    m.image_size = bytes;
    m.image = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(bytes)));
    std::memset(m.image, 7, static_cast<size_t>(bytes));
    return m;
}

TEST_F(TexArrays, InsertsDoubleEachArrayOnItsOwnAndReservesNeverShrink)
{
    for (int i = 0; i < 3; ++i) {
        vexa_mat_t m = material("m", 10);
        ASSERT_EQ(vexa_insert_mat(ctx.get(), 0, &m), i + 1);
        EXPECT_EQ(m.id, i + 1);
        // Three inserts from an empty array give the capacities 1, 2 and 4.
        EXPECT_EQ(tile().mat_cap, i == 0 ? 1 : i == 1 ? 2 : 4);
    }
    EXPECT_EQ(tile().texvert_cap, 0);
    // The fourth insert fits the capacity of 4; the fifth doubles it to 8.
    const int32_t caps[] = {1, 2, 4, 4, 8};
    for (int i = 0; i < 5; ++i) {
        vertex_t v{};
        ASSERT_EQ(vexa_insert_texvert(ctx.get(), 0, &v), i + 1);
        EXPECT_EQ(tile().texvert_cap, caps[i]);
        vexa_tex_t t{0, 1, 0.5, 0.25};
        ASSERT_EQ(vexa_insert_tex(ctx.get(), 0, &t), i + 1);
        vexa_textri_t r{};
        ASSERT_EQ(vexa_insert_textri(ctx.get(), 0, &r), i + 1);
    }
    // Five rounds of inserts into the other three arrays have left the materials' capacity alone.
    EXPECT_EQ(tile().mat_cap, 4);
    EXPECT_EQ(vexa_get_tex(ctx.get(), 0, 5)->u, 0.5);
    EXPECT_EQ(vexa_get_tex(ctx.get(), 0, 6), nullptr);
    EXPECT_EQ(vexa_get_tex(ctx.get(), 0, 0), nullptr);
    EXPECT_EQ(vexa_get_tex(ctx.get(), 9, 1), nullptr);

    // The order matters, as each case starts from the capacity the one before left: 6 is below 8
    // and refused, 8 equals it and is accepted, 20 grows the array, and 19 is then refused.
    struct Case {
        int32_t n, result, cap;
    };
    // tex holds 5 records in a capacity of 8.
    for (const Case c : {Case{6, 0, 8}, Case{8, 1, 8}, Case{20, 1, 20}, Case{19, 0, 20}}) {
        EXPECT_EQ(vexa_reserve_tex(ctx.get(), 0, c.n), c.result) << c.n;
        EXPECT_EQ(tile().tex_cap, c.cap) << c.n;
        EXPECT_EQ(vexa_reserve_texvert(ctx.get(), 0, c.n), c.result) << c.n;
        EXPECT_EQ(vexa_reserve_textri(ctx.get(), 0, c.n), c.result) << c.n;
    }
    // Three materials are held in a capacity of 4, so 3 is refused although every record would
    // fit: the rule compares with the capacity, not the count.
    EXPECT_EQ(vexa_reserve_mat(ctx.get(), 0, 3), 0);
    EXPECT_EQ(vexa_reserve_mat(ctx.get(), 0, 6), 1);
    EXPECT_EQ(tile().ntex, 5);

    EXPECT_EQ(vexa_free_tex(ctx.get(), 0), 1);
    EXPECT_EQ(tile().mat, nullptr);
    // Counts and capacities are not negative, so a zero sum means that each of them is zero.
    EXPECT_EQ(tile().nmat + tile().mat_cap + tile().ntex + tile().tex_cap + tile().ntexvert + tile().ntextri, 0);
    // Materials left in a tile are released with the grid (the leak check
    // of the test run sees them otherwise).
    vexa_mat_t m = material("left", 100);
    ASSERT_EQ(vexa_insert_mat(ctx.get(), 1, &m), 1);
}

TEST_F(TexArrays, SortRenumbersVerticesAndLeavesTextureCoordinatesAlone)
{
    // Sorting puts the highest level first and drops the negative one: old vertex 2 (level 2)
    // becomes 1, old 3 (level 1) becomes 2, old 1 (level 0) becomes 3, and old 4 goes.
    const int32_t vlevel[] = {0, 2, 1, -1};
    for (int32_t level : vlevel) {
        vertex_t v{};
        v.level = level;
        vexa_insert_texvert(ctx.get(), 0, &v);
    }
    // Fields are id, level, material, three vertex ids and three texture coordinate ids. The last
    // three are distinct numbers with no coordinates behind them, so any renumbering of them would
    // show.
    const vexa_textri_t tris[] = {{0, 0, 1, 1, 2, 3, 11, 12, 13}, {0, -1, 1, 4, 1, 2, 21, 22, 23},
                                  {0, 2, 2, 3, 2, 1, 31, 32, 33}};
    for (vexa_textri_t t : tris) vexa_insert_textri(ctx.get(), 0, &t);
    vexa_tex_sort(ctx.get(), 0);
    ASSERT_EQ(tile().ntexvert, 3);
    EXPECT_EQ(tile().texvert[0].level, 2);
    EXPECT_EQ(tile().texvert[2].id, 3);
    ASSERT_EQ(tile().ntextri, 2);
    // Old corners 3, 2, 1 become 2, 1, 3 and old corners 1, 2, 3 become 3, 1, 2. The level -1
    // triangle is gone, and ids restart at 1 in the new order.
    const vexa_textri_t want[] = {{1, 2, 2, 2, 1, 3, 31, 32, 33}, {2, 0, 1, 3, 1, 2, 11, 12, 13}};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(std::memcmp(&tile().textri[i], &want[i], sizeof want[i]), 0) << i;
    // Three inserts had grown the capacity to 4; dropping a triangle lowers the count but not the
    // capacity.
    EXPECT_EQ(tile().textri_cap, 4);
}

}  // namespace
}  // namespace varelto::test
