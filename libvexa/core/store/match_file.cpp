// The match data file: each image pair's matches as a packed "match" object
// (stream 8, 43-byte items). In the folder layout each pair has a file of its
// own that also carries the pair's match count, fundamental matrix and
// homography (tables num_, fund_, homo_) and the matches as rows of
// pair_<left>_<right>; files without a usable packed object are read from
// those rows.
//
// Also here: clearing the tie points that matching and target processing
// derived, before those stages run again.

#include "match_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "packed_items.h"
#include "core/util/mutex_lock.h"
#include "project_key.h"
#include "save_generation.h"
#include "project_schema.h"
#include "core/records/record_array.h"
#include "sqlite_db.h"
#include "vexa/store.h"

namespace varelto {

std::string item_file_path(vexa_t *ctx, int kind, const std::string &item)
{
    const std::string folder = data_path(ctx, kind);
    if (folder.empty()) return {};
    return folder + item + ".qvb";
}

std::string match_file_path(vexa_t *ctx, int left, int right)
{
    if (folder_layout(ctx)) return item_file_path(ctx, VEXA_DAT_MAT, std::to_string(left) + "_" + std::to_string(right));
    return data_path(ctx, VEXA_DAT_MAT);
}

namespace {

static_assert(std::endian::native == std::endian::little, "match items are stored little-endian");

constexpr int kItemBytes = 43;
constexpr int kChunkItems = 65536;
constexpr int kStream = 8;
constexpr int kFormat = 1;
constexpr const char *kDomain = "match";
constexpr PackedLayout kLayout{kDomain, kStream, kFormat, kItemBytes, kChunkItems};

using schema::format;

void encode(const match_t &m, unsigned char *item)
{
    std::memcpy(item, &m.left, 4);
    std::memcpy(item + 4, &m.right, 4);
    std::memcpy(item + 8, &m.u1, 8);
    std::memcpy(item + 16, &m.v1, 8);
    std::memcpy(item + 24, &m.u2, 8);
    std::memcpy(item + 32, &m.v2, 8);
    std::memcpy(item + 40, &m.red, 1);
    std::memcpy(item + 41, &m.green, 1);
    std::memcpy(item + 42, &m.blue, 1);
}

void decode(const unsigned char *item, match_t &m)
{
    std::memcpy(&m.left, item, 4);
    std::memcpy(&m.right, item + 4, 4);
    std::memcpy(&m.u1, item + 8, 8);
    std::memcpy(&m.v1, item + 16, 8);
    std::memcpy(&m.u2, item + 24, 8);
    std::memcpy(&m.v2, item + 32, 8);
    std::memcpy(&m.red, item + 40, 1);
    std::memcpy(&m.green, item + 41, 1);
    std::memcpy(&m.blue, item + 42, 1);
}

// The low 8 bits of a stored colour, as the signed byte the record holds.
int8_t colour_byte(int stored)
{
    return static_cast<int8_t>(static_cast<uint8_t>(stored & 0xFF));
}

// Writes the packed object; the caller holds the transaction.
bool write_packed(sqlite3 *db, int left, int right, int n, const match_t *matches)
{
    return write_packed_items(db, kLayout, left, right, n,
                              [&](int i, unsigned char *item) { encode(matches[i], item); });
}

int write_match_object(sqlite3 *db, const vexa_t *ctx, int left, int right, int n, const match_t *matches)
{
    // Inside a caller's transaction (an import that replaces many pairs at
    // once) the caller commits or rolls back.
    if (!sqlite3_get_autocommit(db))
        return write_packed(db, left, right, n, matches) && stamp_data_unit(db, ctx) ? 1 : 0;
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return 0;
    if (!write_packed(db, left, right, n, matches) || !stamp_data_unit(db, ctx)) return 0;
    return tx.commit() ? 1 : 0;
}

// Grows a caller's guarded-heap array to hold `count` records.
bool ensure_capacity(match_t *&array, int &capacity, int64_t count)
{
    if (capacity < 0 || (capacity > 0 && !array)) capacity = 0;
    if (capacity >= count) return true;
    if (!resize_records(array, count)) return false;
    capacity = static_cast<int>(count);
    return true;
}

// Reads the pair's packed object into the caller's array. False when no
// usable object exists (then the row form is read instead).
PackedRead read_match_object(sqlite3 *db, int left, int right, match_t *&array, int &capacity, int &out_count)
{
    out_count = 0;
    Buffer data;
    int64_t items = 0;
    const PackedRead read = read_packed_checked(db, kLayout, left, right, data, items);
    if (read != PackedRead::read) return read;
    if (!ensure_capacity(array, capacity, items)) return PackedRead::damaged;
    for (int64_t k = 0; k < items; ++k) decode(data.get() + static_cast<size_t>(k) * kItemBytes, array[k]);
    out_count = static_cast<int>(items);
    return PackedRead::read;
}

// The row form: at most as many rows as were counted first (and as the
// array holds), so a writer adding rows meanwhile cannot overflow it.
int read_match_rows(sqlite3 *db, int left, int right, match_t *&array, int &capacity, bool &failed)
{
    failed = false;
    int64_t n = 0;
    {
        SqliteStmt q(db, format("select count(*) from pair_%d_%d;", left, right));
        if (q.next()) n = q.column_int64(0);
        failed = q.failed();
    }
    if (n <= 0) return 0;
    if (n > INT_MAX || !ensure_capacity(array, capacity, n)) {
        failed = true;
        return 0;
    }
    SqliteStmt q(db, format("select * from pair_%d_%d;", left, right));
    if (sqlite3_column_count(q.get()) < 9) {
        failed = q.failed();
        return 0;
    }
    int k = 0;
    while (k < n && k < capacity && q.next()) {
        match_t &m = array[k++];
        m.left = q.column_int(0);
        m.right = q.column_int(1);
        m.u1 = q.column_double(2);
        m.v1 = q.column_double(3);
        m.u2 = q.column_double(4);
        m.v2 = q.column_double(5);
        m.red = colour_byte(q.column_int(6));
        m.green = colour_byte(q.column_int(7));
        m.blue = colour_byte(q.column_int(8));
    }
    if (q.failed()) {
        failed = true;
        return 0;
    }
    return k;
}

int import_match(vexa_t *ctx, int pos, match_t **array, int *capacity, bool own_connection)
{
    if (!ctx || pos < 0 || pos >= ctx->npair || !ctx->pair || !array || !capacity) return 0;
    const int left = ctx->pair[pos].left;
    const int right = ctx->pair[pos].right;

    const char *op = own_connection ? "vexa_import_match_ext" : "vexa_import_match";
    SqliteDb own;
    sqlite3 *db = nullptr;
    if (own_connection || folder_layout(ctx)) {
        // No file: the pair has no matches.
        const std::string path = match_file_path(ctx, left, right);
        if (open_data_checked(own, ctx, path, false, op) != StoreOpen::opened) return 0;
        db = own.get();
    } else {
        db = ctx->dat_db[VEXA_DAT_MAT];
        if (!db) {
            std::fprintf(stderr, "%s: the match file is not open\n", op);
            return 0;
        }
    }
    int count = 0;
    bool failed = false;
    switch (read_match_object(db, left, right, *array, *capacity, count)) {
    case PackedRead::read: return count;
    case PackedRead::damaged: failed = true; break;
    case PackedRead::absent: count = read_match_rows(db, left, right, *array, *capacity, failed); break;
    }
    if (!failed) return count;
    std::fprintf(stderr, "%s: matches of pair %d_%d cannot be read: %s\n", op, left, right,
                 sql_read_failed(db) ? sql_error(db).c_str() : "damaged match object");
    return 0;
}

void close_kept(vexa_t *ctx)
{
    sqlite3_close_v2(ctx->dat_db[VEXA_DAT_MAT]);
    ctx->dat_db[VEXA_DAT_MAT] = nullptr;
}

// Drops the tie points `drop` selects (releasing their observations), keeps
// the others in order. Returns how many were dropped.
template <class Pred>
int drop_points(vexa_t *ctx, Pred drop)
{
    int kept = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        if (drop(w)) {
            safe_free(w.xpt);
            w.xpt = nullptr;
            w.nxpt = w.xcap = 0;
        } else {
            ctx->wpt[kept++] = w;
        }
    }
    const int dropped = ctx->nwpt - kept;
    ctx->nwpt = kept;
    return dropped;
}

// Shrinks the point array to the kept points, makes the largest kept id the
// last id and releases the tie-point index.
void shrink_points(vexa_t *ctx)
{
    if (resize_records(ctx->wpt, ctx->nwpt)) ctx->cap_wpt = ctx->nwpt;
    int last = 0;
    for (int i = 0; i < ctx->nwpt; ++i) last = std::max(last, ctx->wpt[i].id);
    ctx->last_wpt = last;
    safe_free(ctx->windex);
    ctx->windex = nullptr;
    ctx->cap_windex = 0;
    ctx->windex_valid = 0;
}

// Gives the k-th point the id k. Control points of control and scale-bar
// points, scale bars and observations follow the new ids; a scale bar end
// that named a dropped point names no point (0) afterwards, so that it cannot
// alias a renumbered one.
void renumber_points(vexa_t *ctx)
{
    // Keyed by old id: ids may be sparse and large.
    std::unordered_map<int, int> new_id;
    new_id.reserve(static_cast<size_t>(std::max(ctx->nwpt, 0)));
    std::vector<uint8_t> ctrl_moved(static_cast<size_t>(std::max(ctx->nctrl, 0)), 0);
    for (int k = 0; k < ctx->nwpt; ++k) {
        wpt_t &w = ctx->wpt[k];
        const int old_id = w.id;
        const int id = k + 1;
        new_id.emplace(old_id, id);
        if (old_id == id) continue;
        if (w.type == 3 || w.type == 4) {
            for (int c = 0; c < ctx->nctrl; ++c) {
                if (ctrl_moved[static_cast<size_t>(c)] || ctx->ctrl[c].wid != old_id) continue;
                ctx->ctrl[c].wid = id;
                ctrl_moved[static_cast<size_t>(c)] = 1;
                break;
            }
        }
        w.id = id;
        for (int j = 0; j < w.nxpt; ++j) w.xpt[j].iw = id;
    }
    auto remap = [&](int id) {
        const auto it = new_id.find(id);
        return it == new_id.end() ? 0 : it->second;
    };
    for (int s = 0; s < ctx->nscale; ++s) {
        ctx->scale[s].left = remap(ctx->scale[s].left);
        ctx->scale[s].right = remap(ctx->scale[s].right);
    }
    ctx->last_wpt = ctx->nwpt;
}

// The number of matches of a pair in an open match file; -1 with a line
// when they cannot be read.
int64_t count_in(sqlite3 *db, int left, int right, const char *op)
{
    // A packed object of the format knows its count: no match is decoded.
    int version = 0;
    int64_t generation = 0, items = 0;
    if (vexa_packed_object_info(db, kDomain, left, right, 0, 0, &version, &generation, &items) &&
        version == kFormat && items >= 0)
        return items;
    match_t *array = nullptr;
    int capacity = 0, count = 0;
    bool failed = false;
    switch (read_match_object(db, left, right, array, capacity, count)) {
    case PackedRead::read: break;
    case PackedRead::damaged: failed = true; break;
    case PackedRead::absent: count = read_match_rows(db, left, right, array, capacity, failed); break;
    }
    safe_free(array);
    if (!failed) return count;
    std::fprintf(stderr, "%s: matches of pair %d_%d cannot be read: %s\n", op, left, right,
                 sql_read_failed(db) ? sql_error(db).c_str() : "damaged match object");
    return -1;
}

}  // namespace

