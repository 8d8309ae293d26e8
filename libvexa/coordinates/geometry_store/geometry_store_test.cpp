// The measurement store: single objects and points written into the
// project's geometry and track files, read back with the engine's SQLite
// layer and with the whole-file reader.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/store/geometry_tables.h"
#include "core/testing/project_fixture.h"
#include "geometry_store.h"
#include "vexa/coordinates.h"
#include "vexa/store.h"

namespace {

using varelto::test::Project;
using varelto::test::query_double;
using varelto::test::query_int;

constexpr double kThird = 1.0 / 3.0;

int count(sqlite3 *db, const std::string &table, const std::string &where = "")
{
    return static_cast<int>(query_int(db, "select count(*) from " + table + (where.empty() ? "" : " where " + where)));
}

std::string text(sqlite3 *db, const std::string &sql)
{
    varelto::SqliteStmt q(db, sql);
    return q.next() ? std::string(q.column_text(0)) : "<none>";
}

int add_gpt(vexa_t *ctx, double x, double y, double z)
{
    wpt_t w{};
    w.type = 3;
    w.x = x, w.y = y, w.z = z;
    w.m = kThird;
    w.coord = 1;
    w.red = 7;
    return vexa_insert_gpt(ctx, &w);
}

void fill_measures(geo_t *g)
{
    double *f[] = {&g->param1, &g->param2, &g->param3, &g->param4, &g->param5, &g->param6, &g->rms, &g->length,
                   &g->area,   &g->volume, &g->fill,   &g->exca,   &g->pparam1, &g->pparam5, &g->pparam9};
    for (double *v : f) *v = kThird;
}

// A context with four ground points and one object of every kind, each
// named with quotes, the surface with two triangles and the pile with
// triangles, extra vertices and parameters.
struct Measured {
    Measured()
    {
        vexa_t *ctx = pr.ctx.get();
        for (int i = 0; i < 4; ++i) add_gpt(ctx, 100 + i + kThird, 200 - i, 1e-13 * i);
        const int ids[] = {1, 2, 3, 4};
        vexa_insert_line(ctx, 2, ids);
        vexa_insert_pline(ctx, 3, ids);
        vexa_insert_curve(ctx, 4, ids);
        vexa_insert_surface(ctx, 4, ids);
        vexa_insert_pile(ctx, 4, ids);
        vexa_insert_point(ctx, 3);
        for (int kind = 1; kind <= 6; ++kind) {
            geo_t *g = object(kind);
            fill_measures(g);
            std::snprintf(g->name, sizeof g->name, "it's \"%d\"'); drop table wline;--", kind);
        }
        geo_t *s = object(4);
        s->ntri = 2;
        s->tris = static_cast<int *>(safe_malloc(6 * sizeof(int)));
        for (int k = 0; k < 6; ++k) s->tris[k] = k % 4;
        geo_t *p = object(5);
        p->type = 1;
        p->nex = 2;
        p->exs = static_cast<double *>(safe_malloc(6 * sizeof(double)));
        for (int k = 0; k < 6; ++k) p->exs[k] = k + kThird;
        p->ntri = 1;
        p->tris = static_cast<int *>(safe_malloc(3 * sizeof(int)));
        p->tris[0] = 0, p->tris[1] = 1, p->tris[2] = 5;
    }
    geo_t *object(int kind) { return varelto::find_geo(pr.ctx.get(), static_cast<varelto::GeoKind>(kind), 1); }
    varelto::SqliteDb geo() { return pr.data_file(pr.dat_path(VEXA_DAT_GEO)); }

