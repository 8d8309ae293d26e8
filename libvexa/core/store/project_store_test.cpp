// The project database: whole-project round trip, the stored texts of the
// format, migrations from older formats, wrong keys and failed writes.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/damaged_table.h"
#include "core/testing/project_test_util.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "sqlite_db.h"
#include "test_support.h"
#include "vexa/store.h"

namespace {

namespace fs = std::filesystem;
using varelto::SqliteDb;
using varelto::test::cell_int;
using varelto::test::cell_text;
using varelto::test::Context;
using varelto::test::file_bytes;
using varelto::test::open_project;
using varelto::test::ScratchDir;

// Equal within a stored precision (absolute) and the 15 significant digits in
// which the reader receives numbers as text.
bool near(double a, double b, double precision = 0.0)
{
    // The relative part covers numbers read back from 15-digit text: for 500100.1234 it allows
    // about 5e-9. The absolute `precision` covers rounding to a fixed number of decimals, which
    // matters for small values such as 0.004. A NaN on either side makes the comparison false.
    return std::fabs(a - b) <= precision + 1e-14 * std::fmax(std::fabs(a), std::fabs(b));
}

// EXPECT_PRED3 prints both values and the precision when the check fails, which EXPECT_TRUE around
// the call would not do.
#define EXPECT_NEAR_P(a, b, p) EXPECT_PRED3(near, a, b, p)

// Compares one parameter set after a round trip. The tolerance of each group follows from how
// camera_params in the writer prints it.
void expect_params_equal(const cam_param_t &a, const cam_param_t &b)
{
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // The writer prints these with 12 decimals, so rounding moves a value by at most half of the
    // last one, 5e-13. Only the first entry spells out std::pair: the element type of the list is
    // deduced from it, and the bare braces convert to it.
    for (auto [x, y] : {std::pair{a.fx, b.fx}, {a.fy, b.fy}, {a.px, b.px}, {a.cx, b.cx}, {a.cy, b.cy}})
        EXPECT_NEAR_P(x, y, 5e-13);
    // Printed with 17 significant digits, these lose nothing on the way into the file, so only the
    // relative tolerance for the reader's text applies.
    for (auto [x, y] : {std::pair{a.k1, b.k1}, {a.k2, b.k2}, {a.k3, b.k3}, {a.k4, b.k4}, {a.p1, b.p1}, {a.p2, b.p2}})
        EXPECT_NEAR_P(x, y, 0.0);
    EXPECT_EQ(a.type, b.type);
}

// Exports a populated context, imports it into a fresh one and compares the fields, then opens the
// file itself to check the stored values. EXPECT_EQ against a decimal literal works where the
// writer rounds to few decimals, since the stored text and the literal then give the same double.
TEST(ProjectStore, RoundTripKeepsEveryRecordAndTheStoredTexts)
{
    ScratchDir dir;
    // The name has two dots because the project folder loses only the last extension: site.b.qva
    // has to give site.b.
    const std::string path = dir.file("site.b.qva");
    Context src;
    varelto::test::populate(src);
    ASSERT_EQ(vexa_export(src.get(), path.c_str()), 1);
    EXPECT_STREQ(src->path, path.c_str());
    // This writer and the next take the path from the context, where vexa_export has just stored
    // it, so they cannot come first. vexa_export itself writes neither posdata nor elecfg; without
    // these two calls the raw, pos and elecfg comparisons would find nothing stored.
    ASSERT_EQ(vexa_export_pos(src.get()), 1);
    ASSERT_EQ(vexa_export_elecfg(src.get()), 1);

    // The file is encrypted, and the folders exist (single-file layout).
    EXPECT_NE(file_bytes(path).rfind("SQLite format 3", 0), 0u);
    EXPECT_TRUE(fs::is_directory(dir.file("site.b/thumb")));
    EXPECT_TRUE(fs::is_directory(dir.file("site.b/report")));
    EXPECT_FALSE(fs::exists(dir.file("site.b/feat")));

    Context dst;
    // A successful import returns the format version it has read, here the 78 that vexa_export
    // stamps, and 0 means failure.
    ASSERT_EQ(vexa_import(dst.get(), path.c_str(), 0), 78);
    vexa_t *a = src.get();
    vexa_t *b = dst.get();
    EXPECT_EQ(b->version, 78);
    EXPECT_STREQ(b->path, path.c_str());
    // After its commit the export copies the stored key back into src, so both contexts must hold
    // the same 128 bytes. A string comparison would stop at the first zero byte.
    EXPECT_EQ(std::memcmp(a->data_key, b->data_key, sizeof a->data_key), 0);
    EXPECT_FALSE(varelto::data_key_unset(b));
    EXPECT_EQ(b->pid, 4711);
    EXPECT_EQ(b->type, 2);
    EXPECT_EQ(b->edition, 1);
    EXPECT_EQ(b->pathuseid, 1);

    // Settings, at their stored precisions.
    EXPECT_EQ(b->featcfg.peakThreshold, 0.119999997318);
    // The codecfg row holds integers only, which the round trip cannot round, so a comparison of
    // the bytes is possible.
    EXPECT_EQ(std::memcmp(&a->codecfg, &b->codecfg, sizeof a->codecfg), 0);
    EXPECT_EQ(b->featcfg.nfeat, a->featcfg.nfeat);
    EXPECT_EQ(b->featcfg.nmatch, a->featcfg.nmatch);
    EXPECT_EQ(b->featcfg.npair, a->featcfg.npair);
    EXPECT_EQ(b->featcfg.bestgpu, -1);
    EXPECT_EQ(b->featcfg.level, a->featcfg.level);
    EXPECT_EQ(b->sbacfg.k4, 1);
    EXPECT_EQ(b->sbacfg.gpsh, 0.03);
    EXPECT_EQ(b->sbacfg.gpsv, 0.05);
    EXPECT_EQ(b->sbacfg.iter, a->sbacfg.iter);
    // Printed with %.3f, so a number with three decimals comes back. The same holds for egmdelta
    // and the rms of sbares below.
    EXPECT_EQ(b->poscfg.groundheight, 12.346);
    EXPECT_EQ(b->poscfg.usepos, 1);
    EXPECT_EQ(b->tincfg.sample, 2.125);
    EXPECT_EQ(b->tincfg.trinum, a->tincfg.trinum);
    EXPECT_STREQ(b->projcfg.args, a->projcfg.args);
    EXPECT_EQ(b->projcfg.egmdelta, -12.346);
    EXPECT_EQ(b->sbares.nw, 1234);
    EXPECT_EQ(b->sbares.rms, 0.457);
    EXPECT_NEAR_P(b->ext_align.xs, a->ext_align.xs, 5e-13);
    EXPECT_EQ(b->ext_align.rms, 0.0123);
    EXPECT_EQ(b->elecfg.data_source, 1);
    EXPECT_EQ(b->elecfg.common_dist, a->elecfg.common_dist);
    EXPECT_EQ(b->elecfg.feature_dist, a->elecfg.feature_dist);

    ASSERT_EQ(b->ncam, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b->cam[i].id, a->cam[i].id);
        EXPECT_STREQ(b->cam[i].name, a->cam[i].name);
        expect_params_equal(a->cam[i].nominal, b->cam[i].nominal);
        expect_params_equal(a->cam[i].calib, b->cam[i].calib);
    }
    EXPECT_EQ(b->cam[2].nominal.type, 1);