int64_t stored_match_count(vexa_t *ctx, int left, int right, const char *op)
{
    const std::string path = match_file_path(ctx, left, right);
    if (path.empty()) return 0;
    SqliteDb db;
    switch (open_data_checked(db, ctx, path, false, op)) {
    case StoreOpen::opened: break;
    case StoreOpen::missing: return 0;
    case StoreOpen::failed: return -1;
    }
    return count_in(db.get(), left, right, op);
}

int stored_match_counts(vexa_t *ctx, std::vector<int64_t> &counts, const char *op, DataOpenAhead *ahead)
{
    const size_t n = static_cast<size_t>(std::max(ctx->npair, 0));
    counts.assign(n, 0);
    int unreadable = 0;
    if (folder_layout(ctx)) {
        for (size_t i = 0; i < n; ++i) {
            counts[i] = stored_match_count(ctx, ctx->pair[i].left, ctx->pair[i].right, op);
            unreadable += counts[i] < 0;
        }
        return unreadable;
    }
    // The single file: one connection for every pair.
    const std::string path = match_file_path(ctx, 0, 0);
    if (path.empty() || n == 0) return 0;
    SqliteDb db;
    switch (ahead ? ahead->take(db) : open_data_checked(db, ctx, path, false, op)) {
    case StoreOpen::opened: break;
    case StoreOpen::missing: return 0;
    case StoreOpen::failed: std::fill(counts.begin(), counts.end(), -1); return 1;
    }
    // Every pair's count in one query; a pair without a packed object of the
    // format (older rows, or none) is read on its own.
    std::map<std::pair<int, int>, int64_t> stored;
    const bool counted = packed_object_counts(db.get(), kLayout, stored);
    for (size_t i = 0; i < n; ++i) {
        const pair_t &p = ctx->pair[i];
        const auto it = counted ? stored.find({p.left, p.right}) : stored.end();
        counts[i] = it != stored.end() ? it->second : count_in(db.get(), p.left, p.right, op);
        unreadable += counts[i] < 0;
    }
    return unreadable;
}

}  // namespace varelto

