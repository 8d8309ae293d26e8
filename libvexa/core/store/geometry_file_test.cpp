// The geometry data file written and read whole.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/testing/damaged_table.h"
#include "core/testing/project_fixture.h"
#include "core/testing/project_test_util.h"
#include "vexa/store.h"

namespace {

using varelto::test::Project;
using varelto::test::query_double;
using varelto::test::query_int;

// Has more than six decimals on purpose: a column kept with six gives back 1.234568, one kept in
// full gives back this exact double, so the tests can tell the two apart.
constexpr double kOdd = 1.23456789;

// Cuts a name that is too long to the size of the array and ends it with a zero byte.
void set_name(geo_t *g, const char *name)
{
    std::snprintf(g->name, sizeof g->name, "%s", name);
}

// Gives the nine fields different values, so that two swapped columns show up as a mismatch. With
// base 10, param1 becomes 11.23456789 and area 19.23456789. Fields that a kind has no column for
// are filled too; expect_same_object() then requires them to come back as 0.
void fill_params(geo_t *g, double base)
{
    double *p[9] = {&g->param1, &g->param2, &g->param3, &g->param4, &g->param5,
                    &g->param6, &g->rms,    &g->length, &g->area};
    for (int k = 0; k < 9; ++k) *p[k] = base + k + kOdd;
}

// A context holding every kind of measurement: ground points with
// observations, one point object, two lines, a curve, a polyline, a surface
// and a stockpile.
void measure(vexa_t *ctx)
{
    // The coordinates need full precision to survive: at i = 1, z is 1e-9, which six decimals
    // would turn into 0. Each point gets one observation, whose u depends on the point's id, so an
    // observation attached to the wrong point is noticed.
    for (int i = 0; i < 4; ++i) {
        wpt_t w{};
        w.type = 3;
        w.x = 1000.0 + i + kOdd;
        w.y = 2000.0 / 3.0 * i;
        w.z = 1e-9 * i;
        w.red = 200;
        w.coord = 1;
        const int id = vexa_insert_gpt(ctx, &w);
        xpt_t x{};
        x.iphoto = 1;
        x.u = 10.5 + id;
        x.v = 1.0 / 7.0;
        vexa_add_xpt2wpt(vexa_get_gpt(ctx, id), &x);
    }
    const int ids[4] = {1, 2, 3, 4};
    vexa_insert_point(ctx, 3);
    vexa_get_point(ctx, 1)->rms = kOdd;
    // The single quotes would end an SQL string literal early if the name were put into a
    // statement unescaped. The stockpile's name below mixes both kinds of quote.
    set_name(vexa_get_point(ctx, 1), "tower 'north'");
    vexa_insert_line(ctx, 2, ids);
    fill_params(vexa_get_line(ctx, 1), 0);
    vexa_insert_line(ctx, 3, ids);
    vexa_remove_line(ctx, 1);  // ids stay: the remaining line keeps id 2
    fill_params(vexa_get_line(ctx, 2), 10);
    vexa_insert_curve(ctx, 4, ids);
    fill_params(vexa_get_curve(ctx, 1), 20);
    // Starts at the second id, so the polyline holds points 2, 3 and 4 and its point list differs
    // from the other objects' lists.
    vexa_insert_pline(ctx, 3, ids + 1);
    vexa_get_pline(ctx, 1)->length = kOdd;
    vexa_insert_surface(ctx, 4, ids);
    geo_t *s = vexa_get_surface(ctx, 1);
    fill_params(s, 30);
    s->ntri = 2;
    // Two triangles of three indices each: (0,1,2) and (3,0,1).
    s->tris = static_cast<int *>(safe_malloc(6 * sizeof(int)));
    for (int k = 0; k < 6; ++k) s->tris[k] = k % 4;
    vexa_insert_pile(ctx, 4, ids);
    geo_t *p = vexa_get_pile(ctx, 1);
    fill_params(p, 40);
    // fill_params() does not touch the volume, so it is set here, negative to check that the sign
    // is kept.
    p->volume = -kOdd;
    p->nex = 2;
    // Two extra vertices of three doubles each, matching the x, y and z columns of wpile_exs.
    p->exs = static_cast<double *>(safe_malloc(6 * sizeof(double)));
    for (int k = 0; k < 6; ++k) p->exs[k] = k + kOdd;
    p->ntri = 1;
    p->tris = static_cast<int *>(safe_malloc(3 * sizeof(int)));
    // The four points take indices 0 to 3, so 4 and 5 lie past them, where the two extra vertices
    // would follow.
    p->tris[0] = 0, p->tris[1] = 4, p->tris[2] = 5;
    p->type = 2;
    double *pp[11] = {&p->pparam1, &p->pparam2, &p->pparam3, &p->pparam4, &p->pparam5, &p->pparam6,
                      &p->pparam7, &p->pparam8, &p->pparam9, &p->fill,    &p->exca};
    // pparam1 becomes 1.23456789, pparam9 9.23456789, fill 10.23456789 and exca 11.23456789. The
    // first of these is the value the round trip test looks up in wpile_param as 1.234568.
    for (int k = 0; k < 11; ++k) *pp[k] = k + kOdd;
    set_name(p, "heap \"B\" o'clock");
}

// Doubles of the object tables come back with six decimals.
double six(double v)
{
    // Prints and parses back, so the result is the double nearest to the decimal text: 1.23456789
    // becomes "1.234568" and then 1.234568. The buffer suits the small numbers used here; a very
    // large double printed with "%f" needs over 300 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return std::strtod(text, nullptr);
}

// The fields each kind stores, by position in the list below.
enum Stored : unsigned {
    // Bits 0 to 5. The bit numbers must follow the order of the arrays fa and fb in
    // expect_same_object(), which tests bit k for element k.
    kParams = 0x3F,  // param1..param6
    kRms = 1u << 6,
    kLength = 1u << 7,
    kArea = 1u << 8,
    kVolume = 1u << 9
};

// Compares the original `a` with the object `b` read from the file. `stored` names the numeric
// fields the kind has columns for; the others must be 0 in `b`, even where `a` holds a value.
void expect_same_object(const geo_t &a, const geo_t &b, unsigned stored)
{
    EXPECT_EQ(a.id, b.id);
    EXPECT_STREQ(a.name, b.name);
    EXPECT_EQ(a.npt, b.npt);
    // The point list is skipped when the original has none, as an object may have a point count
    // without a list.
    for (int k = 0; a.pts && k < a.npt; ++k) EXPECT_EQ(a.pts[k], b.pts[k]);
    const double *fa[] = {&a.param1, &a.param2, &a.param3, &a.param4, &a.param5, &a.param6,
                          &a.rms,    &a.length, &a.area,   &a.volume};
    const double *fb[] = {&b.param1, &b.param2, &b.param3, &b.param4, &b.param5, &b.param6,
                          &b.rms,    &b.length, &b.area,   &b.volume};
    for (size_t k = 0; k < std::size(fa); ++k)
        EXPECT_EQ(*fb[k], stored & (1u << k) ? six(*fa[k]) : 0.0) << "field " << k;
}

TEST(GeometryFile, RoundTripsEveryKind)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    measure(ctx);
    ASSERT_EQ(vexa_export_geo(ctx), 1);
    ASSERT_EQ(vexa_export_geo(ctx), 1);  // twice: still one row per object

