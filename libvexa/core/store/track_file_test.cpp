// The track data file: the sparse model written and read whole.

#include <string>

#include <gtest/gtest.h>

#include "core/testing/damaged_table.h"
#include "core/testing/project_test_util.h"
#include "sqlite_db.h"
#include "test_support.h"
#include "vexa/store.h"

namespace {

using varelto::SqliteDb;
using varelto::test::cell_int;
using varelto::test::Context;
using varelto::test::ScratchDir;

// Static counters, because the callbacks are plain functions registered without a context. They
// outlive the unregistering, so a test can still read the totals afterwards.
struct ProgressCount {
    static inline int total = 0;
    static inline int begins = 0;
    static inline int steps = 0;
    static int32_t begin(vexa_t *ctx, void *)
    {
        // The total is read when a phase begins, and steps restarts at 0, so both describe the
        // latest phase alone: an import after an export replaces the export's numbers.
        total = ctx->prog.total;
        ++begins;
        steps = 0;
        return 0;
    }
    static int32_t step(vexa_t *, void *)
    {
        ++steps;
        return 0;
    }
};

// Photos are added before the project is saved, and get the ids 1 to photos that the tests use in
// their observations. The function has to return void because ASSERT_EQ leaves it with a plain
// return.
void make_track_project(Context &c, const ScratchDir &dir, int photos)
{
    for (int i = 0; i < photos; ++i) c.add_photo();
    ASSERT_EQ(vexa_export(c.get(), dir.file("p.qva").c_str()), 1);
}

TEST(TrackFile, ModelRoundTripsWithProgress)
{
    ScratchDir dir;
    Context c;
    make_track_project(c, dir, 3);
    for (int i = 0; i < 250; ++i) {
        // Each point is seen in photo 1 and, by turns, in photo 2 (even i) or 3 (odd i). The types
        // cycle through 1 to 5.
        const int id = c.add_point({1, 2 + i % 2}, 1 + i % 5);
        wpt_t *w = vexa_get_wpt(c.get(), id);
        w->x = 1000.125 + i;
        w->vz = -0.5;
        w->coord = 1;
        w->red = 200;
        w->blue = 7;
        w->xpt[1].sfm_state = 3;
        w->xpt[1].u1 = 0.25;
    }
    vexa_set_prog_cb(ProgressCount::begin, ProgressCount::step, nullptr);
    ASSERT_EQ(vexa_export_wpt(c.get()), 1);
    EXPECT_EQ(ProgressCount::total, 250); /* 2 x 250 / divider 2 */
    // Both loops of the export step on every second point, j = 0, 2, ... 248: 125 steps for the
    // points and 125 for their observations.
    EXPECT_EQ(ProgressCount::steps, 250);

    // A second context without points, so whatever it holds after the import came from the file.
    // It needs the same path and key to open that file, and photos of its own for the visibility
    // lists to be filled.
    Context back;
    std::strcpy(back->path, c->path);
    std::memcpy(back->data_key, c->data_key, sizeof back->data_key);
    for (int i = 0; i < 3; ++i) back.add_photo();
    ASSERT_EQ(vexa_import_wpt(back.get()), 1);
    vexa_set_prog_cb(nullptr, nullptr, nullptr);
    EXPECT_EQ(ProgressCount::total, 107); /* 750 rows / divider 7 */

    ASSERT_EQ(back->nwpt, 250);
    EXPECT_EQ(back->cap_wpt, 250);
    EXPECT_EQ(back->last_wpt, 250);
    const wpt_t *w = vexa_get_wpt(back.get(), 250);
    ASSERT_NE(w, nullptr);
    // The last point has i = 249, so x is 1000.125 + 249. The fraction is exact in binary, which
    // allows comparing without a tolerance.
    EXPECT_EQ(w->x, 1249.125);
    EXPECT_EQ(w->vz, -0.5);
    EXPECT_EQ(w->type, c->wpt[249].type);
    EXPECT_EQ(w->red, 200);
    ASSERT_EQ(w->nxpt, 2);
    EXPECT_EQ(w->xpt[1].sfm_state, 3);
    EXPECT_EQ(w->xpt[1].u1, 0.25);
    // The export writes the owning point's id into this column, not the observation's own iw.
    EXPECT_EQ(w->xpt[1].iw, 250);
    EXPECT_EQ(vexa_get_pht(back.get(), 1)->nvis, 250);
    // The import rebuilds the lists from the observations: photo 3 was used for odd i only, half
    // of the 250 points.
    EXPECT_EQ(vexa_get_pht(back.get(), 3)->nvis, 125);
}

TEST(TrackFile, OldEightColumnFilesAndScatteredRunsAreRead)
{
    ScratchDir dir;
    Context c;
    make_track_project(c, dir, 2);
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(c.get(), VEXA_DAT_TRACK, path);
    {
        // The tables are written by hand, with xpoint lacking the ninth column, sfm_state. The
        // inner block ends the connection before the import opens the file.
        SqliteDb db = varelto::test::open_data(c.get(), path);
        ASSERT_TRUE(db.exec(
            "create table wpoint (id integer primary key,type,code,x,y,z,m,mx,my,mz,vx,vy,vz,coord,red,green,blue);"
            "insert into wpoint values(3,5,-1,1,2,3,0,0,0,0,0,0,0,1,456,0,0);"
            "insert into wpoint values(7,5,-1,4,5,6,0,0,0,0,0,0,0,1,0,0,0);"
            "create table xpoint (id,code,iphoto,iw,u,v,u1,v1);"
            "insert into xpoint values(10,0,1,3,1.5,2.5,0,0);"
            "insert into xpoint values(11,0,1,7,1.5,2.5,0,0);"
            "insert into xpoint values(12,0,2,3,3.5,4.5,0,0);"
            "insert into xpoint values(13,0,2,5,0,0,0,0);"
            "insert into xpoint values(14,0,2,99,0,0,0,0);"));
    }
    ASSERT_EQ(vexa_import_wpt(c.get()), 1);
    EXPECT_EQ(c->nwpt, 2);
    EXPECT_EQ(c->last_wpt, 7);
    // Observation 13 names point 5, which is below last_wpt but has no row, and observation 14
    // names 99, beyond last_wpt. The import drops both and still succeeds.
    EXPECT_EQ(vexa_get_wpt(c.get(), 5), nullptr);
    const wpt_t *w3 = vexa_get_wpt(c.get(), 3);
    ASSERT_NE(w3, nullptr);
    // Colours are cut to 8 bits on reading, so 456 becomes 200.
    EXPECT_EQ(w3->red, 456 & 0xFF);
    ASSERT_EQ(w3->nxpt, 2); /* two runs, both appended */
    EXPECT_EQ(w3->xpt[1].u, 3.5);
    EXPECT_EQ(w3->xpt[1].sfm_state, 0);
    EXPECT_EQ(vexa_get_wpt(c.get(), 7)->nxpt, 1);
    // Photo 2 has three rows in the file, but just the one of point 3 found an owner.
    EXPECT_EQ(vexa_get_pht(c.get(), 2)->nvis, 1);
}

TEST(TrackFile, FailedExportKeepsThePreviousModel)
{
    ScratchDir dir;
    Context c;
    make_track_project(c, dir, 2);
    for (int i = 0; i < 10; ++i) c.add_point({1, 2});
    ASSERT_EQ(vexa_export_wpt(c.get()), 1);

    // Two points with one id make the point insert fail half-way.
    c.add_point({1});
    // Index 10 is the eleventh point. By the time its insert fails, the old tables are dropped and
    // ten new rows are in, all inside the transaction that gets rolled back.
    c->wpt[10].id = 4;
    EXPECT_EQ(vexa_export_wpt(c.get()), 0);

    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(c.get(), VEXA_DAT_TRACK, path);
    SqliteDb db = varelto::test::open_data(c.get(), path);
    EXPECT_EQ(cell_int(db.get(), "select count(*) from wpoint;"), 10);
    // Ten points with two observations each, as in the first export. The point added later had
    // one, so a partly written model would not give this count.
    EXPECT_EQ(cell_int(db.get(), "select count(*) from xpoint;"), 20);
    EXPECT_EQ(cell_int(db.get(), "select count(*) from pragma_table_info('xpoint');"), 9);

    // An empty model leaves both tables present and empty.
    vexa_clear_wpt(c.get());
    // With no points neither insert loop runs, but the tables are still dropped, created and
    // committed. The connection opened above sees the new state.
    ASSERT_EQ(vexa_export_wpt(c.get()), 1);
    EXPECT_EQ(cell_int(db.get(), "select count(*) from wpoint;"), 0);
    EXPECT_EQ(cell_int(db.get(), "select count(*) from xpoint;"), 0);
}

}  // namespace

