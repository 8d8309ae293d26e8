// Measured objects (lines, polylines, curves, surfaces, stockpiles, point
// objects) written into the geometry data file one at a time: inserted after
// they were created in memory, removed by id, renamed, and updated with what
// a computation derived.
//
// Each call is one transaction: it returns 0 and leaves the file as it was
// when any of its statements fails. Names and numbers are bound, so a name
// is stored as it stands, quotes included.

#include "geometry_store.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "store_session.h"
#include "vexa/coordinates.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// One byte of the field is kept for the terminating zero.
constexpr size_t kMaxName = sizeof(geo_t::name) - 1;

// The main table of each kind; its side tables are "<main>_pts" etc.
const char *main_table(GeoKind kind)
{
    switch (kind) {
    case GeoKind::line: return "wline";
    case GeoKind::pline: return "wpline";
    case GeoKind::curve: return "wcurve";
    case GeoKind::surface: return "wsurface";
    case GeoKind::pile: return "wpile";
    case GeoKind::point: return "wobject";
    }
    // Reached only by a value outside the enum. Callers build strings from the result, so an int
    // must pass valid_kind before it is cast to GeoKind.
    return nullptr;
}

// The bounds repeat the first and last GeoKind values and must follow any change to that enum.
bool valid_kind(int kind) { return kind >= 1 && kind <= 6; }

// The length is bounded by the field, so a name without a terminating zero is not read past its
// end. The view points into the record and is valid only as long as the record is.
std::string_view name_of(const geo_t &g) { return {g.name, strnlen(g.name, sizeof g.name)}; }

// For ("wpline", 3) this gives "insert into wpline values(?,?,?);". No columns are named, so the
// values bound by the caller must match the table's columns in number and order. The table name
// goes in as text and must come from the fixed names in this code.
std::string insert_text(const std::string &table, int columns)
{
    std::string sql = "insert into " + table + " values(";
    for (int i = 0; i < columns; ++i) sql += i ? ",?" : "?";
    return sql + ");";
}

void create_tables(StoreSession &s, GeoKind kind)
{
    // kGeometryTables and kGeometryCreate run in parallel: entry t of one creates the table named
    // by entry t of the other.
    for (size_t t = 0; t < std::size(kGeometryTables); ++t)
        if (table_of_kind(kGeometryTables[t], main_table(kind))) s.exec(kGeometryCreate[t]);
}

// Rows (id, v1, v2, v3) of a side table from `n` triples.
template <class T>
void insert_triples(StoreSession &s, const std::string &table, int id, int n, const T *v)
{
    // An object without triangles or extra vertices is normal and simply gets no rows.
    if (n <= 0 || !v) return;
    auto st = s.prepare(insert_text(table, 4));
    // Triple k lies at v[3k] to v[3k + 2], so k = 1 reads elements 3, 4 and 5. The loop stops at
    // the first failure, since the transaction is lost by then.
    for (int k = 0; k < n && s.ok(); ++k) s.row(*st, id, v[3 * k], v[3 * k + 1], v[3 * k + 2]);
}

// Writes the object held by the context, main row first and name last. Earlier rows of the same id
// are not deleted: a second insert adds a second copy, and remove_object clears both.
int insert_object(vexa_t *ctx, GeoKind kind, int id, const char *op)
{
    const geo_t *found = find_geo(ctx, kind, id);
    // Checked before the session is opened, so an unknown id does not touch the file.
    if (!found) return 0;
    const geo_t &g = *found;
    const std::string t = main_table(kind);
    StoreSession s(ctx, VEXA_DAT_GEO, op);
    create_tables(s, kind);
    switch (kind) {
    case GeoKind::line:
    case GeoKind::curve:
        // Lines and curves share one layout: id, point count, six parameters, rms and length make
        // the ten columns.
        s.run(insert_text(t, 10), g.id, g.npt, d12(g.param1), d12(g.param2), d12(g.param3), d12(g.param4),
              d12(g.param5), d12(g.param6), d6(g.rms), d6(g.length));
        break;
    case GeoKind::pline: s.run(insert_text(t, 3), g.id, g.npt, d6(g.length)); break;
    case GeoKind::surface:
        s.run(insert_text(t, 12), g.id, g.npt, g.ntri, d12(g.param1), d12(g.param2), d12(g.param3), d12(g.param4),
              d12(g.param5), d12(g.param6), d6(g.rms), d6(g.length), d6(g.area));
        break;
    case GeoKind::pile:
        s.run(insert_text(t, 14), g.id, g.npt, g.nex, g.ntri, d12(g.param1), d12(g.param2), d12(g.param3),
              d12(g.param4), d12(g.param5), d12(g.param6), d6(g.rms), d6(g.length), d6(g.area), d6(g.volume));
        // A pile has a second single row, with its type, the nine pparam values, fill and
        // excavation, which store_computed later updates by id.
        s.run(insert_text("wpile_param", 13), g.id, g.type, d12(g.pparam1), d12(g.pparam2), d12(g.pparam3),
              d12(g.pparam4), d12(g.pparam5), d12(g.pparam6), d12(g.pparam7), d12(g.pparam8), d12(g.pparam9),
              d6(g.fill), d6(g.exca));
        break;
    case GeoKind::point: s.run(insert_text(t, 3), g.id, g.npt, d6(g.rms)); break;
    }
    // A point object names its ground point by npt and has no point rows.
    if (kind != GeoKind::point && g.npt > 0 && g.pts) {
        auto st = s.prepare(insert_text(t + "_pts", 2));
        // The rows hold only the object's id and a point id, with no sequence number, so the order
        // of the points rests on the order of insertion.
        for (int k = 0; k < g.npt && s.ok(); ++k) s.row(*st, g.id, g.pts[k]);
    }
    if (kind == GeoKind::pile && g.nex > 0 && g.exs) {
        // Written out here instead of through insert_triples because the coordinates are rounded
        // to six decimals on insertion.
        auto st = s.prepare(insert_text("wpile_exs", 4));
        for (int k = 0; k < g.nex && s.ok(); ++k)
            s.row(*st, g.id, d6(g.exs[3 * k]), d6(g.exs[3 * k + 1]), d6(g.exs[3 * k + 2]));
    }
    if (kind == GeoKind::pile || kind == GeoKind::surface) insert_triples(s, t + "_tris", g.id, g.ntri, g.tris);
    s.run(insert_text(t + "_name", 2), g.id, name_of(g));
    // No statement above is checked on its own; the session keeps the failure and finish gives the
    // result for the whole transaction.
    return s.finish("object");
}