    auto db = pr.data_file(pr.dat_path(VEXA_DAT_GEO));
    // Only tables with one row per object are listed; the point, triangle and vertex tables hold
    // several. wline has one row because measure() removed the first line.
    for (const char *t : {"wobject_name", "wline_name", "wcurve_name", "wpline_name", "wsurface_name", "wpile_name",
                          "wpile_param", "wline", "wpile"})
        EXPECT_EQ(query_int(db.get(), std::string("select count(*) from ") + t + ";"), 1) << t;
    EXPECT_EQ(query_double(db.get(), "select param1 from wpile_param;"), 1.234568);
    EXPECT_EQ(query_double(db.get(), "select x from wpoint where id=1;"), 1000.0 + kOdd);
    EXPECT_EQ(query_int(db.get(), "select count(*) from xpoint;"), 4);

    varelto::test::Context back;
    // The second context reads the same file only if it has both the path and the key of the
    // first.
    std::strcpy(back->path, ctx->path);
    std::memcpy(back->data_key, ctx->data_key, sizeof ctx->data_key);
    back.add_photo();
    // The placeholder gets id 1, while the line in the file has id 2. Finding one line with id 2
    // afterwards shows that the import replaced the list and did not add to it.
    const int line = vexa_insert_line(back.get(), 0, nullptr);  // replaced by the file's
    ASSERT_EQ(line, 1);
    ASSERT_EQ(vexa_import_geo(back.get()), 1);