    ASSERT_EQ(b->npht, 50);
    EXPECT_EQ(b->last_pht, 50);
    for (int i = 0; i < 50; ++i) {
        const pht_t &p = a->pht[i];
        const pht_t &q = b->pht[i];
        EXPECT_EQ(q.id, p.id);
        EXPECT_STREQ(q.path, p.path);
        EXPECT_EQ(q.icam, p.icam);
        EXPECT_EQ(q.nf, p.nf);
        EXPECT_EQ(q.nt, p.nt);
        // The photo table stores the number of features, nf, but not the features, so an imported
        // photo has no array.
        EXPECT_EQ(q.fpt, nullptr);
        EXPECT_EQ(q.scale, p.scale);
        // Reads an orientation as an array starting at xs, which relies on its doubles lying next
        // to each other. Index 6, the rms, is compared for ori only, because posdata stores six
        // values each for raw and pos.
        for (int k = 0; k < 7; ++k) {
            // The photo writers bind these numbers as doubles instead of printing them, so there
            // is no absolute rounding to allow for.
            EXPECT_NEAR_P((&q.ori.xs)[k], (&p.ori.xs)[k], 0.0);
            if (k < 6) {
                EXPECT_NEAR_P((&q.raw.xs)[k], (&p.raw.xs)[k], 0.0);
                EXPECT_NEAR_P((&q.pos.xs)[k], (&p.pos.xs)[k], 0.0);
            }
        }
        EXPECT_EQ(q.fisheye, p.fisheye);
        EXPECT_NEAR_P(q.k1, p.k1, 0.0);
        EXPECT_STREQ(q.b1, "Red");
        EXPECT_STREQ(q.b2, "Green");
        EXPECT_STREQ(q.b3, p.b3);
        EXPECT_EQ(q.a3, p.a3);
        EXPECT_EQ(q.hb2, p.hb2);
    }
    ASSERT_EQ(b->npair, a->npair);
    // Compared as bytes, so the populated doubles have to survive the reader's 15 digits
    // unchanged.
    EXPECT_EQ(std::memcmp(a->pair, b->pair, sizeof(pair_t) * a->npair), 0);
    ASSERT_EQ(b->nctrl, 2);
    // The quotes come through because names are bound as parameters; formatted into the SQL they
    // would end the string literal.
    EXPECT_STREQ(b->ctrl[1].name, "GCP 'north'");
    EXPECT_EQ(b->ctrl[0].x, 500100.1234);
    EXPECT_EQ(b->ctrl[1].type, 3);
    ASSERT_EQ(b->nscale, 2);
    EXPECT_EQ(b->scale[0].length, 283.123456789);

