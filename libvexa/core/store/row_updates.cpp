// The update connection to the project database and the single-row updates
// of photos and pairs that the stages run through it while they work.

#include "row_updates.h"

#include <cstdio>

#include "project_key.h"
#include "save_generation.h"
#include "sqlite_db.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// The result of a row update; a failed one prints its line.
int finish_update(const vexa_t *ctx, const char *op, sqlite3 *db, bool ok)
{
    // Only this path reaches note_save_failure: with a save open on ctx, its outermost
    // vexa_end_save then returns 0 and leaves the pending mark, so the next open reconciles the
    // project.
    if (!ok) {
        note_save_failure(ctx);
        std::fprintf(stderr, "%s: project %s: row not written: %s\n", op, ctx->path, sql_error(db).c_str());
    }
    return ok ? 1 : 0;
}

}  // namespace

bool run_full_pair_update(sqlite3 *db, const pair_t &p)
{
    SqliteStmt st(db,
                  "update photopair set ntest=?,ncoin=?,nfeat=?,ncheck=?,disp=?,overlap=?,f1=?,f2=?,f3=?,f4=?,f5=?,"
                  "f6=?,f7=?,f8=?,f9=?,h1=?,h2=?,h3=?,h4=?,h5=?,h6=?,h7=?,h8=?,h9=?,xs=?,ys=?,zs=?,phi=?,omega=?,"
                  "kapa=?,rms=?,e1=?,e2=?,e3=?,e4=?,e5=?,e6=?,e7=?,e8=?,e9=? where left=? and right=?;");
    if (!st.ok()) return false;
    // Array order must follow the placeholders: the six ints take 1 to 6, the 34 reals 7 to 40,
    // and left and right end up at 41 and 42. A column added to the statement needs its value at
    // the same place here.
    const int ints[6] = {p.ntest, p.ncoin, p.nfeat, p.ncheck, p.disp, p.overlap};
    // The table keeps the relative orientation before the essential matrix,
    // the record after it.
    const double reals[34] = {p.f1, p.f2, p.f3, p.f4,  p.f5,    p.f6,   p.f7,  p.f8,  p.f9,  p.h1,  p.h2, p.h3,
                              p.h4, p.h5, p.h6, p.h7,  p.h8,    p.h9,   p.xs,  p.ys,  p.zs,  p.phi, p.omega,
                              p.kapa, p.rms, p.e1, p.e2, p.e3, p.e4, p.e5, p.e6, p.e7, p.e8, p.e9};
    bool ok = true;
    int index = 1;
    // After a failed bind, the short circuit skips the remaining binds and the run, so a partly
    // bound row is not written.
    for (int v : ints) ok = ok && st.bind_int(index++, v);
    for (double v : reals) ok = ok && st.bind_double(index++, v);
    ok = ok && st.bind_int(index++, p.left) && st.bind_int(index++, p.right);
    return ok && st.run();
}

}  // namespace varelto

extern "C" {

// Opens the project database, not the track file, and keeps it in the track slot, where the row
// updates look for it.
int vexa_begin_update_pair(vexa_t *ctx)
{
    if (!ctx) return 0;
    // Begins do not nest: a second one reuses the connection, and a single end closes it for both.
    if (ctx->dat_db[VEXA_DAT_TRACK]) return 1;
    varelto::SqliteDb db;
    if (varelto::open_project_checked(db, ctx->path, true, "vexa_begin_update_pair") != varelto::StoreOpen::opened)
        return 0;
    ctx->dat_db[VEXA_DAT_TRACK] = db.release();
    return 1;
}

void vexa_end_update_pair(vexa_t *ctx)
{
    if (!ctx) return;
    sqlite3_close_v2(ctx->dat_db[VEXA_DAT_TRACK]);
    // With the slot empty, further updates return 0 until the next begin, which opens a new
    // connection.
    ctx->dat_db[VEXA_DAT_TRACK] = nullptr;
}

int vexa_update_photo(vexa_t *ctx, int id)
{
    sqlite3 *db = varelto::update_connection(ctx);
    if (!db) return 0;
    // The values come from the record in memory, so the caller changes that first.
    const pht_t *p = vexa_get_pht(ctx, id);
    if (!p) return 0;
    varelto::SqliteStmt st(db, "update photo set thres=?,nf=?,nt=? where id=?;");
    const bool ok = st.bind_int(1, p->thres) && st.bind_int(2, p->nf) && st.bind_int(3, p->nt) &&
                    st.bind_int(4, p->id) && st.run();
    return varelto::finish_update(ctx, "vexa_update_photo", db, ok);
}

int vexa_update_pair(vexa_t *ctx, int pos)
{
    sqlite3 *db = varelto::update_connection(ctx);
    // A null ctx gives a null db, so testing db first keeps ctx->npair from being read through a
    // null pointer.
    if (!db || pos < 0 || pos >= ctx->npair || !ctx->pair) return 0;
    return varelto::finish_update(ctx, "vexa_update_pair", db, varelto::run_full_pair_update(db, ctx->pair[pos]));
}

// Writes ntest alone; other fields changed in the record stay unsaved until vexa_update_pair.
int vexa_update_pair_test(vexa_t *ctx, int pos)
{
    sqlite3 *db = varelto::update_connection(ctx);
    if (!db || pos < 0 || pos >= ctx->npair || !ctx->pair) return 0;
    const pair_t &p = ctx->pair[pos];
    varelto::SqliteStmt st(db, "update photopair set ntest=? where left=? and right=?;");
    const bool ok = st.bind_int(1, p.ntest) && st.bind_int(2, p.left) && st.bind_int(3, p.right) && st.run();
    return varelto::finish_update(ctx, "vexa_update_pair_test", db, ok);
}

}  // extern "C"