extern "C" {

int vexa_begin_export_match(vexa_t *ctx)
{
    if (!ctx) return 0;
    if (varelto::folder_layout(ctx)) return varelto::ensure_data_key(ctx, "vexa_begin_export_match") ? 1 : 0;
    if (ctx->dat_db[VEXA_DAT_MAT]) return 1;
    const std::string path = varelto::match_file_path(ctx, 0, 0);
    varelto::SqliteDb db;
    if (varelto::open_data_checked(db, ctx, path, true, "vexa_begin_export_match") != varelto::StoreOpen::opened)
        return 0;
    ctx->dat_db[VEXA_DAT_MAT] = db.release();
    varelto::begin_session_save(ctx, VEXA_DAT_MAT);
    return 1;
}

int vexa_begin_import_match(vexa_t *ctx)
{
    if (!ctx) return 0;
    if (ctx->dat_db[VEXA_DAT_MAT]) return 1;
    if (varelto::folder_layout(ctx)) return 0;
    const std::string path = varelto::match_file_path(ctx, 0, 0);
    varelto::SqliteDb db;
    if (varelto::open_data_checked(db, ctx, path, false, "vexa_begin_import_match") != varelto::StoreOpen::opened)
        return 0;
    ctx->dat_db[VEXA_DAT_MAT] = db.release();
    return 1;
}

void vexa_end_export_match(vexa_t *ctx)
{
    if (!ctx || varelto::folder_layout(ctx)) return;
    varelto::close_kept(ctx);
    varelto::end_session_save(ctx, VEXA_DAT_MAT);
}

void vexa_end_import_match(vexa_t *ctx)
{
    if (ctx) varelto::close_kept(ctx);
}

int vexa_export_match(vexa_t *ctx, int left, int right, int n, const match_t *matches)
{
    if (!ctx || n < 0 || (n > 0 && !matches)) return 0;
    if (varelto::folder_layout(ctx)) {
        const std::string path = varelto::match_file_path(ctx, left, right);
        varelto::SqliteDb db;
        if (varelto::open_data_checked(db, ctx, path, true, "vexa_export_match") != varelto::StoreOpen::opened) {
            varelto::note_save_failure(ctx);
            return 0;
        }
        if (varelto::write_match_object(db.get(), ctx, left, right, n, matches)) return 1;
        varelto::note_save_failure(ctx);
        varelto::report_store_failure("vexa_export_match", "data file", path, "not written: " + db.error());
        return 0;
    }
    sqlite3 *db = ctx->dat_db[VEXA_DAT_MAT];
    if (!db) {
        std::fprintf(stderr, "vexa_export_match: the match file is not open\n");
        return 0;
    }
    if (varelto::write_match_object(db, ctx, left, right, n, matches)) return 1;
    varelto::note_save_failure(ctx);
    std::fprintf(stderr, "vexa_export_match: matches of pair %d_%d not written: %s\n", left, right,
                 varelto::sql_error(db).c_str());
    return 0;
}

int vexa_export_match_pair(vexa_t *ctx, int left, int right, int n, const match_t *matches, const double F[9],
                           const double H[9])
{
    if (!ctx || !varelto::folder_layout(ctx)) return 0;
    if (n < 0 || (n > 0 && !matches) || !F || !H) return 0;
    const std::string path = varelto::match_file_path(ctx, left, right);
    varelto::SqliteDb db;
    if (varelto::open_data_checked(db, ctx, path, true, "vexa_export_match_pair") != varelto::StoreOpen::opened)
        return 0;

    using varelto::schema::format;
    using varelto::SqliteStmt;
    // The whole pair file changes in one transaction: a failure leaves the
    // previous content.
    varelto::SqliteTransaction tx(db.get(), varelto::SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return 0;
    bool ok = db.exec(format("drop table if exists num_%d_%d;", left, right).c_str()) &&
              db.exec(format("create table if not exists num_%d_%d(nfeat);", left, right).c_str()) &&
              db.exec(format("insert into num_%d_%d values(%d);", left, right, n).c_str());
    auto matrix = [&](const char *table, const char *columns, const double *m) {
        if (!db.exec(format("drop table if exists %s_%d_%d;", table, left, right).c_str())) return false;
        if (!db.exec(format("create table if not exists %s_%d_%d(%s);", table, left, right, columns).c_str()))
            return false;
        SqliteStmt ins(db.get(), format("insert into %s_%d_%d values(?,?,?,?,?,?,?,?,?);", table, left, right));
        bool bound = ins.ok();
        for (int k = 0; k < 9 && bound; ++k) bound = ins.bind_double(k + 1, m[k]);
        return bound && ins.run();
    };
    ok = ok && matrix("fund", "f1,f2,f3,f4,f5,f6,f7,f8,f9", F);
    ok = ok && matrix("homo", "h1,h2,h3,h4,h5,h6,h7,h8,h9", H);
    ok = ok && db.exec(format("drop table if exists pair_%d_%d;", left, right).c_str()) &&
         db.exec(format("create table if not exists pair_%d_%d(left,right,u1,v1,u2,v2,red,green,blue);", left,
                        right)
                     .c_str());
    if (ok) {
        SqliteStmt ins(db.get(), format("insert into pair_%d_%d values(?,?,?,?,?,?,?,?,?);", left, right));
        ok = ins.ok();
        for (int i = 0; i < n && ok; ++i) {
            const match_t &m = matches[i];
            // Colours go in sign-extended, as the record holds them.
            ok = ins.bind_int(1, m.left) && ins.bind_int(2, m.right) && ins.bind_double(3, m.u1) &&
                 ins.bind_double(4, m.v1) && ins.bind_double(5, m.u2) && ins.bind_double(6, m.v2) &&
                 ins.bind_int(7, m.red) && ins.bind_int(8, m.green) && ins.bind_int(9, m.blue) && ins.run();
            ins.reset();
        }
    }
    ok = ok && varelto::write_packed(db.get(), left, right, n, matches) && varelto::stamp_data_unit(db.get(), ctx);
    if (ok && tx.commit()) return 1;
    varelto::note_save_failure(ctx);
    varelto::report_store_failure("vexa_export_match_pair", "data file", path, "not written: " + db.error());
    return 0;
}

int vexa_import_match(vexa_t *ctx, int pos, match_t **array, int *capacity)
{
    return varelto::import_match(ctx, pos, array, capacity, false);
}

int vexa_import_match_ext(vexa_t *ctx, int pos, match_t **array, int *capacity)
{
    return varelto::import_match(ctx, pos, array, capacity, true);
}

int vexa_clear_sift_match(vexa_t *ctx, int drop_pairs)
{
    if (!ctx) return 0;
    bool renumbered = false;
    {
        varelto::MutexLock lock(ctx->wpt_lock);
        varelto::drop_points(ctx, [](const wpt_t &w) { return w.type >= 5; });
        varelto::shrink_points(ctx);
        if (ctx->nwpt < ctx->last_wpt) {
            varelto::renumber_points(ctx);
            renumbered = true;
        }
        vexa_build_windex(ctx);
        vexa_update_vis(ctx);
        if (drop_pairs) {
            safe_free(ctx->pair);
            ctx->pair = nullptr;
            ctx->npair = 0;
            ctx->cap_pair = 0;
        }
    }
    bool ok = true;
    if (renumbered) {
        ok = vexa_export_ctrl(ctx) != 0;
        ok = vexa_export_scale(ctx) != 0 && ok;
    }
    if (drop_pairs) ok = vexa_export_pair(ctx) != 0 && ok;
    const int track = vexa_export_wpt(ctx);
    return ok && track ? 1 : 0;
}

void vexa_clear_uncode_match(vexa_t *ctx)
{
    if (!ctx) return;
    varelto::MutexLock lock(ctx->wpt_lock);
    if (varelto::drop_points(ctx, [](const wpt_t &w) { return w.type == 2; }) == 0) return;
    varelto::shrink_points(ctx);
    vexa_build_windex(ctx);
    vexa_update_vis(ctx);
}

void vexa_clear_tpt(vexa_t *ctx)
{
    if (!ctx) return;
    varelto::MutexLock lock(ctx->wpt_lock);
    varelto::drop_points(ctx, [](const wpt_t &w) { return w.type < 3; });
    varelto::shrink_points(ctx);
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        safe_free(p.tpt);
        p.tpt = nullptr;
        p.nt = 0;
        p.tcap = 0;
    }
    vexa_build_windex(ctx);
    vexa_update_vis(ctx);
}

}  // extern "C"
