// Row updates through the update connection, and the folder-layout
// refreshers that pull what processing nodes wrote into per-item files into
// the context and the project database.

#include <gtest/gtest.h>
#include <omp.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "core/testing/project_fixture.h"
#include "vexa/store.h"

namespace {

using varelto::test::Project;
using varelto::test::query_double;
using varelto::test::query_int;

// Takes a zero-based position with no range check, so the pair must have been added first. The
// result points into the context's own array, and what a test writes through it is what the store
// calls then work on.
pair_t *pair_at(vexa_t *ctx, int pos)
{
    return &ctx->pair[pos];
}

TEST(RowUpdates, NeedTheUpdateConnectionAndWriteEveryColumn)
{
    Project pr(1);
    vexa_t *ctx = pr.ctx.get();
    pr.ctx.add_pair(1, 2);
    ASSERT_EQ(vexa_export_pair(ctx), 1);
    // Array slot 1 holds photo id 2. These edits follow the export, so the values imported below
    // can only have come through the row updates.
    ctx->pht[1].nf = 777;
    ctx->pht[1].nt = 5;
    ctx->pht[1].thres = 9;
    pair_t *p = pair_at(ctx, 0);
    p->ntest = 3;
    p->nfeat = 41;
    // f1 .. rms: 34 doubles in record order, none of them short.
    double values[34];
    // The small term matters where the fraction alone is short: k = 1 gives 0.25 + 1e-13, which a
    // column written with few digits would bring back as plain 0.25.
    for (int k = 0; k < 34; ++k) values[k] = 1.0 / (k + 3) + k * 1e-13;
    // The copy treats f1 to rms as one unbroken run of 34 doubles; a field added between them
    // stops the build here.
    static_assert(offsetof(pair_t, rms) - offsetof(pair_t, f1) == 33 * sizeof(double));
    std::memcpy(reinterpret_cast<char *>(p) + offsetof(pair_t, f1), values, sizeof values);

    // With no update connection begun, each row update returns 0.
    EXPECT_EQ(vexa_update_photo(ctx, 2), 0);
    EXPECT_EQ(vexa_update_pair(ctx, 0), 0);
    EXPECT_EQ(vexa_update_pair_test(ctx, 0), 0);
    ASSERT_EQ(vexa_begin_update_pair(ctx), 1);
    ASSERT_EQ(vexa_begin_update_pair(ctx), 1);  // kept
    EXPECT_EQ(vexa_update_photo(ctx, 2), 1);
    // Photos are addressed by id and pairs by position: there is no photo 99, and position 1 is
    // past the only pair.
    EXPECT_EQ(vexa_update_photo(ctx, 99), 0);
    EXPECT_EQ(vexa_update_pair(ctx, 0), 1);
    EXPECT_EQ(vexa_update_pair(ctx, 1), 0);
    // The full row update stored 3, so the 8 found after the import shows that the test-count
    // update wrote its own value.
    p->ntest = 8;
    EXPECT_EQ(vexa_update_pair_test(ctx, 0), 1);
    vexa_end_update_pair(ctx);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_TRACK], nullptr);

    varelto::test::Context back;
    ASSERT_GT(vexa_import(back.get(), pr.path.c_str(), 0), 0);
    const pht_t *ph = vexa_get_pht(back.get(), 2);
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(ph->nf, 777);
    EXPECT_EQ(ph->nt, 5);
    EXPECT_EQ(ph->thres, 9);
    ASSERT_EQ(back->npair, 1);
    pair_t expect = *p;
    EXPECT_EQ(back->pair[0].ntest, 8);
    expect.ntest = 8;
    // A byte comparison covers the whole record, so the doubles must survive the database bit for
    // bit.
    EXPECT_EQ(std::memcmp(&back->pair[0], &expect, sizeof expect), 0);
}

// Stands in for a processing node: writes the per-item files of the folder
// layout directly.
void node_writes_photo(Project &pr, int id, int nfeat)
{
    auto db = pr.data_file(pr.dat_path(VEXA_DAT_FEAT) + std::to_string(id) + ".qvb", true);
    const std::string t = "num_" + std::to_string(id);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(db.exec(("create table " + t + "(nfeat); insert into " + t + " values(" + std::to_string(nfeat) +
                         ");")
                            .c_str()));
}

// Values step away from base: 0.5 gives f1 = 0.5 up to f9 = 8.5, and h1 = -0.5 down to h9 = -8.5.
// std::to_string keeps six decimals, so exact checks need a base that is short in decimal and
// exact in binary.
void node_writes_pair(Project &pr, int left, int right, int nfeat, double base)
{
    const std::string s = std::to_string(left) + "_" + std::to_string(right);
    auto db = pr.data_file(pr.dat_path(VEXA_DAT_MAT) + s + ".qvb", true);
    std::string f, h;
    for (int k = 0; k < 9; ++k) {
        f += (k ? "," : "") + std::to_string(base + k);
        h += (k ? "," : "") + std::to_string(-base - k);
    }
    ASSERT_TRUE(db.exec(("create table num_" + s + "(nfeat); insert into num_" + s + " values(" +
                         std::to_string(nfeat) + ");" + "create table fund_" + s +
                         "(f1,f2,f3,f4,f5,f6,f7,f8,f9); insert into fund_" + s + " values(" + f + ");" +
                         "create table homo_" + s + "(h1,h2,h3,h4,h5,h6,h7,h8,h9); insert into homo_" + s +
                         " values(" + h + ");")
                            .c_str()));
}