    // The stored values, as the cipher-enabled SQLite shows them.
    SqliteDb db = open_project(path);
    EXPECT_EQ(cell_text(db.get(), "select version||','||edition||','||pathuseid from version;"), "78,1,1");
    EXPECT_EQ(cell_text(db.get(), "select peakThreshold from featcfg;"), "0.119999997318");
    EXPECT_EQ(cell_text(db.get(), "select typeof(peakThreshold) from featcfg;"), "real");
    // SQLite shows a REAL as 2.0 and an INTEGER as 2, so this checks the stored type as well as
    // the value.
    EXPECT_EQ(cell_text(db.get(), "select maxangle from featcfg;"), "2.0");
    EXPECT_EQ(cell_text(db.get(), "select egmdelta from projcfg;"), "-12.346");
    EXPECT_EQ(cell_text(db.get(), "select groundheight from poscfg;"), "12.346");
    EXPECT_EQ(cell_text(db.get(), "select ctrl||' '||gpsh||' '||k4 from sbacfg;"), "0.005 0.03 1");
    // Compared inside SQL because turning the columns into text would cut them to 15 digits, while
    // fx has 16 significant digits here and k1 has 17.
    EXPECT_EQ(cell_text(db.get(), "select fx=4123.456789012345 and k1=-0.12345678901234568 from camera where id=1;"),
              "1");
    EXPECT_EQ(cell_text(db.get(), "select phi from ext_align;"), "0.00123456789");
    EXPECT_EQ(cell_text(db.get(), "select name from camera where id=2;"), a->cam[1].name);
    EXPECT_EQ(cell_text(db.get(), "select count(*) from camera;"), "3");
    EXPECT_EQ(cell_text(db.get(), "select b3 from photoext where id=8;"), "NIR 'edge'");
    EXPECT_EQ(cell_text(db.get(), "select typeof(a1) from photoharmo where id=1;"), "real");
    EXPECT_EQ(cell_int(db.get(), "select count(*) from photopair;"), 60);
    // For a blob, length() counts bytes, zero bytes included, so 128 shows that the key is stored
    // whole.
    EXPECT_EQ(cell_int(db.get(), "select length(key) from datakey;"), 128);
}

TEST(ProjectStore, FolderLayoutCreatesKindFoldersAndEveryProjectGetsItsOwnDataKey)
{
    ScratchDir dir;
    Context a;
    Context b;
    // Edition 2 makes create_project_folders add a folder for each data kind; b keeps its initial
    // edition and gets none of them.
    a->edition = 2;
    ASSERT_EQ(vexa_export(a.get(), dir.file("p1.qva").c_str()), 1);
    ASSERT_EQ(vexa_export(b.get(), dir.file("p2.qva").c_str()), 1);
    // These names mirror the kinds from VEXA_DAT_FEAT to VEXA_DAT_CONTOUR that the writer walks
    // through. A kind added in that range is not tested until it is listed here.
    for (const char *kind : {"feat", "mat", "track", "depth", "fdepth", "dense", "tin", "tex", "geo", "dsm", "dem",
                             "sdom", "dom", "contour"})
        EXPECT_TRUE(fs::is_directory(dir.path() / "p1" / kind)) << kind;
    EXPECT_FALSE(fs::exists(dir.path() / "p2" / "feat"));
    // Both files are new and both contexts are empty, so each export had to obtain a key of its
    // own.
    EXPECT_NE(std::memcmp(a->data_key, b->data_key, 128), 0);

    // An empty project has its settings rows and empty record tables.
    SqliteDb db = open_project(dir.file("p2.qva"));
    // The settings writers delete and then insert, so each of these tables has exactly one row
    // even when nobody has filled the context.
    for (const char *table : {"version", "project", "featcfg", "codecfg", "sbacfg", "poscfg", "tincfg", "projcfg",
                              "ext_align", "sbares"})
        EXPECT_EQ(cell_int(db.get(), std::string("select count(*) from ") + table), 1) << table;
    for (const char *table : {"photo", "photoext", "photoharmo", "photopair", "ctrlpoint", "scale", "camera", "calib"})
        EXPECT_EQ(cell_int(db.get(), std::string("select count(*) from ") + table), 0) << table;
    // cell_text returns a text starting with <error when the statement fails. It has to fail here,
    // because vexa_export does not create posdata.
    EXPECT_EQ(cell_text(db.get(), "select count(*) from posdata;").rfind("<error", 0), 0u);

    // A context without a key takes the one the file holds.
    Context c;
    // Rewrites p2.qva from an empty context. choose_data_key finds no key in c and falls back to
    // the stored one, so data files written under that key stay readable.
    ASSERT_EQ(vexa_export(c.get(), dir.file("p2.qva").c_str()), 1);
    EXPECT_EQ(std::memcmp(c->data_key, b->data_key, 128), 0);
}

