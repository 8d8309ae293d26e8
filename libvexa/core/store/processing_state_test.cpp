// Processing-state tables and the clearing of a stage's data.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/testing/project_fixture.h"
#include "vexa/store.h"

namespace {

namespace fs = std::filesystem;
using varelto::test::Project;
using varelto::test::query_int;

// Checks, on project files in scratch folders, how processing progress is recorded and how a
// stage's data is cleared. The state tests open the update pair, call the update functions, then
// compare two copies of the result: the fields in the context and the rows read back through a
// separate connection. The clearing tests plant dummy files first, so they can tell what a clear
// deletes, what it spares and which row it zeroes. The last test runs the path removal alone,
// without a project.
void touch(const fs::path &p)
{
    // The stream below creates a file but not its folders, so they have to exist first.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(ProcessingState, UpdatesNeedTheConnectionAndLeaveOneRow)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    // Without an open update pair the call returns 0 and must leave the context's fields unchanged
    // too.
    EXPECT_EQ(vexa_update_tin_flow(ctx, 12, 1), 0);
    EXPECT_EQ(ctx->tin_flow.ntile, 0);

    ASSERT_EQ(vexa_begin_update_pair(ctx), 1);
    EXPECT_EQ(vexa_update_tin_flow(ctx, 5, 0), 1);
    // The second update must replace the row of the first, not add one beside it.
    EXPECT_EQ(vexa_update_tin_flow(ctx, 12, 1), 1);
    EXPECT_EQ(vexa_update_dpt_flow(ctx, 1, 2, 3, 1), 1);
    EXPECT_EQ(vexa_update_tex_flow(ctx, 4, 0), 1);
    EXPECT_EQ(vexa_update_dsm_flow(ctx, 6, 1), 1);
    EXPECT_EQ(vexa_update_dem_flow(ctx, 7, 1), 1);
    EXPECT_EQ(vexa_update_dom_flow(ctx, 8, 9, 1), 1);
    {
        // Inside a transaction of the connection's user the rows still land.
        ASSERT_TRUE(varelto::sql_exec(ctx->dat_db[VEXA_DAT_TRACK], "BEGIN;"));
        // SQLite refuses a BEGIN inside an open transaction, so the update has to work within the
        // one already begun here.
        EXPECT_EQ(vexa_update_tex_flow(ctx, 10, 1), 1);
        ASSERT_TRUE(varelto::sql_exec(ctx->dat_db[VEXA_DAT_TRACK], "COMMIT;"));
    }
    vexa_end_update_pair(ctx);
    EXPECT_EQ(ctx->tin_flow.ntile, 12);
    EXPECT_EQ(ctx->tin_flow.isfinish, 1);
    EXPECT_EQ(ctx->dom_flow.nmosaic, 9);

    auto db = pr.project_db();
    EXPECT_EQ(query_int(db.get(), "select count(*) from tin_flow;"), 1);
    // Packs both columns into one number: 12*10+1 = 121, whereas the replaced row (5, 0) would
    // give 50.
    EXPECT_EQ(query_int(db.get(), "select ntile*10+isfinish from tin_flow;"), 121);
    EXPECT_EQ(query_int(db.get(), "select ntile from tex_flow;"), 10);
    // Compares the stored table definition as text, so a change in column order or spacing fails
    // here.
    EXPECT_EQ(query_int(db.get(), "select lower(sql)='create table dom_flow(northo,nmosaic,isfinish)' from sqlite_master "
                                  "where name='dom_flow';"),
              1);

    // Opening the project loads the rows.
    varelto::test::Context back;
    ASSERT_GT(vexa_import(back.get(), pr.path.c_str(), 0), 0);
    EXPECT_EQ(back->dpt_flow.nlod, 3);
    EXPECT_EQ(back->dem_flow.ntile, 7);
}

TEST(ClearData, DenseRemovesDepthAndFilteredDepthAndResetsItsRow)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    for (int kind : {VEXA_DAT_DEPTH, VEXA_DAT_FDEPTH, VEXA_DAT_DENSE, VEXA_DAT_TIN}) touch(pr.dat_path(kind));
    // SQLite looks for a rollback journal under this name, so one left behind could be taken for
    // that of a later database.
    touch(pr.dat_path(VEXA_DAT_DENSE) + "-journal");
    ASSERT_EQ(vexa_begin_update_pair(ctx), 1);
    vexa_update_dpt_flow(ctx, 4, 3, 2, 1);
    vexa_update_tin_flow(ctx, 9, 1);