    Project pr{1};
};

using Save = int (*)(vexa_t *, int);
struct KindCase {
    int kind;
    const char *table;
    Save insert;
    Save remove;
    int rows;  // rows of the object over all its tables
};
const KindCase kKinds[] = {
    {1, "wline", vexa_save_insert_line, vexa_save_remove_line, 1 + 2 + 1},
    {2, "wpline", vexa_save_insert_pline, vexa_save_remove_pline, 1 + 3 + 1},
    {3, "wcurve", vexa_save_insert_curve, vexa_save_remove_curve, 1 + 4 + 1},
    {4, "wsurface", vexa_save_insert_surface, vexa_save_remove_surface, 1 + 4 + 2 + 1},
    {5, "wpile", vexa_save_insert_pile, vexa_save_remove_pile, 1 + 1 + 4 + 2 + 1 + 1},
    {6, "wobject", vexa_save_insert_point, vexa_save_remove_point, 1 + 1},
};

// Rows of object `id` over the kind's tables.
int object_rows(sqlite3 *db, const std::string &main, int id)
{
    int n = 0;
    for (const char *t : varelto::kGeometryTables)
        if (varelto::table_of_kind(t, main)) n += count(db, t, "id=" + std::to_string(id));
    return n;
}

TEST(GeometryStore, InsertsRenamesAndRemovesEveryKind)
{
    Measured m;
    ASSERT_TRUE(m.pr.ok);
    vexa_t *ctx = m.pr.ctx.get();
    for (const KindCase &k : kKinds) {
        SCOPED_TRACE(k.table);
        const std::string name = m.object(k.kind)->name;
        EXPECT_EQ(k.insert(ctx, 1), 1);
        EXPECT_EQ(k.insert(ctx, 99), 0);  // no such object: nothing written
        auto db = m.geo();
        EXPECT_EQ(object_rows(db.get(), k.table, 1), k.rows);
        EXPECT_EQ(object_rows(db.get(), k.table, 99), 0);
        const std::string names = std::string(k.table) + "_name";
        EXPECT_EQ(text(db.get(), "select name from " + names), name);

        const std::string renamed = "o'neil \"" + std::to_string(k.kind) + "\"";
        EXPECT_EQ(vexa_rename_geo(ctx, k.kind, 1, renamed.c_str()), 1);
        EXPECT_EQ(text(db.get(), "select name from " + names), renamed);
        EXPECT_STREQ(m.object(k.kind)->name, renamed.c_str());
        EXPECT_EQ(vexa_rename_geo(ctx, k.kind, 99, "x"), 0);
    }
    {
        auto db = m.geo();
        // Twelve decimals for fitted parameters and coordinates, six for the
        // measures.
        EXPECT_EQ(query_double(db.get(), "select param1 from wline"), 0.333333333333);
        EXPECT_EQ(query_double(db.get(), "select param6 from wcurve"), 0.333333333333);
        EXPECT_EQ(query_double(db.get(), "select rms from wline"), 0.333333);
        EXPECT_EQ(query_double(db.get(), "select length from wpline"), 0.333333);
        EXPECT_EQ(query_double(db.get(), "select area from wsurface"), 0.333333);
        EXPECT_EQ(query_double(db.get(), "select rms from wobject"), 0.333333);
        EXPECT_EQ(query_int(db.get(), "select pts from wobject"), 3);  // the point object's ground point
        EXPECT_EQ(query_double(db.get(), "select param1 from wpile_param"), 0.333333333333);
        EXPECT_EQ(query_double(db.get(), "select param9 from wpile_param"), 0.333333333333);
        EXPECT_EQ(query_double(db.get(), "select fill from wpile_param"), 0.333333);
        EXPECT_EQ(query_double(db.get(), "select volume from wpile"), 0.333333);
        EXPECT_EQ(query_double(db.get(), "select z from wpile_exs where rowid=2"), 5.333333);
        EXPECT_EQ(query_int(db.get(), "select v3 from wpile_tris"), 5);
        EXPECT_EQ(text(db.get(), "select group_concat(pt) from wcurve_pts"), "1,2,3,4");
        EXPECT_EQ(text(db.get(), "select group_concat(v1||v2||v3) from wsurface_tris"), "012,301");
    }

    // What the store wrote is what the whole-file reader reads.
    varelto::test::Context back;
    std::strcpy(back->path, ctx->path);
    std::memcpy(back->data_key, ctx->data_key, sizeof ctx->data_key);
    ASSERT_EQ(vexa_import_geo(back.get()), 1);
    ASSERT_EQ(back->npile, 1);
    EXPECT_EQ(back->pile[0].nex, 2);
    EXPECT_EQ(back->pile[0].pparam5, 0.333333333333);
    EXPECT_STREQ(back->pile[0].name, "o'neil \"5\"");
    ASSERT_EQ(back->nsurface, 1);
    EXPECT_EQ(back->surface[0].tris[3], 3);

    // Removal: every row of the object, in every table of its kind.
    for (const KindCase &k : kKinds) {
        SCOPED_TRACE(k.table);
        EXPECT_EQ(k.insert(ctx, 1), 1);  // a second copy of the rows
        EXPECT_EQ(k.remove(ctx, 1), 1);
        EXPECT_EQ(k.remove(ctx, 1), 1);  // nothing left: still done
        auto db = m.geo();
        EXPECT_EQ(object_rows(db.get(), k.table, 1), 0);
    }
}

TEST(GeometryStore, RefusedRenamesChangeNothing)
{
    Measured m;
    ASSERT_TRUE(m.pr.ok);
    vexa_t *ctx = m.pr.ctx.get();
    ASSERT_EQ(vexa_save_insert_line(ctx, 1), 1);
    const std::string before = m.object(1)->name;
    const std::string longest(63, 'n');
    struct Case {
        int kind;
        std::string name;
        int result;
    } cases[] = {{0, "a", 0}, {7, "a", 0}, {1, longest + "x", 0}, {1, longest, 1}};
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_rename_geo(ctx, c.kind, 1, c.name.c_str()), c.result) << c.kind << " " << c.name.size();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.name.size() > 63) {
            EXPECT_NE(err.find("longer than 63 bytes"), std::string::npos);
        }
    }
    EXPECT_EQ(text(m.geo().get(), "select name from wline_name"), longest);
    EXPECT_EQ(vexa_rename_geo(ctx, 1, 1, nullptr), 0);
    // A renamed object whose name row is gone from the file: renamed in
    // neither place when the table is missing.
    { ASSERT_TRUE(m.pr.data_file(m.pr.dat_path(VEXA_DAT_GEO), true).exec("drop table wline_name;")); }
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_rename_geo(ctx, 1, 1, "new"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.object(1)->name, longest);
    EXPECT_NE(before, longest);
}