// Works by id alone and does not look the object up, so it can be called after the object has left
// the context. Removing an id that has no rows still succeeds.
int remove_object(vexa_t *ctx, GeoKind kind, int id, const char *op)
{
    if (!ctx) return 0;
    StoreSession s(ctx, VEXA_DAT_GEO, op);
    // A table that was never created holds nothing to remove.
    for (const char *table : kGeometryTables)
        if (table_of_kind(table, main_table(kind)) && s.table_exists(table))
            s.run("delete from " + std::string(table) + " where id=?;", id);
    return s.finish("removal");
}

}  // namespace

geo_t *find_geo(vexa_t *ctx, GeoKind kind, int id)
{
    switch (kind) {
    case GeoKind::line: return vexa_get_line(ctx, id);
    case GeoKind::pline: return vexa_get_pline(ctx, id);
    case GeoKind::curve: return vexa_get_curve(ctx, id);
    case GeoKind::surface: return vexa_get_surface(ctx, id);
    case GeoKind::pile: return vexa_get_pile(ctx, id);
    case GeoKind::point: return vexa_get_point(ctx, id);
    }
    return nullptr;
}

// Unlike insert_object, this takes the record itself and creates no tables, so a kind that was
// never written makes the update fail. The point list and name rows are left as they are. Point
// objects are refused, having no computed results to store.
bool store_computed(vexa_t *ctx, GeoKind kind, const geo_t &g, const char *op)
{
    if (!ctx || kind == GeoKind::point) return false;
    StoreSession s(ctx, VEXA_DAT_GEO, op);
    switch (kind) {
    case GeoKind::line:
    case GeoKind::curve:
        s.run(std::string("update ") + main_table(kind) +
                  " set npt=?,param1=?,param2=?,param3=?,param4=?,param5=?,param6=?,rms=?,length=? where id=?;",
              g.npt, d12(g.param1), d12(g.param2), d12(g.param3), d12(g.param4), d12(g.param5), d12(g.param6),
              d6(g.rms), d6(g.length), g.id);
        break;
    case GeoKind::pline: s.run("update wpline set npt=?,length=? where id=?;", g.npt, d6(g.length), g.id); break;
    case GeoKind::surface:
        s.run("update wsurface set npt=?,ntri=?,param1=?,param2=?,param3=?,param4=?,param5=?,param6=?,rms=?,"
              "length=?,area=? where id=?;",
              g.npt, g.ntri, d12(g.param1), d12(g.param2), d12(g.param3), d12(g.param4), d12(g.param5),
              d12(g.param6), d6(g.rms), d6(g.length), d6(g.area), g.id);
        // The number of triangles may have changed, so the old rows are deleted and the current
        // ones inserted. With ntri = 0 the delete alone leaves the surface without triangles.
        s.run("delete from wsurface_tris where id=?;", g.id);
        insert_triples(s, "wsurface_tris", g.id, g.ntri, g.tris);
        break;
    case GeoKind::pile:
        s.run("update wpile set npt=?,nex=?,ntri=?,param1=?,param2=?,param3=?,param4=?,param5=?,param6=?,rms=?,"
              "length=?,area=?,volume=? where id=?;",
              g.npt, g.nex, g.ntri, d12(g.param1), d12(g.param2), d12(g.param3), d12(g.param4), d12(g.param5),
              d12(g.param6), d6(g.rms), d6(g.length), d6(g.area), d6(g.volume), g.id);
        // The nine parameters are rounded to six decimals here but to twelve in insert_object: 1/3
        // goes in as 0.333333333333 and becomes 0.333333 after a computation. The six parameters
        // in wpile keep twelve both times.
        s.run("update wpile_param set type=?,param1=?,param2=?,param3=?,param4=?,param5=?,param6=?,param7=?,"
              "param8=?,param9=?,fill=?,exca=? where id=?;",
              g.type, d6(g.pparam1), d6(g.pparam2), d6(g.pparam3), d6(g.pparam4), d6(g.pparam5), d6(g.pparam6),
              d6(g.pparam7), d6(g.pparam8), d6(g.pparam9), d6(g.fill), d6(g.exca), g.id);
        s.run("delete from wpile_exs where id=?;", g.id);
        // The extra vertices keep full precision here, as the recomputation
        // leaves them.
        insert_triples(s, "wpile_exs", g.id, g.nex, g.exs);
        s.run("delete from wpile_tris where id=?;", g.id);
        insert_triples(s, "wpile_tris", g.id, g.ntri, g.tris);
        break;
    case GeoKind::point: break;
    }
    return s.finish("computed object") == 1;
}

}  // namespace varelto