    ASSERT_EQ(back->npoint, 1);
    EXPECT_EQ(back->point[0].npt, 3);
    expect_same_object(ctx->point[0], back->point[0], kRms);
    ASSERT_EQ(back->nline, 1);
    // The last id must match the highest id in the file, not the number of lines, which is 1.
    EXPECT_EQ(back->last_line, 2);
    expect_same_object(ctx->line[0], back->line[0], kParams | kRms | kLength);
    ASSERT_EQ(back->ncurve, 1);
    expect_same_object(ctx->curve[0], back->curve[0], kParams | kRms | kLength);
    ASSERT_EQ(back->npline, 1);
    // wpline has columns for id, point count and length only, so the other numeric fields are
    // expected to be 0.
    expect_same_object(ctx->pline[0], back->pline[0], kLength);
    ASSERT_EQ(back->nsurface, 1);
    expect_same_object(ctx->surface[0], back->surface[0], kParams | kRms | kLength | kArea);
    ASSERT_EQ(back->surface[0].ntri, 2);
    // Comparing the raw memory also checks the order of the triangles and of the corners within
    // each.
    EXPECT_EQ(std::memcmp(back->surface[0].tris, ctx->surface[0].tris, 6 * sizeof(int)), 0);
    ASSERT_EQ(back->npile, 1);
    const geo_t &a = ctx->pile[0], &b = back->pile[0];
    expect_same_object(a, b, kParams | kRms | kLength | kArea | kVolume);
    EXPECT_EQ(b.type, 2);
    ASSERT_EQ(b.nex, 2);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(b.exs[k], six(a.exs[k]));
    EXPECT_EQ(b.tris[1], 4);
    EXPECT_EQ(b.pparam9, six(a.pparam9));
    EXPECT_EQ(b.exca, six(a.exca));
    EXPECT_EQ(back->cap_pile, 1);

    ASSERT_EQ(back->ngpt, 4);
    EXPECT_EQ(back->last_gpt, 4);
    // Ground points are compared without six(), since wpoint and xpoint keep whole doubles.
    for (int i = 0; i < 4; ++i) {
        const wpt_t &w = ctx->gpt[i], &v = back->gpt[i];
        EXPECT_EQ(v.id, w.id);
        EXPECT_EQ(v.x, w.x);  // full precision
        EXPECT_EQ(v.y, w.y);
        EXPECT_EQ(v.z, w.z);
        EXPECT_EQ(v.red, 200);
        ASSERT_EQ(v.nxpt, 1);
        EXPECT_EQ(v.xpt[0].u, w.xpt[0].u);
        // measure() leaves iw at zero in the record it passes in, yet the observation read back
        // must name the point that owns it.
        EXPECT_EQ(v.xpt[0].iw, w.id);
    }
}

TEST(GeometryFile, LongNamesAndMissingNames)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    measure(ctx);
    ASSERT_EQ(vexa_export_geo(ctx), 1);
    {
        // The inner block closes this connection before the import opens the file.
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_GEO), true);
        const std::string long_name(100, 'n');
        // The vertex count is set to 0 together with deleting the rows; a count that differs from
        // the rows would make the import fail as damaged.
        ASSERT_TRUE(db.exec("delete from wpile_exs; update wpile set nex=0; delete from wcurve_name;"));
        ASSERT_TRUE(db.exec(("update wpline_name set name='" + long_name + "';").c_str()));
    }
    varelto::test::Context back;
    std::strcpy(back->path, ctx->path);
    std::memcpy(back->data_key, ctx->data_key, sizeof ctx->data_key);
    ASSERT_EQ(vexa_import_geo(back.get()), 1);
    ASSERT_EQ(back->line[0].npt, 3);
    EXPECT_EQ(back->line[0].pts[2], ctx->line[0].pts[2]);
    EXPECT_EQ(back->pile[0].nex, 0);
    EXPECT_EQ(back->pile[0].exs, nullptr);
    // A curve without a name row gets its id as its name, here 1.
    EXPECT_STREQ(back->curve[0].name, "1");
    // The name of 100 characters is cut to 63.
    EXPECT_EQ(std::strlen(back->pline[0].name), 63u);
}