    vexa_clear_data(ctx, VEXA_DAT_DENSE);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_TRACK], nullptr);  // closed, although opened by the caller
    for (int kind : {VEXA_DAT_DEPTH, VEXA_DAT_FDEPTH, VEXA_DAT_DENSE})
        EXPECT_FALSE(fs::exists(pr.dat_path(kind))) << kind;
    EXPECT_FALSE(fs::exists(pr.dat_path(VEXA_DAT_DENSE) + "-journal"));
    EXPECT_TRUE(fs::exists(pr.dat_path(VEXA_DAT_TIN)));
    EXPECT_EQ(ctx->dpt_flow.ndepth, 0);
    EXPECT_EQ(ctx->dpt_flow.isfinish, 0);
    auto db = pr.project_db();
    // The row held 4, 3, 2 and 1, which sum to 10 before the clear.
    EXPECT_EQ(query_int(db.get(), "select ndepth+nfusion+nlod+isfinish from dpt_flow;"), 0);
    EXPECT_EQ(query_int(db.get(), "select ntile from tin_flow;"), 9);

    // The geometry file goes; no state table is touched.
    touch(pr.dat_path(VEXA_DAT_GEO));
    vexa_clear_data(ctx, VEXA_DAT_GEO);
    EXPECT_FALSE(fs::exists(pr.dat_path(VEXA_DAT_GEO)));
    EXPECT_EQ(query_int(db.get(), "select ntile from tin_flow;"), 9);
}

TEST(ClearData, OrthophotoFoldersLoseTheirFilesButKeepSubfolders)
{
    Project pr(2);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    const std::string dom = pr.dat_path(VEXA_DAT_DOM);    // a file in both layouts
    const std::string sdom = pr.dat_path(VEXA_DAT_SDOM);
    // The folder names below come from cutting these four characters, as "dsm.qvb" gives "dsm".
    ASSERT_EQ(dom.substr(dom.size() - 4), ".qvb");
    const fs::path dom_dir = dom.substr(0, dom.size() - 4), sdom_dir = sdom.substr(0, sdom.size() - 4);
    for (const fs::path &p : {fs::path(dom), fs::path(sdom), dom_dir / "1.qvb", dom_dir / "2.qvb",
                              dom_dir / "keep" / "3.qvb", sdom_dir / "4.qvb"})
        touch(p);
    ASSERT_EQ(vexa_begin_update_pair(ctx), 1);
    vexa_update_dom_flow(ctx, 5, 6, 1);
    vexa_end_update_pair(ctx);

    // The pair is already closed, so the clear must reset the row without the caller's connection.
    // One call covers both the DOM and SDOM kinds.
    vexa_clear_data(ctx, VEXA_DAT_DOM);
    EXPECT_FALSE(fs::exists(dom));
    EXPECT_FALSE(fs::exists(sdom));
    EXPECT_FALSE(fs::exists(dom_dir / "1.qvb"));
    EXPECT_FALSE(fs::exists(sdom_dir / "4.qvb"));
    EXPECT_TRUE(fs::is_directory(dom_dir));
    EXPECT_TRUE(fs::is_directory(sdom_dir));
    EXPECT_TRUE(fs::exists(dom_dir / "keep" / "3.qvb"));
    auto db = pr.project_db();
    EXPECT_EQ(query_int(db.get(), "select northo+nmosaic+isfinish from dom_flow;"), 0);

    // A folder-layout kind: only the files inside its folder.
    const std::string dense = pr.dat_path(VEXA_DAT_DENSE);
    ASSERT_EQ(dense.back(), '/');
    touch(fs::path(dense) / "7.qvb");
    vexa_clear_data(ctx, VEXA_DAT_DENSE);
    EXPECT_TRUE(fs::is_directory(dense));
    EXPECT_TRUE(fs::is_empty(dense));
}

TEST(RemovePath, MissingPathsAndLinksAreLeftAlone)
{
    varelto::test::ScratchDir dir;
    remove_path(dir.file("missing").c_str());
    // Null and empty paths must return without a crash.
    remove_path(nullptr);
    remove_path("");
    const fs::path target = dir.path() / "elsewhere" / "precious.qvb";
    touch(target);
    const fs::path folder = dir.path() / "data";
    fs::create_directories(folder);
    // The link sits in the folder being emptied while its target lies outside, so following it
    // would destroy unrelated data.
    fs::create_symlink(target, folder / "link.qvb");
    touch(folder / "a.qvb");
    remove_path((folder.string() + "/").c_str());
    EXPECT_FALSE(fs::exists(folder / "a.qvb"));
    EXPECT_TRUE(fs::exists(target));
    // Named directly, the same file does go, so it survived above because it was reached only
    // through the link.
    remove_path(target.c_str());
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