// A failing statement fails the call and leaves the file as it was.
TEST(GeometryStore, AnyFailingStatementLeavesTheFileAsItWas)
{
    Measured m;
    ASSERT_TRUE(m.pr.ok);
    vexa_t *ctx = m.pr.ctx.get();
    ASSERT_EQ(vexa_save_insert_surface(ctx, 1), 1);
    // The name table made read-only through a trigger: the last statement of
    // the insert fails.
    {
        auto db = m.pr.data_file(m.pr.dat_path(VEXA_DAT_GEO), true);
        ASSERT_TRUE(db.exec("create trigger no_names before insert on wsurface_name begin "
                            "select raise(abort,'refused'); end;"));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_save_insert_surface(ctx, 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
    auto db = m.geo();
    EXPECT_EQ(object_rows(db.get(), "wsurface", 1), 1 + 4 + 2 + 1);  // the first insert only

    // A context that holds no project: the file cannot be opened.
    varelto::test::Context none;
    const int ids[] = {1};
    vexa_insert_line(none.get(), 1, ids);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_save_insert_line(none.get(), 1), 0);
    EXPECT_EQ(vexa_save_remove_line(none.get(), 1), 0);
    testing::internal::GetCapturedStderr();
}

TEST(GeometryStore, GroundPoints)
{
    Measured m;
    ASSERT_TRUE(m.pr.ok);
    vexa_t *ctx = m.pr.ctx.get();
    EXPECT_EQ(vexa_save_insert_gpt(ctx, 1), 1);
    EXPECT_EQ(vexa_save_insert_gpt(ctx, 99), 0);
    {
        auto db = m.geo();
        EXPECT_EQ(query_double(db.get(), "select x from wpoint"), 100.333333333333);
        EXPECT_EQ(query_double(db.get(), "select m from wpoint"), 0.333333333333);
        EXPECT_EQ(query_int(db.get(), "select red from wpoint"), 7);
    }
    // The same id again: refused, and the stored row stays as it was.
    vexa_get_gpt(ctx, 1)->x = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_save_insert_gpt(ctx, 1), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(m.geo().get(), "wpoint"), 1);
    EXPECT_EQ(query_double(m.geo().get(), "select x from wpoint"), 100.333333333333);

    EXPECT_EQ(vexa_save_update_gpt(ctx, 1), 1);
    EXPECT_EQ(query_double(m.geo().get(), "select x from wpoint"), 5.0);
    EXPECT_EQ(vexa_save_update_gpt(ctx, 99), 0);

    // Bulk: full precision, unknown ids skipped; a duplicate among them
    // leaves no row of the call.
    const int dup[] = {2, 3, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_save_insert_gpts(ctx, 3, dup), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(m.geo().get(), "wpoint"), 1);
    const int fresh[] = {2, 99, 3};
    EXPECT_EQ(vexa_save_insert_gpts(ctx, 3, fresh), 1);
    EXPECT_EQ(count(m.geo().get(), "wpoint"), 3);
    EXPECT_EQ(query_double(m.geo().get(), "select x from wpoint where id=2"), 101 + kThird);
    EXPECT_EQ(vexa_save_insert_gpts(ctx, 1, nullptr), 0);
}