// The geometry file of the project after measuring every kind.
std::string measured_file(Project &pr)
{
    // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(pr.ok);
    measure(pr.ctx.get());
    EXPECT_EQ(vexa_export_geo(pr.ctx.get()), 1);
    return pr.dat_path(VEXA_DAT_GEO);
}

// A count that the object's rows do not hold is damage: the import fails
// naming the object, sizes no memory by the count, and changes nothing.
TEST(GeometryFile, CountsTheRowsDoNotHoldAreDamage)
{
    // `says` is a piece of the expected error line. The cases cover counts above and below the
    // rows: the polyline's count drops from 3 to 2 while three rows remain. Memory sized by
    // 700000000 triangles would take 8.4 GB at 12 bytes each, so the count has to be checked
    // against the rows first.
    struct Case {
        const char *what;
        const char *sql;
        const char *says;
    } cases[] = {
        {"a point row gone", "delete from wline_pts where rowid=(select max(rowid) from wline_pts);",
         "of wline counts 3 points, the file holds 2"},
        {"a huge triangle count", "update wsurface set ntri=700000000;", "of wsurface counts 700000000 triangles"},
        {"a vertex count above the rows", "update wpile set nex=nex+1;", "vertices, the file holds"},
        {"rows past the count", "update wpline set npt=npt-1;", "points, the file holds"},
    };
    for (const Case &c : cases) {
        // A new project for each case, so that damage from one does not reach the next.
        Project pr(1);
        vexa_t *ctx = pr.ctx.get();
        const std::string path = measured_file(pr);
        {
            auto db = pr.data_file(path, true);
            ASSERT_TRUE(db.exec(c.sql)) << c.what;
        }
        // Taken after the damaging connection is closed, so a later difference can only come from
        // the import.
        const std::string bytes = varelto::test::file_bytes(path);
        varelto::test::Context back;
        std::strcpy(back->path, ctx->path);
        std::memcpy(back->data_key, ctx->data_key, sizeof ctx->data_key);
        // A marker: the same single line with the same id after the failed import shows that the
        // context was not changed.
        const int line = vexa_insert_line(back.get(), 0, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_import_geo(back.get()), 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vexa_import_geo: data file " + path + ": damaged: object "), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(back->nline, 1);
        EXPECT_EQ(back->line[0].id, line);
        EXPECT_EQ(varelto::test::file_bytes(path), bytes);
    }
}

TEST(GeometryFile, FailuresLeaveFileAndContextAlone)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    measure(ctx);
    ASSERT_EQ(vexa_export_geo(ctx), 1);

    // A wrong key opens nothing and changes nothing.
    varelto::test::Context other;
    std::strcpy(other->path, ctx->path);
    other->data_key[0] = 1;
    const int line = vexa_insert_line(other.get(), 0, nullptr);
    EXPECT_EQ(vexa_import_geo(other.get()), 0);
    EXPECT_EQ(other->nline, 1);
    EXPECT_EQ(other->line[0].id, line);
    // Saving must fail too, or a context with the wrong key could write over the measurements.
    EXPECT_EQ(vexa_export_geo(other.get()), 0);

    // A file that cannot be opened is a failure (0), not success.
    varelto::test::Context none;
    EXPECT_EQ(vexa_export_geo(none.get()), 0);
    EXPECT_EQ(vexa_import_geo(none.get()), 0);

    // The file still holds the measurements.
    auto db = pr.data_file(pr.dat_path(VEXA_DAT_GEO));
    EXPECT_EQ(query_int(db.get(), "select count(*) from wpoint;"), 4);
}

}  // namespace

namespace {

TEST(GeometryFile, DamagedTableFailsTheImport)
{
    Project pr(1);
    vexa_t *ctx = pr.ctx.get();
    const std::string path = measured_file(pr);
    // The callback opens the file for the helper, which damages a page of the surface triangle
    // table.
    varelto::test::damage_table_page(path, "wsurface_tris", [&] { return pr.data_file(path); });

    // The surfaces cannot be read whole: nothing is replaced, and the line
    // gives SQLite's reason.
    const int nsurface = ctx->nsurface;
    const int nline = ctx->nline;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_import_geo(ctx), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexa_import_geo: data file " + path + ": cannot be read: "), std::string::npos) << err;
    // "not an error" is SQLite's text for the success code. It would appear if the reason were
    // fetched after the error state had been cleared.
    EXPECT_EQ(err.find("not an error"), std::string::npos) << err;
    EXPECT_EQ(ctx->nsurface, nsurface);
    EXPECT_EQ(ctx->nline, nline);
}

}  // namespace