namespace {

TEST(TrackFile, UnreadableFileFailsAndKeepsTheModelInMemory)
{
    ScratchDir dir;
    Context c;
    make_track_project(c, dir, 2);
    for (int i = 0; i < 300; ++i) c.add_point({1, 2});
    ASSERT_EQ(vexa_export_wpt(c.get()), 1);
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(c.get(), VEXA_DAT_TRACK, path);

    // Another data key: the file cannot be read.
    char key[128];
    std::memcpy(key, c->data_key, sizeof key);
    // One flipped bit makes it a different key. The import then fails on opening, before it reads
    // any table.
    c->data_key[0] ^= 1;
    EXPECT_EQ(vexa_import_wpt(c.get()), 0);
    std::memcpy(c->data_key, key, sizeof key);
    EXPECT_EQ(c->nwpt, 300);
    ASSERT_NE(vexa_get_wpt(c.get(), 300), nullptr);
    EXPECT_EQ(vexa_get_wpt(c.get(), 300)->nxpt, 2);

    // A damaged observation table: no half-read model is reported as read.
    varelto::test::damage_table_page(path, "xpoint", [&] { return varelto::test::open_data(c.get(), path); });
    // The points can still be read here; the failure comes from the observations. The model in
    // memory survives because the import releases it only after both tables were read completely.
    EXPECT_EQ(vexa_import_wpt(c.get()), 0);
    EXPECT_EQ(c->nwpt, 300);
    EXPECT_EQ(vexa_get_wpt(c.get(), 300)->nxpt, 2);
}

// Ids that hold no 32-bit integer are damage: read as 0 or cut to 32 bits
// they would name another tie point, feature or photo, and the next save
// would store that. The import fails naming the id, the model in memory
// stays, and no save replaces the file until the caller allows it.
TEST(TrackFile, IdsThatAreNoIntegersAreDamage)
{
    // The field says holds the end of the expected message, from the record kind to the offending
    // value as stored.
    const struct Case {
        const char *what, *sql, *says;
    } cases[] = {
        {"a tie point id beyond 32 bits", "update wpoint set id=4294967297 where id=2;",
         "a tie point has the id 4294967297"},
        {"a text feature id", "update xpoint set id='f12' where rowid=1;",
         "an observation of a tie point has the feature id f12"},
        {"a real photo id", "update xpoint set iphoto=1.5 where rowid=2;",
         "an observation of a tie point has the photo id 1.5"},
        {"a text point id", "update xpoint set iw='P3' where rowid=3;",
         "an observation of a tie point has the point id P3"},
    };
    // Every case gets its own directory and context, since a failed import leaves a mark that
    // blocks later saves of that file. The id 4294967297 is 2^32 + 1: cut to 32 bits it would
    // become 1, the id of another point.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir dir;
        Context c;
        make_track_project(c, dir, 2);
        for (int i = 0; i < 3; ++i) c.add_point({1, 2});
        ASSERT_EQ(vexa_export_wpt(c.get()), 1);
        char path[VEXA_DAT_PATH_MAX];
        vexa_get_dat_path(c.get(), VEXA_DAT_TRACK, path);
        {
            SqliteDb db = varelto::test::open_data(c.get(), path);
            ASSERT_TRUE(db.exec(k.sql));
        }
        // Taken after the damage was written, so the comparison at the end covers just the import
        // and the refused export.
        const std::string bytes = varelto::test::file_bytes(path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_import_wpt(c.get()), 0);
        EXPECT_EQ(vexa_export_wpt(c.get()), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("vexa_import_wpt: data file ") + path + ": damaged: " + k.says),
                  std::string::npos)
            << err;
        EXPECT_EQ(c->nwpt, 3);
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary file.
        EXPECT_TRUE(varelto::test::file_bytes(path) == bytes) << "the file changed";
    }
}

}  // namespace