TEST(GeometryStore, TiePointsInTheTrackFile)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    const int a = pr.ctx.add_point({1, 2}), b = pr.ctx.add_point({3});
    vexa_get_wpt(ctx, a)->x = kThird;
    vexa_get_wpt(ctx, a)->xpt[0].u = kThird;
    auto track = [&] { return pr.data_file(pr.dat_path(VEXA_DAT_TRACK)); };

    EXPECT_EQ(vexa_save_insert_wpt(ctx, a), 1);
    EXPECT_EQ(vexa_save_insert_wpt(ctx, 99), 0);
    EXPECT_EQ(query_double(track().get(), "select x from wpoint"), 0.333333333333);
    EXPECT_EQ(query_double(track().get(), "select u from xpoint where iphoto=1"), 0.333333);
    EXPECT_EQ(query_int(track().get(), "select sfm_state from xpoint where iphoto=1"), 0);
    EXPECT_EQ(count(track().get(), "xpoint", "iw=" + std::to_string(a)), 2);

    // The update replaces the observations with the current ones.
    vexa_remove_xpt2wpt(vexa_get_wpt(ctx, a), 1);
    vexa_get_wpt(ctx, a)->z = 9;
    EXPECT_EQ(vexa_save_update_wpt(ctx, a), 1);
    EXPECT_EQ(query_double(track().get(), "select z from wpoint"), 9.0);
    EXPECT_EQ(text(track().get(), "select group_concat(iphoto) from xpoint"), "2");

    const int ids[] = {b};
    EXPECT_EQ(vexa_save_insert_wpts(ctx, 1, ids), 1);
    EXPECT_EQ(count(track().get(), "xpoint"), 2);
    // Both removals take the observations with the point: a later point
    // given a freed id must not inherit them.
    EXPECT_EQ(vexa_save_remove_wpts(ctx, 1, ids), 1);
    EXPECT_EQ(count(track().get(), "wpoint"), 1);
    EXPECT_EQ(count(track().get(), "xpoint"), 1);
    EXPECT_EQ(count(track().get(), "xpoint", "iw=" + std::to_string(b)), 0);
    EXPECT_EQ(vexa_save_remove_wpt(ctx, a), 1);
    EXPECT_EQ(count(track().get(), "wpoint"), 0);
    EXPECT_EQ(count(track().get(), "xpoint"), 0);
}

// A pile inserted and then recomputed: its nine parameters go in with
// twelve decimals and come back from the computation's update with six;
// extra vertices and triangles are replaced whole.
TEST(GeometryStore, ComputedResultsReplaceTheStoredOnes)
{
    Measured m;
    ASSERT_TRUE(m.pr.ok);
    vexa_t *ctx = m.pr.ctx.get();
    geo_t *p = m.object(5);
    ASSERT_EQ(vexa_save_insert_pile(ctx, 1), 1);
    EXPECT_EQ(query_double(m.geo().get(), "select param1 from wpile_param"), 0.333333333333);

    p->nex = 1;
    p->exs[0] = kThird;
    p->ntri = 0;
    p->volume = -2.5;
    ASSERT_TRUE(varelto::store_computed(ctx, varelto::GeoKind::pile, *p, "test"));
    {
        auto db = m.geo();
        EXPECT_EQ(query_double(db.get(), "select param1 from wpile_param"), 0.333333);
        EXPECT_EQ(query_double(db.get(), "select param1 from wpile"), 0.333333333333);
        EXPECT_EQ(query_double(db.get(), "select volume from wpile"), -2.5);
        EXPECT_EQ(query_int(db.get(), "select nex from wpile"), 1);
        EXPECT_EQ(count(db.get(), "wpile_exs"), 1);
        EXPECT_EQ(query_double(db.get(), "select x from wpile_exs"), kThird);
        EXPECT_EQ(count(db.get(), "wpile_tris"), 0);
    }

    // A surface's triangles, and a line's fit.
    ASSERT_EQ(vexa_save_insert_surface(ctx, 1), 1);
    geo_t *s = m.object(4);
    s->ntri = 1;
    s->tris[0] = 3, s->tris[1] = 2, s->tris[2] = 1;
    ASSERT_TRUE(varelto::store_computed(ctx, varelto::GeoKind::surface, *s, "test"));
    EXPECT_EQ(text(m.geo().get(), "select group_concat(v1||v2||v3) from wsurface_tris"), "321");
    ASSERT_EQ(vexa_save_insert_line(ctx, 1), 1);
    m.object(1)->param4 = 2.0 / 3.0;
    ASSERT_TRUE(varelto::store_computed(ctx, varelto::GeoKind::line, *m.object(1), "test"));
    EXPECT_EQ(query_double(m.geo().get(), "select param4 from wline"), 0.666666666667);

    // A kind whose tables were never written: refused, nothing created.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(varelto::store_computed(ctx, varelto::GeoKind::curve, *m.object(3), "test"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(query_int(m.geo().get(), "select count(*) from sqlite_master where name like 'wcurve%'"), 0);
}

}  // namespace
