// Single tie points written into the track data file next to the whole-file
// writer: rows of wpoint and xpoint for points created one by one (control
// points loaded from a list).

#include <string>

#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "vexa/coordinates.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// The same tables as the whole-file writer creates.
constexpr const char *kTables =
    "create table if not exists wpoint (id integer primary key,type,code,x,y,z,m,mx,my,mz,vx,vy,vz,coord,red,"
    "green,blue);"
    "create table if not exists xpoint (id,code,iphoto,iw,u,v,u1,v1,sfm_state integer default 0);";

// Writes the wpoint row first, then one xpoint row for each of the w.nxpt observations, whose iw
// column carries w.id. The first bind or run that fails clears ok and ends the remaining steps;
// the caller then skips the commit.
bool insert_point(SqliteStmt &point, SqliteStmt &obs, const wpt_t &w)
{
    // Both statements serve many rows, and SQLite refuses new bindings on a statement that has run
    // until it is reset.
    point.reset();
    bool ok = point.bind_int(1, w.id) && point.bind_int(2, w.type) && point.bind_int(3, w.code);
    const double v[10] = {w.x, w.y, w.z, w.m, w.mx, w.my, w.mz, w.vx, w.vy, w.vz};
    // The order of v must follow the insert's column list: k = 0 binds x at parameter 4 and k = 9
    // binds vz at 13, so coord continues at 14.
    for (int k = 0; k < 10 && ok; ++k) ok = point.bind_double(4 + k, v[k]);
    ok = ok && point.bind_int(14, w.coord) && point.bind_int(15, w.red) && point.bind_int(16, w.green) &&
         point.bind_int(17, w.blue) && point.run();
    for (int k = 0; k < w.nxpt && ok; ++k) {
        const xpt_t &x = w.xpt[k];
        obs.reset();
        ok = obs.bind_int(1, x.id) && obs.bind_int(2, x.code) && obs.bind_int(3, x.iphoto) && obs.bind_int(4, w.id) &&
             obs.bind_double(5, x.u) && obs.bind_double(6, x.v) && obs.bind_double(7, x.u1) &&
             obs.bind_double(8, x.v1) && obs.run();
    }
    return ok;
}

}  // namespace
}  // namespace varelto

// Returns 1 only once the commit succeeds, so one failing row fails the whole call. A count of 0
// still creates the tables and commits.
extern "C" VEXA_API int vexa_save_insert_wpts(vexa_t *ctx, int count, const int *ids)
{
    using namespace varelto;
    if (!ctx || !ids || count < 0) return 0;
    const std::string path = data_path(ctx, VEXA_DAT_TRACK);
    SqliteDb db;
    if (open_data_checked(db, ctx, path, true, "vexa_save_insert_wpts") != StoreOpen::opened) return 0;
    SqliteTransaction tx(db.get(), SqliteTransaction::Mode::immediate);
    bool ok = tx.ok() && db.exec(kTables);
    if (ok) {
        // SQLite resolves table names while preparing, so kTables must have run before these
        // statements are built.
        SqliteStmt point(db.get(),
                         "insert into wpoint(id,type,code,x,y,z,m,mx,my,mz,vx,vy,vz,coord,red,green,blue) "
                         "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
        SqliteStmt obs(db.get(), "insert into xpoint(id,code,iphoto,iw,u,v,u1,v1) values(?,?,?,?,?,?,?,?);");
        ok = point.ok() && obs.ok();
        for (int i = 0; i < count && ok; ++i) {
            const wpt_t *w = vexa_get_wpt(ctx, ids[i]);
            // An id without a point is skipped and does not fail the call, whereas a repeated id
            // breaks wpoint's primary key and does.
            if (w) ok = insert_point(point, obs, *w);
        }
    }
    if (ok && tx.commit()) return 1;
    report_store_failure("vexa_save_insert_wpts", "data file", path, "tie points not written: " + db.error());
    return 0;
}
