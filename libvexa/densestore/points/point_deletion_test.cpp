// Deletion of picked points: packed tiles in both layouts, an empty list,
// older projects' tables and a failing delete that leaves the table whole.

#include <gtest/gtest.h>

#include <vector>

#include "densestore/testing/densestore_fixture.h"

namespace varelto::test {
namespace {

// Checks deletion by storing a small tile, removing ids through vexa_remove_dpt and reading the
// tile back from its file. The helpers open and close their own export or import session and free
// the tile afterwards, so results reflect what is stored and not what is left in memory. Deletion
// itself runs between vexa_begin_remove_dpt and vexa_end_remove_dpt, which in the one-file layout
// provide and close the connection. A separate test builds an older point table by hand and
// follows the row-by-row delete path.
class PointDeletion : public testing::TestWithParam<int> {
protected:
    PointDeletion() : pr(GetParam(), 0) { lay_grid(pr.ctx.get(), 2, 1, 1); }
    vexa_t *ctx() { return pr.ctx.get(); }

    // Ten points with ids 1..10 and two view records each.
    void store_packed(int t)
    {
        vexa_begin_export_dpt(ctx());
        ASSERT_EQ(vexa_reserve_dpt(ctx(), t, 10), 1);
        std::vector<vexa_dpoint_view_t> views;
        for (int k = 1; k <= 10; ++k) {
            dpoint_t p{};
            p.id = k;
            p.x = k;
            ctx()->tile[t].dpt[k - 1] = p;
            views.push_back({k, 0, 1.0f});
            views.push_back({k, 1, 0.5f});
        }
        ctx()->tile[t].ndpt = 10;
        ASSERT_EQ(vexa_export_dpt(ctx(), t), 1);
        // The views are reset and then appended, the same order remove_packed uses when it writes
        // the remaining records back.
        ASSERT_EQ(vexa_clear_export_dpt_views(ctx(), t), 1);
        ASSERT_EQ(vexa_append_export_dpt_views(ctx(), t, views.data(), static_cast<int32_t>(views.size())), 1);
        vexa_free_dpt(ctx(), t);
        vexa_end_export_dpt(ctx());
    }

    std::vector<int32_t> stored_ids(int t)
    {
        vexa_begin_import_dpt(ctx());
        std::vector<int32_t> out;
        EXPECT_EQ(vexa_import_dpt(ctx(), t), 1);
        for (int i = 0; i < ctx()->tile[t].ndpt; ++i) out.push_back(ctx()->tile[t].dpt[i].id);
        vexa_free_dpt(ctx(), t);
        vexa_end_import_dpt(ctx());
        return out;
    }

    std::vector<int32_t> stored_view_ids(int t)
    {
        vexa_begin_import_dpt(ctx());
        vexa_dpoint_view_t *v = nullptr;
        int32_t n = 0;
        EXPECT_EQ(vexa_import_dpt_views(ctx(), t, &v, &n), 1);
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) out.push_back(v[i].point_id);
        safe_free(v);
        vexa_end_import_dpt(ctx());
        return out;
    }

    // Reads the generation stored with the tile's packed points, so that an unchanged value shows
    // nothing was rewritten. key0 is the tile's x index, which equals t in this two-by-one grid.
    int64_t generation(int t)
    {
        const std::string path = GetParam() == 2 ? pr.dat_path(VEXA_DAT_DENSE) + std::to_string(t + 1) + ".qvb"
                                                 : pr.dat_path(VEXA_DAT_DENSE);
        auto db = pr.data_file(path);
        return query_int(db.get(), "select generation from packed_object where domain='dense_point' and key0=" +
                                       std::to_string(t) + ";");
    }

    Project pr;
};

TEST_P(PointDeletion, RemovesListedIdsAndTheirViews)
{
    ASSERT_TRUE(pr.ok);
    store_packed(1);
    const int64_t before = generation(1);
    vexa_begin_remove_dpt(ctx());
    const int32_t none[] = {4};
    EXPECT_EQ(vexa_remove_dpt(ctx(), 1, 0, none), 1);  // nothing loaded or written
    EXPECT_EQ(generation(1), before);
    // Id 999 matches no point and only enlarges the mask to 1,000 entries; -3 is skipped when
    // marking. Point 5 alone is removed, and the unmatched ids do not make the call fail.
    const int32_t picked[] = {5, 999, -3};
    EXPECT_EQ(vexa_remove_dpt(ctx(), 1, 3, picked), 1);
    vexa_end_remove_dpt(ctx());
    EXPECT_EQ(ctx()->dat_db[VEXA_DAT_DENSE], nullptr);
    EXPECT_EQ(ctx()->tile[1].ndpt, 0);  // released
    EXPECT_EQ(stored_ids(1), (std::vector<int32_t>{1, 2, 3, 4, 6, 7, 8, 9, 10}));
    EXPECT_EQ(stored_view_ids(1), (std::vector<int32_t>{1, 1, 2, 2, 3, 3, 4, 4, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10}));
    // No connection held (one-file layout) or an invalid tile: failure.
    EXPECT_EQ(vexa_remove_dpt(ctx(), 7, 3, picked), 0);
    // The folder layout opens the tile's file inside the call and needs no held connection, so
    // this failure is expected in the one-file layout only.
    if (GetParam() == 1) {
        EXPECT_EQ(vexa_remove_dpt(ctx(), 1, 3, picked), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PointDeletion, testing::Values(1, 2));

// An older project's table: the listed rows go in one transaction; when one
// delete fails (a trigger refuses it) the others roll back and the result is 0.
TEST(PointDeletionLegacy, DeletesRowsOrNothing)
{
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    lay_grid(ctx, 1, 1, 1);
    {
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_DENSE), true);
        ASSERT_TRUE(sql_exec(db.get(),
                             "create table dpoint_0_0_0(id integer primary key,x,y,z,nx,ny,nz,r,g,b,code,level);"
                             "insert into dpoint_0_0_0(id) values(1),(2),(3),(4);"));
    }
    ASSERT_EQ(vexa_begin_remove_dpt(ctx), 1);
    // No row has id 9. A delete that matches nothing still succeeds, so the result is 1 and three
    // of the four rows remain.
    const int32_t ids[] = {2, 9};
    EXPECT_EQ(vexa_remove_dpt(ctx, 0, 2, ids), 1);
    EXPECT_EQ(query_int(ctx->dat_db[VEXA_DAT_DENSE], "select count(*) from dpoint_0_0_0 where id=2;"), 0);
    EXPECT_EQ(query_int(ctx->dat_db[VEXA_DAT_DENSE], "select count(*) from dpoint_0_0_0;"), 3);
    // With no packed object for the tile, the call takes the older-table path, and it must not
    // create one on the way.
    EXPECT_EQ(query_int(ctx->dat_db[VEXA_DAT_DENSE], "select count(*) from packed_object;", 0), 0);

    ASSERT_TRUE(sql_exec(ctx->dat_db[VEXA_DAT_DENSE],
                         "create trigger refuse before delete on dpoint_0_0_0 when old.id=4 "
                         "begin select raise(abort,'refused'); end;"));
    // Row 1 is deleted before the trigger refuses row 4. The early return skips the commit, so
    // rows 1, 3 and 4 are all there afterwards.
    const int32_t two[] = {1, 4};
    EXPECT_EQ(vexa_remove_dpt(ctx, 0, 2, two), 0);
    EXPECT_EQ(query_int(ctx->dat_db[VEXA_DAT_DENSE], "select count(*) from dpoint_0_0_0;"), 3);  // 1 is back
    vexa_end_remove_dpt(ctx);
}

}  // namespace
}  // namespace varelto::test