TEST(ProjectStore, WrongKeyRefusesExportAndImportAndLeavesTheFileAlone)
{
    ScratchDir dir;
    const std::string path = dir.file("p.qva");
    Context src;
    varelto::test::populate(src, 5, 4);
    ASSERT_EQ(vexa_export(src.get(), path.c_str()), 1);
    // The whole file is kept for comparison, so that a refused call which wrote even one byte
    // would be noticed.
    const std::string before = file_bytes(path);

    // The key is not tied to a context: from here on the calls through src use it too, until the
    // nullptr below brings back the key under which the file was written.
    vexa_set_project_key("another key 1234");
    Context other;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_export(other.get(), path.c_str()), 0);
    EXPECT_EQ(vexa_import(other.get(), path.c_str(), 0), 0);
    // src still has its path from the first export, so this writer and the pair reader get as far
    // as opening the file and must be refused there.
    EXPECT_EQ(vexa_export_photo(src.get()), 0);
    EXPECT_EQ(vexa_import_pair(src.get()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Needed before the import at the end, and before other tests in the same process open their
    // projects.
    vexa_set_project_key(nullptr);

    EXPECT_NE(err.find("vexa_export: cannot decrypt SQLite project: "), std::string::npos) << err;
    EXPECT_NE(err.find("vexa_import: cannot decrypt SQLite project: "), std::string::npos) << err;
    EXPECT_EQ(err.find("another key"), std::string::npos);
    // vexa_export copies the path into the context only after its commit, so a refused export
    // leaves it empty.
    EXPECT_EQ(other->path[0], '\0');
    EXPECT_EQ(other->npht, 0);
    EXPECT_EQ(file_bytes(path), before);

    Context back;
    EXPECT_EQ(vexa_import(back.get(), path.c_str(), 0), 78);
    EXPECT_EQ(back->npht, 5);
}

// The tests' independent reader, Debian's sqlite3 shell on the cipher-enabled
// SQLite, opens the project under its key and a data file under the 128-byte
// data key, and fails cleanly under a wrong one.
TEST(ProjectStore, CipherShellReadsTheStoreAndRefusesAWrongKey)
{
    using varelto::test::sqlite3_cipher;
    using varelto::test::sqlite3_cipher_value;
    ScratchDir dir;
    // The blank and the dash work only if the path reaches the shell as one argument; split at the
    // blank, the rest would look like an option.
    const std::string path = dir.file("shell -x.qva");
    Context src;
    varelto::test::populate(src, 5, 4);
    ASSERT_EQ(vexa_export(src.get(), path.c_str()), 1);
    const std::string key = varelto::project_key();

    EXPECT_EQ(sqlite3_cipher_value(path, key, "select count(*) from photo;"), "5");
    // Two statements print one line each, which the helper returns as a single text.
    EXPECT_EQ(sqlite3_cipher_value(path, key, "select count(*) from photopair; select length(key) from datakey;"),
              "4\n128");
    // The shell runs on the cipher library (the real source id answers the
    // SQL function), not on the system's SQLite.
    EXPECT_EQ(sqlite3_cipher_value(path, key, "select sqlite3mc_version() like 'SQLite3 Multiple Ciphers %';"), "1");
    // SQLITE_SOURCE_ID is pasted into the SQL at compile time, so the query compares the shell's
    // library with the header that the tests are built with.
    EXPECT_EQ(sqlite3_cipher_value(path, key, "select sqlite_source_id() = '" SQLITE_SOURCE_ID "';"), "1");

    // A data file, under the project's data key.
    const std::string track = varelto::data_path(src.get(), VEXA_DAT_TRACK);
    {
        // This connection closes at the end of the block, before the shell opens the same file.
        SqliteDb db;
        ASSERT_TRUE(varelto::open_data_file(db, src.get(), track.c_str(), true));
        ASSERT_EQ(sqlite3_exec(db.get(), "create table t(x); insert into t values(42);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // Built with an explicit length, because a zero byte in the key would otherwise end the string
    // early.
    const std::string data_key(src->data_key, sizeof src->data_key);
    EXPECT_EQ(sqlite3_cipher_value(track, data_key, "select x from t;"), "42");

    const std::string before = file_bytes(path);
    // The second wrong key is the valid key of the data files; it must not open the project.
    for (const std::string &wrong : {std::string("another key 1234"), data_key}) {
        const varelto::test::ShellOutput r = sqlite3_cipher(path, wrong, "select count(*) from photo;");
        // Checked apart from the status, since a shell that could not be started might also give a
        // non-zero status.
        EXPECT_TRUE(r.ran);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
    }
    EXPECT_EQ(file_bytes(path), before);
}

TEST(ProjectStore, FailedWriteKeepsThePreviousProjectComplete)
{
    ScratchDir dir;
    const std::string path = dir.file("p.qva");
    Context good;
    varelto::test::populate(good, 20, 10);
    ASSERT_EQ(vexa_export(good.get(), path.c_str()), 1);
    // Creates posdata, which the pos comparison at the end reads and which the failing
    // vexa_export_pos must leave as it is.
    ASSERT_EQ(vexa_export_pos(good.get()), 1);
    const std::string before = file_bytes(path);

    // A second photo with an id that is already taken makes its insert fail
    // after camera and photo rows have been written in the transaction.
    Context bad;
    varelto::test::populate(bad, 30, 10);
    // Rows 0 to 24 go in, then row 25 repeats the id of row 3 and fails. RowInsert marks the
    // writer as failed, and the commit is skipped.
    bad->pht[25].id = bad->pht[3].id;
    // The project row is written before the photos, so 99 would show up in the import below if
    // that part outlived the failure.
    bad->pid = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_export(bad.get(), path.c_str()), 0);
    // The failed export left the path of this context empty, and the per-table writers have no
    // other source for it.
    std::strcpy(bad->path, path.c_str());
    EXPECT_EQ(vexa_export_photo(bad.get()), 0);
    EXPECT_EQ(vexa_export_pos(bad.get()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_bytes(path), before);

    Context back;
    ASSERT_EQ(vexa_import(back.get(), path.c_str(), 0), 78);
    EXPECT_EQ(back->pid, 4711);
    EXPECT_EQ(back->npht, 20);
    EXPECT_EQ(back->npair, 10);
    EXPECT_EQ(back->ncam, 3);
    EXPECT_EQ(back->pht[19].pos.xs, good->pht[19].pos.xs);
}

TEST(ProjectStore, PerTableWritersRewriteTheirTables)
{
    ScratchDir dir;
    const std::string path = dir.file("p.qva");
    Context c;
    varelto::test::populate(c, 6, 3);
    // With edition 2, vexa_export_pair also updates nf in the photo table. That is how the 777 set
    // below for the photo with id 3 reaches the file, since vexa_export_photo is not called here.
    c->edition = 2;
    ASSERT_EQ(vexa_export(c.get(), path.c_str()), 1);

    c->pht[2].nf = 777;
    c->featcfg.nfeat = 5000;
    c->sbares.rms = 1.5;
    // The removals change only the context; the rows disappear when the ctrl and scale writers
    // empty and refill their tables.
    vexa_remove_ctrl(c.get(), 11);
    vexa_remove_scale(c.get(), 0);
    // Lowering the count from 3 to 2 is enough to lose the last pair, since vexa_export_pair makes
    // the table anew and writes npair rows.
    c->npair = 2;
    ASSERT_EQ(vexa_export_pair(c.get()), 1);
    ASSERT_EQ(vexa_export_para(c.get()), 1);
    ASSERT_EQ(vexa_export_sba(c.get()), 1);
    ASSERT_EQ(vexa_export_ctrl(c.get()), 1);
    ASSERT_EQ(vexa_export_scale(c.get()), 1);
    ASSERT_EQ(vexa_export_version(c.get()), 1); /* already 78: writes nothing */

    SqliteDb db = open_project(path);
    EXPECT_EQ(cell_int(db.get(), "select nf from photo where id=3;"), 777);
    EXPECT_EQ(cell_int(db.get(), "select count(*) from photopair;"), 2);
    EXPECT_EQ(cell_int(db.get(), "select nfeat from featcfg;"), 5000);
    EXPECT_EQ(cell_text(db.get(), "select rms from sbares;"), "1.5");
    // A second row would add a comma and another name, so this one query checks both the count and
    // the text.
    EXPECT_EQ(cell_text(db.get(), "select group_concat(name) from ctrlpoint;"), "GCP 'north'");
    EXPECT_EQ(cell_int(db.get(), "select count(*) from scale;"), 1);
    EXPECT_EQ(cell_int(db.get(), "select count(*) from version;"), 1);

    Context pairs;
    // A path is all that the pair reader needs in the context; it returns the number of pairs it
    // has read.
    std::strcpy(pairs->path, path.c_str());
    EXPECT_EQ(vexa_import_pair(pairs.get()), 2);
    EXPECT_EQ(std::memcmp(pairs->pair, c->pair, 2 * sizeof(pair_t)), 0);
}

// ---- older formats -----------------------------------------------------------

// Builds a keyed project of `version` in its own layout from an SQL script.
void make_fixture(const std::string &path, int version)
{
    SqliteDb db = open_project(path);
    std::string sql;
    // From 75 on, camera and calib end with k4 and type, and the calib row 9 matches no camera.
    // Format 66 takes neither branch and gets no camera tables, so its cameras have to come from
    // the photos.
    if (version >= 75) {
        sql += "create table camera (id integer primary key,name,width,height,fx,fy,px,cx,cy,k1,k2,k3,p1,p2,k4,type);"
               "insert into camera values(1,'old',4000,3000,3000.5,3000.25,0.004,2000,1500,-0.1,0.01,0,0,0,0.5,1);"
               "create table calib (id integer primary key,width,height,fx,fy,px,cx,cy,k1,k2,k3,p1,p2,k4,type);"
               "insert into calib values(1,4000,3000,3010,3010,0.004,2001,1501,-0.11,0.011,0,0,0,0.6,1);"
               "insert into calib values(9,1,1,1,1,1,1,1,1,1,1,1,1,1,1);";
    } else if (version != 66) {
        sql += "create table camera (id integer primary key,name,width,height,fx,fy,px,cx,cy,k1,k2,k3,p1,p2);"
               "insert into camera values(1,'old',4000,3000,3000.5,3000.25,0.004,2000,1500,-0.1,0.01,0,0,0);"
               "create table calib (id integer primary key,width,height,fx,fy,px,cx,cy,k1,k2,k3,p1,p2);"
               "insert into calib values(1,4000,3000,3010,3010,0.004,2001,1501,-0.11,0.011,0,0,0);";
    }
    // Format 66 has a single column here, so edition and pathuseid have to come from defaults.
    if (version == 66) {
        sql += "create table version(version);insert into version values(66);";
    } else {
        sql += "create table version(version,edition,pathuseid);insert into version values(" +
               std::to_string(version) + ",2,1);";
    }
    // Photo 1 names camera 1 and photo 2 names camera 3, with different sizes; the checks for
    // format 66 rely on this. The posdata row 77 belongs to no photo, and poscfg has four columns
    // where the current layout has six.
    sql += "create table project(type,pid);insert into project values(2,321);"
           "create table photo (id integer primary key,path,width,height,icam,xs,ys,zs,phi,omega,kapa,rms,scale,"
           "thres,nf,nt);"
           "insert into photo values(1,'/a/1.jpg',4000,3000,1,1,2,3,0.1,0.2,0.3,0.5,1,0,1500,2);"
           "insert into photo values(2,'/a/2.jpg',4100,3100,3,4,5,6,0,0,0,0,1,0,1600,0);"
           "create table posdata(id integer primary key,raw_xs,raw_ys,raw_zs,raw_phi,raw_omega,raw_kapa,xs,ys,zs,"
           "phi,omega,kapa);"
           "insert into posdata values(1,11,12,13,14,15,16,21,22,23,24,25,26);"
           "insert into posdata values(77,1,1,1,1,1,1,1,1,1,1,1,1);"
           "create table codecfg (bitnum,minarea,maxrms,maxrect);insert into codecfg values(7,10,11,12);"
           "create table poscfg (usepos,possys,groundheight,overlap);insert into poscfg values(1,3,5.5,30);";
    if (version >= 68) {
        // Row 1 stores 0 for channels and type and NULL for b3; row -3 belongs to no photo, and
        // photo 2 has no row.
        sql += "create table photoext (id integer primary key,channels,type,fisheye,k1,k2,k3,k4,b1,b2,b3);"
               "insert into photoext values(1,0,0,1,0.1,0.2,0.3,0.4,'R','G',NULL);"
               "insert into photoext values(-3,4,4,4,4,4,4,4,'x','x','x');";
    }
    // Only photo 2 has a row, so photo 1 shows what the readers do when one is missing.
    if (version >= 69)
        sql += "create table photoharmo (id integer primary key,a1,a2,a3,b1,b2,b3);"
               "insert into photoharmo values(2,0.5,0.25,2,1,2,3);";
    // Up to 70 there is one gps value, from 71 on gpsh and gpsv, and from 76 on k4 at the end.
    // Column list and values must grow under the same conditions.
    if (version >= 71) {
        sql += "create table sbacfg (cx,cy,fx,fy,k1,k2,k3,p1,p2,ctrl,gpsh,gpsv,imu,iter" +
               std::string(version >= 76 ? ",k4" : "") + ");insert into sbacfg values(1,1,1,1,1,1,1,1,1,0.01,2.5,4.5,7,9" +
               (version >= 76 ? ",1" : "") + ");";
    } else {
        sql += "create table sbacfg (cx,cy,fx,fy,k1,k2,k3,p1,p2,ctrl,gps,imu,iter);"
               "insert into sbacfg values(1,1,1,1,1,1,1,1,1,0.01,3.0,7,9);";
    }
    // Columns and values are collected in two strings that must grow together: 33 entries at
    // first, 42 with e1 to e9 from 76 on, and 43 with the additional one from 79 on.
    std::string pair = "create table photopair(left,right,ntest,ncoin,nfeat,ncheck,disp,overlap,f1,f2,f3,f4,f5,f6,f7,"
                       "f8,f9,h1,h2,h3,h4,h5,h6,h7,h8,h9,xs,ys,zs,phi,omega,kapa,rms";
    std::string row = "insert into photopair values(1,2,10,11,12,13,14,15,1,2,3,4,5,6,7,8,9,11,12,13,14,15,16,17,18,19,"
                      "0.1,0.2,0.3,0.4,0.5,0.6,0.7";
    if (version >= 76) {
        pair += ",e1,e2,e3,e4,e5,e6,e7,e8,e9";
        row += ",21,22,23,24,25,26,27,28,29";
    }
    // Stands for a format above the current 78: the reader has to take the columns it knows and
    // ignore the last.
    if (version >= 79) {
        pair += ",extra";
        row += ",99";
    }
    sql += pair + ");" + row + ");";
    sql += "create table dpt_flow(ndepth,nfusion,nlod,isfinish);insert into dpt_flow values(5,4,3,1);";
    // A failed ASSERT leaves only this helper; the calling test goes on with an incomplete file.
    ASSERT_TRUE(db.exec(sql.c_str())) << db.error();
}

TEST(ProjectStore, OldFormatsAreReadWithTheirGatedDefaults)
{
    ScratchDir dir;
    {
        const std::string path = dir.file("v65.qva");
        // Format 65 is too old to be read: the import returns 0 and brings no photos or pid, yet
        // path and edition are already set in the context.
        make_fixture(path, 65);
        Context c;
        EXPECT_EQ(vexa_import(c.get(), path.c_str(), 0), 0);
        EXPECT_STREQ(c->path, path.c_str());
        EXPECT_EQ(c->edition, 2);
        EXPECT_EQ(c->npht, 0);
        EXPECT_EQ(c->pid, 0);
    }
    // The versions fall between the gates: 66 lies before photoext, 70 has photoext and photoharmo
    // but one gps value, 75 has the split gps values and the longer camera rows, and 79 adds a
    // column beyond the current format.
    for (int version : {66, 70, 75, 79}) {
        SCOPED_TRACE(version);
        const std::string path = dir.file("v" + std::to_string(version) + ".qva");
        make_fixture(path, version);
        Context c;
        ASSERT_EQ(vexa_import(c.get(), path.c_str(), 0), version);
        EXPECT_EQ(c->version, version);
        EXPECT_EQ(c->pid, 321);
        EXPECT_EQ(c->edition, version == 66 ? 1 : 2);
        EXPECT_EQ(c->pathuseid, version == 66 ? 0 : 1);
        // The fixtures store bitnum 7, yet the import has to give 4 in each tested format.
        EXPECT_EQ(c->codecfg.bitnum, 4);
        EXPECT_EQ(c->poscfg.possys, 3);
        EXPECT_EQ(c->poscfg.camdir, 90.0); /* four columns: default kept */
        EXPECT_EQ(c->dpt_flow.nlod, 3);
        ASSERT_EQ(c->npht, 2);
        EXPECT_EQ(c->pht[0].nf, 1500);
        // raw takes the first six values of the posdata row, 11 to 16, and pos the last six, 21 to
        // 26.
        EXPECT_EQ(c->pht[0].raw.kapa, 16);
        EXPECT_EQ(c->pht[0].pos.xs, 21);
        // The single stored value 3.0 has to fill both gpsh and gpsv.
        if (version <= 70) {
            EXPECT_EQ(c->sbacfg.gpsh, 3.0);
            EXPECT_EQ(c->sbacfg.gpsv, 3.0);
            EXPECT_EQ(c->sbacfg.iter, 9);
        } else {
            EXPECT_EQ(c->sbacfg.gpsh, 2.5);
            EXPECT_EQ(c->sbacfg.gpsv, 4.5);
        }
        EXPECT_EQ(c->sbacfg.k4, version >= 76 ? 1 : 0);
        // photoext from 68 (with the defaults of channels and type), gains from 69.
        EXPECT_EQ(c->pht[0].channels, version >= 68 ? 3 : 0);
        // The stored row has 0 here, which the whole-project import turns into 1, just as it turns
        // 0 channels into 3. Before 68 there is no table, and both stay 0.
        EXPECT_EQ(c->pht[0].type, version >= 68 ? 1 : 0);
        EXPECT_EQ(c->pht[0].fisheye, version >= 68 ? 1 : 0);
        EXPECT_STREQ(c->pht[0].b1, version >= 68 ? "R" : "");
        // Without the photoharmo table the gain becomes 1.0, not 0.
        EXPECT_EQ(c->pht[1].a2, version >= 69 ? 0.25f : 1.0f);
        if (version == 66) {
            // No camera rows: cameras named by the photos.
            ASSERT_EQ(c->ncam, 3);
            EXPECT_STREQ(c->cam[0].name, "cam1");
            EXPECT_EQ(c->cam[0].nominal.width, 4000);
            // The highest camera number in the photos, 3, sets the count. No photo names camera 2,
            // so it has no size, while cameras 1 and 3 take theirs from their photos.
            EXPECT_EQ(c->cam[1].nominal.width, 0);
            EXPECT_EQ(c->cam[2].nominal.height, 3100);
        } else {
            // Still one camera in the formats whose calib table has the additional row 9.
            ASSERT_EQ(c->ncam, 1);
            EXPECT_EQ(c->cam[0].nominal.fx, 3000.5);
            EXPECT_EQ(c->cam[0].calib.cx, 2001);
            EXPECT_EQ(c->cam[0].nominal.k4, version >= 75 ? 0.5 : 0.0);
            EXPECT_EQ(c->cam[0].calib.type, version >= 75 ? 1 : 0);
        }
        ASSERT_EQ(c->npair, 1);
        EXPECT_EQ(c->pair[0].ntest, 10);
        EXPECT_EQ(c->pair[0].h9, 19);
        EXPECT_EQ(c->pair[0].rms, 0.7);
        EXPECT_EQ(c->pair[0].e1, version >= 76 ? 21 : 0);
    }
}

TEST(ProjectStore, PartialReadersFollowTheirOwnGates)
{
    ScratchDir dir;
    const std::string path = dir.file("v70.qva");
    make_fixture(path, 70);
    Context c;
    ASSERT_EQ(vexa_import(c.get(), path.c_str(), 0), 70);
    // Gives photo 0 a feature array, so that the null pointer after the reload shows that the old
    // features are not carried over into the new records.
    c->pht[0].fpt = static_cast<fpt_t *>(safe_calloc(4, sizeof(fpt_t)));
    c->pht[0].fcap = 4;
    ASSERT_EQ(vexa_import_photo(c.get()), 1);
    EXPECT_EQ(c->pht[0].fpt, nullptr);
    EXPECT_EQ(c->pht[0].channels, 0); /* no defaults here */
    EXPECT_EQ(c->pht[0].a1, 0.0f); /* no photoharmo row; records start zero-filled */
    EXPECT_EQ(c->pht[1].a1, 0.5f);
    EXPECT_EQ(c->pht[0].raw.xs, 11);
    EXPECT_EQ(vexa_import_pair(c.get()), 1);
    EXPECT_EQ(c->pair[0].f1, 1);
}

TEST(ProjectStore, ExportOverAnOldProjectRewritesTheGatedTablesAndStamps78)
{
    ScratchDir dir;
    const std::string path = dir.file("v70.qva");
    make_fixture(path, 70);
    Context c;
    ASSERT_EQ(vexa_import(c.get(), path.c_str(), 0), 70);
    // At stored version 70 the gate of 76 drops photo, photopair, sbacfg, camera and calib, which
    // are then created in the current layout. The version table passes its own gate and only gets
    // a new row.
    ASSERT_EQ(vexa_export(c.get(), path.c_str()), 1);
    EXPECT_EQ(c->version, 70); /* the writer leaves the context's version */

    SqliteDb db = open_project(path);
    // Counts the columns that the table really has: photopair grows from 33 to 42, sbacfg from 13
    // to 15, camera from 14 to 16 and calib from 13 to 15.
    auto columns = [&](const char *table) {
        return cell_int(db.get(), std::string("select count(*) from pragma_table_info('") + table + "');");
    };
    EXPECT_EQ(cell_int(db.get(), "select version from version;"), 78);
    EXPECT_EQ(columns("photopair"), 42);
    EXPECT_EQ(columns("sbacfg"), 15);
    EXPECT_EQ(columns("camera"), 16);
    EXPECT_EQ(columns("calib"), 15);
    EXPECT_EQ(columns("poscfg"), 6); /* past its gate, but of an older layout: made anew */
    EXPECT_EQ(columns("version"), 3);
    // vexa_export does not touch posdata or dpt_flow, so even the position row without a photo is
    // still there.
    EXPECT_EQ(cell_int(db.get(), "select count(*) from posdata;"), 2);
    EXPECT_EQ(cell_int(db.get(), "select nlod from dpt_flow;"), 3);

    Context back;
    ASSERT_EQ(vexa_import(back.get(), path.c_str(), 0), 78);
    // The first import spread the single gps value over two fields; now it is read from a column
    // of its own.
    EXPECT_EQ(back->sbacfg.gpsv, 3.0);
    EXPECT_EQ(back->npair, 1);
    EXPECT_EQ(back->pair[0].h9, 19);
    EXPECT_EQ(back->cam[0].calib.fx, 3010);

    Context stamp;
    const std::string old = dir.file("v75.qva");
    make_fixture(old, 75);
    std::strcpy(stamp->path, old.c_str());
    // The version row is built from the context and not from the row in the file, so the edition
    // has to be set here to come out as 2.
    stamp->edition = 2;
    ASSERT_EQ(vexa_export_version(stamp.get()), 1);
    // Unlike vexa_export, this writer also updates the version in the context.
    EXPECT_EQ(stamp->version, 78);
    SqliteDb db75 = open_project(old);
    EXPECT_EQ(cell_text(db75.get(), "select version||','||edition||','||pathuseid from version;"), "78,2,1");
}

}  // namespace

namespace {

TEST(ProjectStore, DamagedTableIsRefusedNotReadAsEmpty)
{
    ScratchDir dir;
    const std::string path = dir.file("p.qva");
    Context src;
    varelto::test::populate(src, 200, 300);
    ASSERT_EQ(vexa_export(src.get(), path.c_str()), 1);
    // Read while the file is intact, so that this context has something to lose when the later
    // reads fail.
    Context loaded;
    ASSERT_EQ(vexa_import(loaded.get(), path.c_str(), 0), 78);

    // Only photopair is hit. Photos, cameras and settings can still be read, and would show up in
    // `fresh` if the import filled the context while reading.
    varelto::test::damage_table_page(path, "photopair", [&] { return open_project(path); });
    testing::internal::CaptureStderr();
    Context fresh;
    EXPECT_EQ(vexa_import(fresh.get(), path.c_str(), 0), 0);
    // A 0 alone could be taken for an empty table; the 300 pairs still held afterwards show that
    // the old data was kept.
    EXPECT_EQ(vexa_import_pair(loaded.get()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexa_import: project database is damaged"), std::string::npos) << err;
    EXPECT_EQ(loaded->npair, 300);
    // Nothing of the half-read project reaches the fresh context.
    EXPECT_STREQ(fresh->path, "");
    EXPECT_EQ(fresh->npht, 0);
    EXPECT_EQ(fresh->ncam, 0);
    // 32768 is what a new context starts with, so no setting has been taken from the damaged
    // project either.
    EXPECT_EQ(fresh->featcfg.nfeat, 32768);
    // Re-reading into the loaded context keeps everything it holds.
    EXPECT_EQ(vexa_import(loaded.get(), path.c_str(), 0), 0);
    EXPECT_EQ(loaded->npht, 200);
    EXPECT_EQ(loaded->npair, 300);

    varelto::test::damage_table_page(path, "photo", [&] { return open_project(path); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_import_photo(loaded.get()), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexa_import: project database is damaged"), std::string::npos) << err;
    EXPECT_EQ(loaded->npht, 200);
    // The lookup by id still finds the last photo, so the refused reload has not upset that
    // either.
    EXPECT_NE(vexa_get_pht(loaded.get(), 200), nullptr);
}

}  // namespace
