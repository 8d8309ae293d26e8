// Refreshers of the folder layout: processing nodes write their results
// (feature counts, match counts, fundamental matrices, homographies) into the
// per-photo and per-pair data files only; these pull them into the context
// and rewrite the project database's rows. The files are read in parallel,
// each worker with its own connection; the rows are rewritten afterwards on
// the calling thread in one transaction.

#include <omp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "match_file.h"
#include "project_key.h"
#include "project_schema.h"
#include "row_updates.h"
#include "runtime/progress_phase.h"
#include "sqlite_db.h"
#include "vexa.h"

namespace varelto {
namespace {

using schema::format;

// Counts one finished item; the first worker of the team reports the count.
void count_done(vexa_t *ctx, int &done)
{
    int now = 0;
#pragma omp critical(varelto_refresh_done)
    now = ++done;
    if (omp_get_thread_num() == 0) vexa_update_prog(ctx, now, nullptr);
}

// The failure line of a refresher's read from an item file.
void report_unread(const char *op, sqlite3 *db, const std::string &what)
{
    std::fprintf(stderr, "%s: %s cannot be read: %s\n", op, what.c_str(), sql_error(db).c_str());
}

// The first row's cells of a one-row table into the fields; a missing table,
// row or cell leaves the field as it was.
void read_row(sqlite3 *db, const std::string &sql, double *const *fields, int n)
{
    SqliteStmt q(db, sql);
    if (!q.next()) return;
    const int cols = sqlite3_column_count(q.get());
    for (int k = 0; k < n && k < cols; ++k)
        if (!q.column_is_null(k)) *fields[k] = q.column_double(k);
}

// Reads the match count and both matrices of a pair from its file.
void read_pair_file(sqlite3 *db, pair_t &p, const char *op)
{
    {
        SqliteStmt q(db, format("select * from num_%d_%d;", p.left, p.right));
        if (q.next() && !q.column_is_null(0)) p.nfeat = q.column_int(0);
        if (q.failed()) report_unread(op, db, format("match count of pair %d_%d", p.left, p.right));
    }
    double *const f[9] = {&p.f1, &p.f2, &p.f3, &p.f4, &p.f5, &p.f6, &p.f7, &p.f8, &p.f9};
    double *const h[9] = {&p.h1, &p.h2, &p.h3, &p.h4, &p.h5, &p.h6, &p.h7, &p.h8, &p.h9};
    read_row(db, format("select * from fund_%d_%d;", p.left, p.right), f, 9);
    read_row(db, format("select * from homo_%d_%d;", p.left, p.right), h, 9);
}

// Opens a per-item file that must already exist, for reading (which rolls
// back a node's interrupted write). A file that exists but does not open
// (wrong key, cut to 0 bytes, locked) prints a line naming `op`; the counts
// it would give stay as they were.
bool open_item_file(SqliteDb &db, vexa_t *ctx, const std::string &path, const char *op)
{
    if (path.empty() || !file_exists(path.c_str())) return false;
    return open_data_checked(db, ctx, path, false, op) == StoreOpen::opened;
}


// Refreshes the listed pairs (positions into the pair array) and rewrites
// the rows of those that have matches.
int refresh_pairs(vexa_t *ctx, const std::vector<int> &positions, const char *op)
{
    if (!ctx || ctx->edition != 2) return 0;
    SqliteDb project;
    if (!open_project_db(project, ctx->path, true)) return 0;
    const int n = static_cast<int>(positions.size());
    ProgressPhase progress(ctx, 2 * n, "Updating matching pairs...");

    // Each pair is read once, by one worker, however often it is listed.
    std::vector<int> distinct = positions;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const int m = static_cast<int>(distinct.size());
    int done = 0;
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < m; ++i) {
        pair_t &p = ctx->pair[distinct[static_cast<size_t>(i)]];
        if (p.nfeat == 0) {
            SqliteDb db;
            if (open_item_file(db, ctx, match_file_path(ctx, p.left, p.right), op))
                read_pair_file(db.get(), p, op);
        }
        count_done(ctx, done);
    }
    vexa_update_prog(ctx, n, nullptr);