using varelto::GeoKind;

extern "C" {

// The C entry points fix the kind and pass their own name as op, which labels the messages of the
// session.
int vexa_save_insert_line(vexa_t *ctx, int id) { return varelto::insert_object(ctx, GeoKind::line, id, "vexa_save_insert_line"); }
int vexa_save_insert_pline(vexa_t *ctx, int id) { return varelto::insert_object(ctx, GeoKind::pline, id, "vexa_save_insert_pline"); }
int vexa_save_insert_curve(vexa_t *ctx, int id) { return varelto::insert_object(ctx, GeoKind::curve, id, "vexa_save_insert_curve"); }
int vexa_save_insert_surface(vexa_t *ctx, int id) { return varelto::insert_object(ctx, GeoKind::surface, id, "vexa_save_insert_surface"); }
int vexa_save_insert_pile(vexa_t *ctx, int id) { return varelto::insert_object(ctx, GeoKind::pile, id, "vexa_save_insert_pile"); }
int vexa_save_insert_point(vexa_t *ctx, int id) { return varelto::insert_object(ctx, GeoKind::point, id, "vexa_save_insert_point"); }

int vexa_save_remove_line(vexa_t *ctx, int id) { return varelto::remove_object(ctx, GeoKind::line, id, "vexa_save_remove_line"); }
int vexa_save_remove_pline(vexa_t *ctx, int id) { return varelto::remove_object(ctx, GeoKind::pline, id, "vexa_save_remove_pline"); }
int vexa_save_remove_curve(vexa_t *ctx, int id) { return varelto::remove_object(ctx, GeoKind::curve, id, "vexa_save_remove_curve"); }
int vexa_save_remove_surface(vexa_t *ctx, int id) { return varelto::remove_object(ctx, GeoKind::surface, id, "vexa_save_remove_surface"); }
int vexa_save_remove_pile(vexa_t *ctx, int id) { return varelto::remove_object(ctx, GeoKind::pile, id, "vexa_save_remove_pile"); }
int vexa_save_remove_point(vexa_t *ctx, int id) { return varelto::remove_object(ctx, GeoKind::point, id, "vexa_save_remove_point"); }

// Renames in the file first and in memory only once that has succeeded, so a failure leaves both
// with the old name. The name table is not created here: if it is missing, the rename fails.
int vexa_rename_geo(vexa_t *ctx, int kind, int id, const char *name)
{
    using namespace varelto;
    if (!ctx || !valid_kind(kind) || !name) return 0;
    // A name that is too long is refused rather than cut. With the 64-byte field, 63 bytes pass
    // and 64 do not.
    if (std::strlen(name) > kMaxName) {
        std::fprintf(stderr, "vexa_rename_geo: name longer than %zu bytes; not renamed\n", kMaxName);
        return 0;
    }
    const GeoKind k = static_cast<GeoKind>(kind);
    geo_t *g = find_geo(ctx, k, id);
    if (!g) return 0;
    const std::string text = name;  // the caller may pass the record's own name
    StoreSession s(ctx, VEXA_DAT_GEO, "vexa_rename_geo");
    s.run("update " + std::string(main_table(k)) + "_name set name=? where id=?;", std::string_view(text), id);
    if (!s.finish("name")) return 0;
    // Clearing the whole field removes the tail of a longer old name and, with the length limit
    // above, guarantees a terminating zero.
    std::memset(g->name, 0, sizeof g->name);
    std::memcpy(g->name, text.data(), text.size());
    return 1;
}

}  // extern "C"