namespace {

// A geometry file whose read failed is never written over by a save: the
// save fails with a line and the file stays to the byte, until the caller
// allows replacing it; then the damaged file is kept beside it and the save
// writes the context.
TEST(GeometryFile, SavesNeverReplaceAFileThatWasNotRead)
{
    // Unlike the count cases above, most of these damage ids or the table layout. 4294967297 is
    // 2^32 + 1, so cutting it to 32 bits would leave 1.
    struct Case {
        const char *what;
        const char *sql;
        const char *says;
    } cases[] = {
        {"a count above the rows", "update wline set npt=npt+1;", "of wline counts 4 points, the file holds 3"},
        {"a text id", "update wpline set id='seven';", "an object of wpline has the id seven"},
        {"a missing column",
         "create table t as select id,npt from wpline; drop table wpline; alter table t rename to wpline;",
         "table wpline has 2 columns, not 3"},
        {"a negative count", "update wline set npt=-5;", "an object of wline has the point count -5"},
        // Read as 1, the point would take point 1's observations.
        {"a ground point's id beyond 32 bits", "update wpoint set id=4294967297 where id=2;",
         "a ground point has the id 4294967297"},
        {"an observation's text photo id", "update xpoint set iphoto='left' where rowid=1;",
         "an observation of a ground point has the photo id left"},
        {"an observation's text point id", "update xpoint set iw='GCP2' where rowid=2;",
         "an observation of a ground point has the point id GCP2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Project pr(1);
        const std::string path = measured_file(pr);
        {
            auto db = pr.data_file(path, true);
            ASSERT_TRUE(db.exec(c.sql));
        }
        const std::string bytes = varelto::test::file_bytes(path);
        varelto::test::Context back;
        std::strcpy(back->path, pr.ctx->path);
        std::memcpy(back->data_key, pr.ctx->data_key, sizeof back->data_key);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_import_geo(back.get()), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;

        // A measurement added, then saved: refused, the file as it was.
        const int ids[2] = {1, 2};
        // A new measurement makes the save meaningful: writing it would lose what the unread file
        // still holds.
        ASSERT_GT(vexa_insert_line(back.get(), 2, ids), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_export_geo(back.get()), 0);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vexa_export_geo: data file " + path + ": not written: could not be read"),
                  std::string::npos)
            << err;
        EXPECT_EQ(varelto::test::file_bytes(path), bytes);

        // The caller learns which file and what it held.
        ASSERT_EQ(vexa_unread_file_count(back.get()), 1);
        char file[VEXA_DAT_PATH_MAX], text[VEXA_DAT_PATH_MAX];
        // Index 0 is the one unread file; index 1, past the end, must return 0. Both buffers have
        // the same size, so one size argument serves for both.
        ASSERT_EQ(vexa_get_unread_file(back.get(), 0, file, text, sizeof file), 1);
        EXPECT_EQ(file, path);
        EXPECT_NE(std::string(text).find("the measurements"), std::string::npos) << text;
        EXPECT_EQ(vexa_get_unread_file(back.get(), 1, file, text, sizeof file), 0);

        // Allowed: the damaged file is kept beside, the save writes.
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_allow_replace_unread(back.get(), nullptr), 1);
        // Ends the capture and drops the text; gtest allows only one stderr capture at a time.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(vexa_unread_file_count(back.get()), 0);
        EXPECT_EQ(varelto::test::file_bytes(path + ".damaged"), bytes);
        ASSERT_EQ(vexa_export_geo(back.get()), 1);
        auto db = pr.data_file(path);
        EXPECT_EQ(query_int(db.get(), "select count(*) from wline;"), 1);
        // Two points identify the line added after the failed import; the line in the damaged file
        // had three point rows.
        EXPECT_EQ(query_int(db.get(), "select npt from wline;"), 2);
    }
}

}  // namespace