    SqliteTransaction tx(project.get(), SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return 0;
    SqliteStmt st(project.get(),
                  "update photopair set nfeat=?,f1=?,f2=?,f3=?,f4=?,f5=?,f6=?,f7=?,f8=?,f9=?,h1=?,h2=?,h3=?,h4=?,h5=?,"
                  "h6=?,h7=?,h8=?,h9=?,xs=?,ys=?,zs=?,phi=?,omega=?,kapa=?,rms=?,e1=?,e2=?,e3=?,e4=?,e5=?,e6=?,e7=?,"
                  "e8=?,e9=? where left=? and right=?;");
    bool ok = st.ok();
    for (int i = 0; i < n && ok; ++i) {
        const pair_t &p = ctx->pair[positions[static_cast<size_t>(i)]];
        if (p.nfeat > 0) {
            const double reals[34] = {p.f1, p.f2, p.f3, p.f4,   p.f5,    p.f6,   p.f7,  p.f8, p.f9, p.h1, p.h2, p.h3,
                                      p.h4, p.h5, p.h6, p.h7,   p.h8,    p.h9,   p.xs,  p.ys, p.zs, p.phi,
                                      p.omega, p.kapa, p.rms, p.e1, p.e2, p.e3, p.e4, p.e5, p.e6, p.e7, p.e8, p.e9};
            int index = 1;
            ok = st.bind_int(index++, p.nfeat);
            for (double v : reals) ok = ok && st.bind_double(index++, v);
            ok = ok && st.bind_int(index++, p.left) && st.bind_int(index++, p.right) && st.run();
            st.reset();
        }
        vexa_step_prog(ctx, nullptr);
    }
    return ok && tx.commit() ? 1 : 0;
}

}  // namespace
}  // namespace varelto

extern "C" {

int vexa_update_photos(vexa_t *ctx)
{
    if (!ctx || ctx->edition != 2) return 0;
    varelto::SqliteDb project;
    if (!varelto::open_project_db(project, ctx->path, true)) return 0;
    const int n = ctx->npht;
    varelto::ProgressPhase progress(ctx, 2 * n, "Updating image features...");

    int done = 0;
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
        pht_t &p = ctx->pht[i];
        varelto::SqliteDb db;
        const std::string path = varelto::item_file_path(ctx, VEXA_DAT_FEAT, std::to_string(p.id));
        if (varelto::open_item_file(db, ctx, path, "vexa_update_photos")) {
            varelto::SqliteStmt q(db.get(), varelto::schema::format("select * from num_%d;", p.id));
            if (q.next() && !q.column_is_null(0)) p.nf = q.column_int(0);
            if (q.failed())
                varelto::report_unread("vexa_update_photos", db.get(),
                                       varelto::schema::format("feature count of photo %d", p.id));
        }
        varelto::count_done(ctx, done);
    }
    vexa_update_prog(ctx, n, nullptr);

    varelto::SqliteTransaction tx(project.get(), varelto::SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return 0;
    varelto::SqliteStmt st(project.get(), "update photo set nf=? where id=?");
    bool ok = st.ok();
    for (int i = 0; i < n && ok; ++i) {
        ok = st.bind_int(1, ctx->pht[i].nf) && st.bind_int(2, ctx->pht[i].id) && st.run();
        st.reset();
        vexa_step_prog(ctx, nullptr);
    }
    return ok && tx.commit() ? 1 : 0;
}

int vexa_update_pairs(vexa_t *ctx)
{
    if (!ctx) return 0;
    std::vector<int> all(static_cast<size_t>(ctx->npair > 0 && ctx->pair ? ctx->npair : 0));
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    return varelto::refresh_pairs(ctx, all, "vexa_update_pairs");
}

int vexa_update_some_pairs(vexa_t *ctx, int n, const int *positions)
{
    if (!ctx || n < 0 || (n > 0 && !positions)) return 0;
    std::vector<int> some;
    some.reserve(static_cast<size_t>(n));
    // Positions outside the pair array name no pair and are left out.
    for (int i = 0; i < n; ++i)
        if (positions[i] >= 0 && positions[i] < ctx->npair && ctx->pair) some.push_back(positions[i]);
    return varelto::refresh_pairs(ctx, some, "vexa_update_some_pairs");
}

int vexa_update_match_pair(vexa_t *ctx)
{
    if (!ctx || ctx->edition != 2) return 0;
    if (!varelto::update_connection(ctx)) vexa_begin_update_pair(ctx);
    sqlite3 *update = varelto::update_connection(ctx);
    for (int i = 0; i < ctx->npair && ctx->pair; ++i) {
        pair_t &p = ctx->pair[i];
        varelto::SqliteDb db;
        if (!varelto::open_item_file(db, ctx, varelto::match_file_path(ctx, p.left, p.right), "vexa_update_match_pair"))
            continue;
        varelto::read_pair_file(db.get(), p, "vexa_update_match_pair");
        db.close();
        if (update) varelto::run_full_pair_update(update, p);
    }
    vexa_end_update_pair(ctx);
    return 1;
}

}  // extern "C"
