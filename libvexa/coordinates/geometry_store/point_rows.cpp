// Ground points in the geometry data file and tie points in the track data
// file, written one at a time or in bulk: rows of wpoint and, for tie
// points, their observations in xpoint. Each call is one transaction; any
// failing statement (a duplicate point id among them) gives 0 and leaves the
// file as it was.

#include <string>

#include "store_session.h"
#include "vexa/coordinates.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// Bulk writes keep the values as they are; single rows keep twelve decimals
// of the coordinates and six of the observations.
enum class Precision { full, decimals };

constexpr const char *kPointInsert =
    "insert into wpoint(id,type,code,x,y,z,m,mx,my,mz,vx,vy,vz,coord,red,green,blue) "
    "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
constexpr const char *kPointUpdate =
    "update wpoint set type=?,code=?,x=?,y=?,z=?,m=?,mx=?,my=?,mz=?,vx=?,vy=?,vz=?,coord=?,red=?,green=?,blue=? "
    "where id=?;";
constexpr const char *kObservationInsert =
    "insert into xpoint(id,code,iphoto,iw,u,v,u1,v1) values(?,?,?,?,?,?,?,?);";

double keep(double v, Precision p, int decimals) { return p == Precision::full ? v : as_printed(v, decimals); }

// The point's row: the insert binds the id first, the update last.
bool point_row(SqliteStmt &st, const wpt_t &w, Precision p, bool id_last)
{
    auto c = [&](double v) { return keep(v, p, 12); };
    const int ints[] = {w.coord, w.red, w.green, w.blue};
    st.reset();
    int i = id_last ? 0 : 1;
    bool ok = id_last || st.bind_int(1, w.id);
    ok = ok && st.bind_int(++i, w.type) && st.bind_int(++i, w.code);
    const double v[10] = {w.x, w.y, w.z, w.m, w.mx, w.my, w.mz, w.vx, w.vy, w.vz};
    for (double d : v) ok = ok && st.bind_double(++i, c(d));
    for (int n : ints) ok = ok && st.bind_int(++i, n);
    if (id_last) ok = ok && st.bind_int(++i, w.id);
    return ok && st.run();
}

// The tie point's observations, each owned by the point whatever it says.
bool observation_rows(SqliteStmt &st, const wpt_t &w, Precision p)
{
    bool ok = true;
    for (int k = 0; k < w.nxpt && w.xpt && ok; ++k) {
        const xpt_t &x = w.xpt[k];
        ok = run_row(st, x.id, x.code, x.iphoto, w.id, keep(x.u, p, 6), keep(x.v, p, 6), keep(x.u1, p, 6),
                     keep(x.v1, p, 6));
    }
    return ok;
}

// Writes the tie points named by `ids` (ids naming none are skipped, unless
// `required`) into the track file.
int insert_tie_points(vexa_t *ctx, int count, const int *ids, Precision p, bool required, const char *op)
{
    if (!ctx || !ids || count < 0) return 0;
    if (required)
        for (int i = 0; i < count; ++i)
            if (!vexa_get_wpt(ctx, ids[i])) return 0;
    StoreSession s(ctx, VEXA_DAT_TRACK, op);
    s.exec(kWpointCreate);
    s.exec(kTrackXpoint);
    auto point = s.prepare(kPointInsert);
    auto obs = s.prepare(kObservationInsert);
    for (int i = 0; i < count && s.ok(); ++i) {
        const wpt_t *w = vexa_get_wpt(ctx, ids[i]);
        if (w && !(point_row(*point, *w, p, false) && observation_rows(*obs, *w, p))) s.fail();
    }
    return s.finish("tie points");
}

int delete_rows(StoreSession &s, const char *table, const char *column, int id)
{
    if (s.table_exists(table)) s.run("delete from " + std::string(table) + " where " + column + "=?;", id);
    return s.ok();
}

}  // namespace
}  // namespace varelto

using varelto::Precision;
using varelto::StoreSession;