TEST(FolderRefresh, NodeResultsLandInContextAndProject)
{
    omp_set_num_threads(4);
    Project pr(2, 40);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    pr.ctx.add_pair(1, 2);  // written by a node
    pr.ctx.add_pair(1, 3);  // already counted: not read, rewritten
    pr.ctx.add_pair(2, 3);  // no file: neither read nor rewritten
    // A nonzero nfeat is what marks this pair as already counted. Its file will say 999, so a
    // remaining 12 proves the file was not read.
    pair_at(ctx, 1)->nfeat = 12;
    ASSERT_EQ(vexa_export_pair(ctx), 1);
    for (int id = 1; id <= 40; ++id)
        if (id != 7) node_writes_photo(pr, id, 1000 + id);
    ctx->pht[6].nf = 55;  // photo 7: no file, keeps its value
    node_writes_pair(pr, 1, 2, 321, 0.5);
    node_writes_pair(pr, 1, 3, 999, 7.5);

    ASSERT_EQ(vexa_update_photos(ctx), 1);
    ASSERT_EQ(vexa_update_pairs(ctx), 1);
    for (int id = 1; id <= 40; ++id) EXPECT_EQ(vexa_get_pht(ctx, id)->nf, id == 7 ? 55 : 1000 + id);
    EXPECT_EQ(pair_at(ctx, 0)->nfeat, 321);
    EXPECT_EQ(pair_at(ctx, 0)->f9, 8.5);
    EXPECT_EQ(pair_at(ctx, 0)->h1, -0.5);
    EXPECT_EQ(pair_at(ctx, 1)->nfeat, 12);
    EXPECT_EQ(pair_at(ctx, 1)->f1, 0.0);
    EXPECT_EQ(pair_at(ctx, 2)->nfeat, 0);

    auto db = pr.project_db();
    EXPECT_EQ(query_int(db.get(), "select nf from photo where id=40;"), 1040);
    // The 55 was set only in the context, so finding it here shows that rows are written even for
    // photos without a file.
    EXPECT_EQ(query_int(db.get(), "select nf from photo where id=7;"), 55);
    EXPECT_EQ(query_int(db.get(), "select nfeat from photopair where left=1 and right=2;"), 321);
    EXPECT_EQ(query_double(db.get(), "select h9 from photopair where left=1 and right=2;"), -8.5);
    EXPECT_EQ(query_int(db.get(), "select nfeat from photopair where left=1 and right=3;"), 12);
    EXPECT_EQ(query_int(db.get(), "select nfeat from photopair where left=2 and right=3;"), 0);

    // Some pairs only; an empty list still succeeds.
    pair_at(ctx, 0)->nfeat = 0;
    node_writes_pair(pr, 2, 3, 44, 100);
    // These are positions, not photo ids: 2 is pair (2,3), listed twice, and 17 is past the three
    // pairs; neither makes the call fail. Position 0 was zeroed while its file still holds 321, so
    // staying 0 proves that unlisted pairs are left alone.
    const int some[] = {2, 2, 17};
    EXPECT_EQ(vexa_update_some_pairs(ctx, 3, some), 1);
    EXPECT_EQ(pair_at(ctx, 0)->nfeat, 0);
    EXPECT_EQ(pair_at(ctx, 2)->nfeat, 44);
    EXPECT_EQ(vexa_update_some_pairs(ctx, 0, nullptr), 1);

    // Every pair from its file, on the update connection, which is closed.
    ASSERT_EQ(vexa_begin_update_pair(ctx), 1);
    EXPECT_EQ(vexa_update_match_pair(ctx), 1);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_TRACK], nullptr);
    EXPECT_EQ(pair_at(ctx, 0)->nfeat, 321);
    // Unlike vexa_update_pairs, this call rereads pairs that already have a count, so 12 gives way
    // to the file's 999.
    EXPECT_EQ(pair_at(ctx, 1)->nfeat, 999);
    EXPECT_EQ(query_int(db.get(), "select nfeat from photopair where left=1 and right=3;"), 999);
    EXPECT_EQ(query_double(db.get(), "select f1 from photopair where left=2 and right=3;"), 100.0);
}

TEST(FolderRefresh, SingleFileLayoutRefusesAndOpensNothing)
{
    Project pr(1);
    vexa_t *ctx = pr.ctx.get();
    pr.ctx.add_pair(1, 2);
    EXPECT_EQ(vexa_update_photos(ctx), 0);
    EXPECT_EQ(vexa_update_pairs(ctx), 0);
    // The empty list that succeeds in the folder layout is refused here, so the layout decides
    // before the list does.
    EXPECT_EQ(vexa_update_some_pairs(ctx, 0, nullptr), 0);
    EXPECT_EQ(vexa_update_match_pair(ctx), 0);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_TRACK], nullptr);

    // A folder-layout project whose database cannot be opened.
    Project broken(2);
    std::strcpy(broken.ctx->path, "");
    // The layout is accepted this time, so the 0 reports the failed open.
    EXPECT_EQ(vexa_update_photos(broken.ctx.get()), 0);
    EXPECT_EQ(vexa_update_pairs(broken.ctx.get()), 0);
}

}  // namespace