extern "C" {

int vexa_save_insert_gpt(vexa_t *ctx, int id)
{
    const wpt_t *w = vexa_get_gpt(ctx, id);
    if (!w) return 0;
    StoreSession s(ctx, VEXA_DAT_GEO, "vexa_save_insert_gpt");
    s.exec(varelto::kWpointCreate);
    auto st = s.prepare(varelto::kPointInsert);
    if (s.ok() && !varelto::point_row(*st, *w, Precision::decimals, false)) s.fail();
    return s.finish("ground point");
}

int vexa_save_insert_gpts(vexa_t *ctx, int count, const int *ids)
{
    if (!ctx || !ids || count < 0) return 0;
    StoreSession s(ctx, VEXA_DAT_GEO, "vexa_save_insert_gpts");
    s.exec(varelto::kWpointCreate);
    auto st = s.prepare(varelto::kPointInsert);
    for (int i = 0; i < count && s.ok(); ++i) {
        const wpt_t *w = vexa_get_gpt(ctx, ids[i]);  // ids naming no ground point are skipped
        if (w && !varelto::point_row(*st, *w, Precision::full, false)) s.fail();
    }
    return s.finish("ground points");
}

int vexa_save_update_gpt(vexa_t *ctx, int id)
{
    const wpt_t *w = vexa_get_gpt(ctx, id);
    if (!w) return 0;
    StoreSession s(ctx, VEXA_DAT_GEO, "vexa_save_update_gpt");
    auto st = s.prepare(varelto::kPointUpdate);
    if (s.ok() && !varelto::point_row(*st, *w, Precision::decimals, true)) s.fail();
    return s.finish("ground point");
}

int vexa_save_insert_wpt(vexa_t *ctx, int id)
{
    return varelto::insert_tie_points(ctx, 1, &id, Precision::decimals, true, "vexa_save_insert_wpt");
}

int vexa_save_insert_wpts(vexa_t *ctx, int count, const int *ids)
{
    return varelto::insert_tie_points(ctx, count, ids, Precision::full, false, "vexa_save_insert_wpts");
}

int vexa_save_update_wpt(vexa_t *ctx, int id)
{
    const wpt_t *w = vexa_get_wpt(ctx, id);
    if (!w) return 0;
    StoreSession s(ctx, VEXA_DAT_TRACK, "vexa_save_update_wpt");
    auto point = s.prepare(varelto::kPointUpdate);
    if (s.ok() && !varelto::point_row(*point, *w, Precision::decimals, true)) s.fail();
    s.run("delete from xpoint where iw=?;", id);
    auto obs = s.prepare(varelto::kObservationInsert);
    if (s.ok() && !varelto::observation_rows(*obs, *w, Precision::decimals)) s.fail();
    return s.finish("tie point");
}

int vexa_save_remove_wpt(vexa_t *ctx, int id)
{
    if (!ctx) return 0;
    StoreSession s(ctx, VEXA_DAT_TRACK, "vexa_save_remove_wpt");
    varelto::delete_rows(s, "wpoint", "id", id);
    varelto::delete_rows(s, "xpoint", "iw", id);
    return s.finish("removal");
}

int vexa_save_remove_wpts(vexa_t *ctx, int count, const int *ids)
{
    if (!ctx || count < 0 || (count > 0 && !ids)) return 0;
    StoreSession s(ctx, VEXA_DAT_TRACK, "vexa_save_remove_wpts");
    // The observations go with their points, as in the single removal: a
    // later point given a freed id must not inherit them.
    if (s.table_exists("wpoint")) {
        auto st = s.prepare("delete from wpoint where id=?;");
        for (int i = 0; i < count && s.ok(); ++i) s.row(*st, ids[i]);
    }
    if (s.table_exists("xpoint")) {
        auto st = s.prepare("delete from xpoint where iw=?;");
        for (int i = 0; i < count && s.ok(); ++i) s.row(*st, ids[i]);
    }
    return s.finish("removal");
}

}  // extern "C"
