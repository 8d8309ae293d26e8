// The feature data file: each photo's features as a packed "feature" object
// (stream 7, 151-byte items), its coded targets in table tpt_<id>, and in the
// folder layout its feature count in table num_<id>. Older files keep
// features as rows of fpt_<id>; they are read when no usable packed object
// exists, never written.

#include <sqlite3.h>

#include <algorithm>
#include <vector>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "feature_file.h"
#include "packed_items.h"
#include "project_key.h"
#include "project_schema.h"
#include "save_generation.h"
#include "core/records/record_array.h"
#include "sqlite_db.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// encode and decode copy numbers as they lie in memory, so a big-endian build would read and write
// other values; it is stopped here instead.
static_assert(std::endian::native == std::endian::little, "feature items are stored little-endian");

// 4 bytes of id, 8 each of u and v, 3 of colour and 128 of descriptor: 4 + 16 + 3 + 128 = 151.
constexpr int kItemBytes = 151;
// A photo with 65537 features therefore takes two chunks, the second holding one item.
constexpr int kChunkItems = 65536;
constexpr int kStream = 7;
constexpr int kFormat = 1;
constexpr const char *kDomain = "feature";
constexpr PackedLayout kLayout{kDomain, kStream, kFormat, kItemBytes, kChunkItems};

using schema::format;

// The data file of a photo: the photo's own file in the folder layout, the
// single feature file otherwise.
std::string feature_file_path(vexa_t *ctx, int id)
{
    // In the folder layout this ends in a slash, so photo 7 gives feat/7.qvb. An empty path must
    // stay empty: with the id appended it would name a file in the working directory.
    std::string path = data_path(ctx, VEXA_DAT_FEAT);
    if (path.empty()) return {};
    if (folder_layout(ctx)) path += std::to_string(id) + ".qvb";
    return path;
}

// The connection a per-photo operation works on: the kept one in the
// single-file layout, the photo's own file (owned here) in the folder layout.
class FeatureConnection {
public:
    // In the single-file layout the matching begin call must have come first, since this only
    // looks up the kept connection. Either way get() is null on failure; callers that must tell a
    // missing file from a failed open ask missing(), which can be true in the folder layout alone.
    FeatureConnection(vexa_t *ctx, int id, bool write, const char *op)
    {
        if (folder_layout(ctx)) {
            const std::string path = feature_file_path(ctx, id);
            const StoreOpen opened = open_data_checked(own_, ctx, path, write, op);
            if (opened == StoreOpen::opened) db_ = own_.get();
            missing_ = opened == StoreOpen::missing;
        } else {
            db_ = ctx->dat_db[VEXA_DAT_FEAT];
            if (!db_) std::fprintf(stderr, "%s: the feature file is not open\n", op);
        }
    }
    sqlite3 *get() const { return db_; }
    // True when the photo's own file does not exist yet: no features, as
    // opposed to a file that could not be opened.
    bool missing() const { return missing_; }

private:
    // Stays empty in the single-file layout, where db_ is borrowed from the context and must
    // outlive this object's use.
    SqliteDb own_;
    sqlite3 *db_ = nullptr;
    bool missing_ = false;
};

// Item layout: id at byte 0, u at 4, v at 12, the colours at 20 to 22, the descriptor from 23 to
// 150. memcpy is needed because u and v do not lie on 8-byte boundaries.
void decode(const unsigned char *item, fpt_t &f)
{
    std::memcpy(&f.id, item, 4);
    std::memcpy(&f.u, item + 4, 8);
    std::memcpy(&f.v, item + 12, 8);
    f.red = item[20];
    f.green = item[21];
    f.blue = item[22];
    std::memcpy(f.desc, item + 23, 128);
}

// The exact inverse of decode: an offset changed in one must change in the other, and stored files
// would then need a new format number.
void encode(const fpt_t &f, unsigned char *item)
{
    std::memcpy(item, &f.id, 4);
    std::memcpy(item + 4, &f.u, 8);
    std::memcpy(item + 12, &f.v, 8);
    item[20] = f.red;
    item[21] = f.green;
    item[22] = f.blue;
    std::memcpy(item + 23, f.desc, 128);
}

// Rows of the legacy table into array[0..], growing the array (and capacity)
// when the table holds more rows than it has room for.
int read_legacy(sqlite3 *db, int id, int limit, fpt_t *&array, int &capacity, bool may_grow, bool *failed = nullptr)
{
    // A negative limit means no limit clause, so the whole table is read.
    std::string sql = format("select id,u,v,red,green,blue,desc from fpt_%d", id);
    if (limit >= 0) sql += format(" limit %d", limit);
    sql += ";";
    SqliteStmt q(db, sql);
    int n = 0;
    // A photo without an fpt table yields no row and no failure here, which is how a photo with
    // nothing stored comes to read as 0 features.
    while (q.next()) {
        if (n >= capacity) {
            // With may_grow false the array is the caller's fixed block, and reading stops at its
            // end.
            if (!may_grow || !grow_twice_plus_one(array, n, capacity)) break;
        }
        fpt_t &f = array[n];
        std::memset(&f, 0, sizeof f);
        f.id = q.column_int(0);
        f.u = q.column_double(1);
        f.v = q.column_double(2);
        // Only the low 8 bits are kept: a stored 257 reads as 1.
        f.red = static_cast<uint8_t>(q.column_int(3));
        f.green = static_cast<uint8_t>(q.column_int(4));
        f.blue = static_cast<uint8_t>(q.column_int(5));
        // A missing or short descriptor leaves the rest zero.
        const auto desc = q.column_blob(6);
        if (!desc.empty()) std::memcpy(f.desc, desc.data(), std::min<size_t>(desc.size(), 128));
        ++n;
    }
    if (failed) *failed = q.failed();
    return n;
}

// The photo's features from the packed object or the older rows, into
// `array` (grown when `may_grow`), at most `limit` when it is not negative.
// False, with a line naming `op`, when the file holds features that cannot be
// read; a photo without features reads 0.
bool read_features(sqlite3 *db, int id, int limit, fpt_t *&array, int &capacity, bool may_grow, int &count,
                   const char *op)
{
    // Set before anything can fail, so a caller never sees a count left from an earlier photo.
    count = 0;
    Buffer data;
    int64_t items = 0;
    // The older rows are tried only when there is no packed object. A damaged one is an error and
    // not a reason to fall back, since the rows may be out of date; an empty one is a valid answer
    // of 0.
    switch (read_packed_checked(db, kLayout, id, 0, data, items)) {
    case PackedRead::read: {
        // With 5 stored items a limit of 3 gives 3, a limit of 10 gives 5 and a negative limit
        // gives 5.
        const int64_t n = limit >= 0 ? std::min<int64_t>(limit, items) : items;
        if (capacity < n) {
            if (!may_grow || !resize_records(array, n)) {
                std::fprintf(stderr, "%s: no memory for %lld features of photo %d\n", op,
                             static_cast<long long>(n), id);
                return false;
            }
            capacity = static_cast<int>(n);
        }
        // Item k starts at byte k * 151, so item 2 starts at 302.
        for (int64_t k = 0; k < n; ++k) decode(data.get() + static_cast<size_t>(k) * kItemBytes, array[k]);
        count = static_cast<int>(n);
        return true;
    }
    case PackedRead::damaged:
        std::fprintf(stderr, "%s: features of photo %d cannot be read: %s\n", op, id,
                     sql_read_failed(db) ? sql_error(db).c_str() : "damaged feature object");
        return false;
    case PackedRead::absent: break;
    }
    bool failed = false;
    count = read_legacy(db, id, limit, array, capacity, may_grow, &failed);
    if (failed) {
        std::fprintf(stderr, "%s: features of photo %d cannot be read: %s\n", op, id, sql_error(db).c_str());
        // Rows read before the failure may already lie in the array, and it may have grown, so the
        // caller must go on with the pointer and capacity it gets back but treat the contents as
        // void.
        count = 0;
        return false;
    }
    return true;
}

// Writes the packed object in one transaction; in the folder layout the
// photo's feature count goes into the same transaction.
int write_feature_object(sqlite3 *db, const vexa_t *ctx, const pht_t &p, bool with_count)
{
    // A count whose features are not loaded (or not all held) would replace
    // the stored features by fewer ones: refused.
    if (p.nf < 0 || (p.nf > 0 && (!p.fpt || p.nf > p.fcap))) return 0;
    const int n = p.nf;
    // Immediate mode takes the write lock at once, so the count, the object and the stamp are
    // written under one lock. An early return below leaves the transaction uncommitted.
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return 0;
    if (with_count) {
        const int id = p.id;
        // Dropping the table first leaves exactly one row after the insert, whatever an earlier
        // export put there.
        if (!sql_exec(db, format("drop table if exists num_%d;", id).c_str()) ||
            !sql_exec(db, format("create table if not exists num_%d(nfeat);", id).c_str()) ||
            !sql_exec(db, format("insert into num_%d values(%d);", id, p.nf).c_str()))
            return 0;
    }
    // With n = 0 an empty object is still written. It hides older fpt rows of the photo, which
    // would otherwise come back on the next read.
    if (!write_packed_items(db, kLayout, p.id, 0, n, [&](int i, unsigned char *item) { encode(p.fpt[i], item); }))
        return 0;
    // The stamp goes into the same transaction, so the file cannot carry a new stamp with old
    // features or the reverse.
    if (!stamp_data_unit(db, ctx)) return 0;
    return tx.commit() ? 1 : 0;
}

// Does nothing in the folder layout, where each call owns its connection. The pointer must be
// cleared after closing, because begin_fpt takes a non-null one for an open connection; closing a
// null one is a no-op in SQLite.
void close_kept(vexa_t *ctx)
{
    if (folder_layout(ctx)) return;
    sqlite3_close_v2(ctx->dat_db[VEXA_DAT_FEAT]);
    ctx->dat_db[VEXA_DAT_FEAT] = nullptr;
}

// Opens the kept connection that the per-photo calls use in the single-file layout. In the folder
// layout there is none: beginning an import returns 0 there although the imports that follow work,
// so that 0 is no sign of an error.
int begin_fpt(vexa_t *ctx, bool write)
{
    if (!ctx) return 0;
    const char *op = write ? "vexa_begin_export_fpt" : "vexa_begin_import_fpt";
    // The folder layout opens each photo's file in its own call; a writer
    // still makes sure the key is stored before the first one.
    if (folder_layout(ctx)) return write && ensure_data_key(ctx, op) ? 1 : 0;
    // A kept connection is used in the mode it was opened with and starts no new session save, so
    // an import must be ended before an export begins.
    if (ctx->dat_db[VEXA_DAT_FEAT]) return 1;
    const std::string path = feature_file_path(ctx, 0);
    SqliteDb db;
    if (open_data_checked(db, ctx, path, write, op) != StoreOpen::opened) return 0;
    // Ownership moves to the context here; close_kept gives the connection back.
    ctx->dat_db[VEXA_DAT_FEAT] = db.release();
    if (write) begin_session_save(ctx, VEXA_DAT_FEAT);
    return 1;
}

// Copies up to n descriptors of 128 bytes to out, which needs room for n * 128, and returns how
// many it copied. It takes the bytes straight from the packed items and does not decode the other
// fields.
int copy_descriptors(sqlite3 *db, int id, int n, uint8_t *out, bool report)
{
    if (!db || !out || n <= 0) return 0;
    Buffer data;
    int64_t count = 0;
    switch (read_packed_checked(db, kLayout, id, 0, data, count)) {
    case PackedRead::read: {
        const int m = static_cast<int>(std::min<int64_t>(n, count));
        // The descriptor sits 23 bytes into its item: that of item 2 is taken from byte 2 * 151 +
        // 23 = 325 and put at byte 256.
        for (int k = 0; k < m; ++k)
            std::memcpy(out + static_cast<size_t>(k) * 128, data.get() + static_cast<size_t>(k) * kItemBytes + 23, 128);
        return m;
    }
    case PackedRead::damaged:
        std::fprintf(stderr, "vexa_import_fpt_desc_num: features of photo %d cannot be read: %s\n", id,
                     sql_read_failed(db) ? sql_error(db).c_str() : "damaged feature object");
        return 0;
    case PackedRead::absent: break;
    }
    // The limit counts rows before short ones are skipped, so fewer than n can come back even when
    // the table holds more usable rows.
    SqliteStmt q(db, format("select desc from fpt_%d limit %d;", id, n));
    int copied = 0;
    while (copied < n && q.next()) {
        const auto desc = q.column_blob(0);
        if (desc.size() < 128) {
            if (report)
                std::fprintf(stderr, "vexa_import_fpt_desc_num: invalid descriptor photo=%d row=%d bytes=%d\n", id,
                             copied, static_cast<int>(desc.size()));
            // copied stays put, so the next usable descriptor closes the gap. With the second of
            // three rows too short the result is 2, and slot 1 holds the third row's descriptor.
            continue;
        }
        std::memcpy(out + static_cast<size_t>(copied) * 128, desc.data(), 128);
        ++copied;
    }
    if (q.failed()) {
        std::fprintf(stderr, "vexa_import_fpt_desc_num: features of photo %d cannot be read: %s\n", id,
                     sql_error(db).c_str());
        // out may already hold some descriptors at this point; the 0 tells the caller not to use
        // them.
        return 0;
    }
    return copied;
}

}  // namespace

// Results are stored by the photo's position in ctx->pht, not by its id. A photo that cannot be
// read keeps known at 0 and adds one to the result; a single feature file that cannot be opened
// counts once and leaves known at 0 for all photos.
int read_stored_features(vexa_t *ctx, StoredFeatures &out, const std::function<bool(size_t, int64_t)> &want_ids,
                         const char *op, DataOpenAhead *ahead)
{
    const size_t n = static_cast<size_t>(std::max(ctx->npht, 0));
    out.counts.assign(n, 0);
    out.ids.assign(n, {});
    out.has_ids.assign(n, 0);
    out.generation.assign(n, -1);
    out.known.assign(n, 0);
    int unreadable = 0;
    // One block serves the photos in turn, growing to the largest one, and is freed once at the
    // end.
    fpt_t *array = nullptr;
    int capacity = 0;
    // One photo's features from an open file stamped `generation`: the count
    // of its packed object (`counts`, when they could be read), else, or when
    // its ids are wanted, the features themselves.
    const auto read_photo = [&](sqlite3 *db, size_t i, int64_t generation,
                                const std::map<std::pair<int, int>, int64_t> *counts) {
        const int id = ctx->pht[i].id;
        out.generation[i] = generation;
        // The cheap way: a count from the object's header is enough. When no usable count turns
        // up, control falls through and the features are read, so ids can be filled in for a photo
        // whose ids were not asked for.
        if (!want_ids(i, generation)) {
            int version = 0;
            int64_t object_generation = 0, items = -1;
            if (counts) {
                const auto it = counts->find({id, 0});
                // A photo absent from the map keeps items at -1 and takes the slow way, which also
                // finds features held as older rows.
                if (it != counts->end()) items = it->second;
            } else if (!vexa_packed_object_info(db, kDomain, id, 0, 0, 0, &version, &object_generation, &items) ||
                       version != kFormat) {
                items = -1;
            }
            if (items >= 0) {
                out.counts[i] = items;
                out.known[i] = 1;
                return;
            }
        }
        int count = 0;
        if (!read_features(db, id, -1, array, capacity, true, count, op)) {
            ++unreadable;
            return;
        }
        std::vector<int> &v = out.ids[i];
        v.reserve(static_cast<size_t>(count));
        for (int k = 0; k < count; ++k) v.push_back(array[k].id);
        // After sorting, a position in this list no longer matches the feature's position in the
        // file. Repeated ids are kept.
        std::sort(v.begin(), v.end());
        out.counts[i] = count;
        out.has_ids[i] = 1;
        out.known[i] = 1;
    };
    // A photo without a file holds no features, and no save's.
    const auto none = [&](size_t i) {
        // counts and generation keep their starting values, 0 and -1.
        out.known[i] = 1;
        out.has_ids[i] = 1;
    };
    if (!folder_layout(ctx)) {
        SqliteDb single;
        // An open begun by the caller is taken over here; otherwise the file is opened now.
        switch (ahead ? ahead->take(single) : open_data_checked(single, ctx, feature_file_path(ctx, 0), false, op)) {
        case StoreOpen::opened: break;
        case StoreOpen::missing:
            for (size_t i = 0; i < n; ++i) none(i);
            return 0;
        case StoreOpen::failed: return 1;
        }
        const int64_t generation = unit_generation(single.get());
        std::map<std::pair<int, int>, int64_t> counts;
        // One query covers the whole file. If it fails, the null map sends each photo to its own
        // object lookup instead.
        const bool counted = packed_object_counts(single.get(), kLayout, counts);
        for (size_t i = 0; i < n; ++i) read_photo(single.get(), i, generation, counted ? &counts : nullptr);
    } else {
        for (size_t i = 0; i < n; ++i) {
            SqliteDb db;
            switch (open_data_checked(db, ctx, feature_file_path(ctx, ctx->pht[i].id), false, op)) {
            case StoreOpen::opened: read_photo(db.get(), i, unit_generation(db.get()), nullptr); break;
            case StoreOpen::missing: none(i); break;
            case StoreOpen::failed: ++unreadable; break;
            }
        }
    }
    safe_free(array);
    return unreadable;
}

}  // namespace varelto

using varelto::Buffer;
using varelto::FeatureConnection;

extern "C" {

int vexa_begin_export_fpt(vexa_t *ctx)
{
    return varelto::begin_fpt(ctx, true);
}

int vexa_begin_import_fpt(vexa_t *ctx)
{
    return varelto::begin_fpt(ctx, false);
}

// Closes the kept connection first and ends the session's save after it. An import has no save to
// end, so vexa_end_import_fpt only closes.
void vexa_end_export_fpt(vexa_t *ctx)
{
    if (!ctx) return;
    varelto::close_kept(ctx);
    varelto::end_session_save(ctx, VEXA_DAT_FEAT);
}

void vexa_end_import_fpt(vexa_t *ctx)
{
    if (ctx) varelto::close_kept(ctx);
}

// Returns 1 once the features are committed. Failures to open and to write are both noted against
// the save, but the message here covers writing only, as a failed open has printed its own line.
int vexa_export_fpt(vexa_t *ctx, int id)
{
    pht_t *p = vexa_get_pht(ctx, id);
    if (!p) return 0;
    FeatureConnection db(ctx, id, true, "vexa_export_fpt");
    if (db.get() && varelto::write_feature_object(db.get(), ctx, *p, varelto::folder_layout(ctx))) return 1;
    varelto::note_save_failure(ctx);
    if (db.get())
        std::fprintf(stderr, "vexa_export_fpt: features of photo %d not written: %s\n", id,
                     varelto::sql_error(db.get()).c_str());
    return 0;
}

// Replaces the photo's stored targets by those in memory within one transaction, so a failed
// insert leaves the earlier rows in place.
int vexa_export_tpt(vexa_t *ctx, int id)
{
    pht_t *p = vexa_get_pht(ctx, id);
    if (!p) return 0;
    FeatureConnection conn(ctx, id, true, "vexa_export_tpt");
    sqlite3 *db = conn.get();
    if (!db) return 0;

    varelto::SqliteTransaction tx(db, varelto::SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return 0;
    bool ok = true;
    if (varelto::schema::stored_version(db, 0) < varelto::schema::kCurrentVersion)
        ok = varelto::sql_exec(db, varelto::schema::kVersion);
    using varelto::schema::format;
    // The primary key refuses a second target with the same id. That insert's failure keeps the
    // whole export from being committed.
    ok = ok && varelto::sql_exec(db, format("create table if not exists tpt_%d (id integer primary "
                                            "key,code,u,v,angle,a,b,rms);",
                                            id)
                                         .c_str());
    // Clearing first removes targets that the photo no longer has; with nt at 0 the table ends up
    // empty.
    ok = ok && varelto::sql_exec(db, format("delete from tpt_%d;", id).c_str());
    // The insert statement lives only inside this block, so it is gone before the commit.
    if (ok) {
        varelto::SqliteStmt ins(db, format("insert into tpt_%d values(?,?,?,?,?,?,?,?);", id));
        ok = ins.ok();
        for (int i = 0; i < p->nt && p->tpt && ok; ++i) {
            const tpt_t &t = p->tpt[i];
            ok = ins.bind_int(1, t.id) && ins.bind_int(2, t.code) && ins.bind_double(3, t.u) &&
                 ins.bind_double(4, t.v) && ins.bind_double(5, t.angle) && ins.bind_double(6, t.a) &&
                 ins.bind_double(7, t.b) && ins.bind_double(8, t.rms) && ins.run();
            ins.reset();
        }
    }
    ok = ok && varelto::stamp_data_unit(db, ctx);
    if (ok && tx.commit()) return 1;
    varelto::note_save_failure(ctx);
    std::fprintf(stderr, "vexa_export_tpt: targets of photo %d not written: %s\n", id, varelto::sql_error(db).c_str());
    return 0;
}

// Opens its own connection in both layouts, so no begin call is needed. A result of 0 can mean no
// features or a failure: after a failure p->nf keeps its earlier value, while a photo without
// features has it set to 0.
int vexa_import_fpt(vexa_t *ctx, int id)
{
    pht_t *p = vexa_get_pht(ctx, id);
    if (!p) return 0;
    const std::string path = varelto::feature_file_path(ctx, id);
    varelto::SqliteDb db;
    switch (varelto::open_data_checked(db, ctx, path, false, "vexa_import_fpt")) {
    case varelto::StoreOpen::opened: break;
    case varelto::StoreOpen::missing: p->nf = 0; return 0;  // no features yet
    case varelto::StoreOpen::failed: return 0;
    }
    // The object and its chunks, or the older rows, are read inside one transaction, so a save
    // through another connection cannot change them halfway.
    varelto::SqliteTransaction snapshot(db.get());

    // Read aside: a failure leaves the photo's features and count as they were.
    fpt_t *array = nullptr;
    int capacity = 0;
    // The photo's known count is only a first guess at the size; the reader grows the array when
    // the file holds more.
    if (!varelto::resize_records(array, std::max(p->nf, 0))) return 0;
    capacity = std::max(p->nf, 0);
    int count = 0;
    if (!varelto::read_features(db.get(), id, -1, array, capacity, true, count, "vexa_import_fpt")) {
        safe_free(array);
        return 0;
    }
    // The old array is freed only now that the read has succeeded, and the photo then owns the new
    // one. fcap may be larger than nf.
    safe_free(p->fpt);
    p->fpt = array;
    p->fcap = capacity;
    p->nf = count;
    return p->nf;
}

// Returns the number read, 0 for none, or -1 when they cannot be read. The array may be
// reallocated, so the caller must use the pointer and capacity as they are after the call, on
// failure too, and free the block itself.
int vexa_import_fpt_ext(vexa_t *ctx, int id, int *capacity, fpt_t **array)
{
    pht_t *p = vexa_get_pht(ctx, id);
    if (!p || !capacity || !array) return 0;
    FeatureConnection db(ctx, id, false, "vexa_import_fpt_ext");
    if (!db.get()) return db.missing() ? 0 : -1;
    // A negative capacity, or a positive one without an array, counts as 0, so that a block is
    // allocated rather than written through a null pointer.
    if (*capacity < 0 || (*capacity > 0 && !*array)) *capacity = 0;
    if (*capacity < p->nf) {
        if (!varelto::resize_records(*array, p->nf)) return -1;
        *capacity = p->nf;
    }
    int count = 0;
    if (!varelto::read_features(db.get(), id, -1, *array, *capacity, true, count, "vexa_import_fpt_ext")) return -1;
    return count;
}

// Like vexa_import_fpt_ext, but into a block that is never resized: the caller must provide room
// for n features, and slots beyond the returned count are left alone.
int vexa_import_fpt_ext_num(vexa_t *ctx, int id, int n, fpt_t **array)
{
    pht_t *p = vexa_get_pht(ctx, id);
    if (!p || !array || !*array || n <= 0) return 0;
    FeatureConnection db(ctx, id, false, "vexa_import_fpt_ext_num");
    if (!db.get()) return db.missing() ? 0 : -1;
    // Equal to the limit, so the reader never needs more room than the caller promised.
    int capacity = n;
    int count = 0;
    if (!varelto::read_features(db.get(), id, n, *array, capacity, false, count, "vexa_import_fpt_ext_num"))
        return -1;
    return count;
}

int vexa_import_fpt_desc_num(vexa_t *ctx, int id, int n, uint8_t *out)
{
    pht_t *p = vexa_get_pht(ctx, id);
    if (!p) return 0;
    FeatureConnection db(ctx, id, false, "vexa_import_fpt_desc_num");
    if (!db.get()) return 0;
    if (varelto::folder_layout(ctx)) {
        varelto::SqliteStmt q(db.get(), varelto::schema::format("select * from num_%d", id));
        if (q.next()) {
            // This is the stored total, not the number of descriptors copied. nf may now exceed
            // the features loaded, a state write_feature_object refuses to save.
            p->nf = q.column_int(0);
        } else if (q.failed()) {
            std::fprintf(stderr, "vexa_import_fpt_desc_num: feature count of photo %d cannot be read: %s\n", id,
                         varelto::sql_error(db.get()).c_str());
            return 0;
        }
    }
    return varelto::copy_descriptors(db.get(), id, n, out, true);
}

// Works on the caller's open connection, so it needs no begin call and ignores the context. Short
// descriptors are skipped without a line, and a null db gives 0.
int vexa_import_fpt_desc_num_db(vexa_t * /*ctx*/, int id, int n, uint8_t *out, sqlite3 *db)
{
    return varelto::copy_descriptors(db, id, n, out, false);
}

// Returns 0 in each case, success included; the outcome is in p->nt. A missing file sets that to
// 0, and a failure leaves the earlier targets and count.
int vexa_import_tpt(vexa_t *ctx, int id)
{
    pht_t *p = vexa_get_pht(ctx, id);
    if (!p) return 0;
    const std::string path = varelto::feature_file_path(ctx, id);
    varelto::SqliteDb db;
    switch (varelto::open_data_checked(db, ctx, path, false, "vexa_import_tpt")) {
    case varelto::StoreOpen::opened: break;
    case varelto::StoreOpen::missing: p->nt = 0; return 0;  // no targets yet
    case varelto::StoreOpen::failed: return 0;
    }
    varelto::SqliteTransaction snapshot(db.get());
    using varelto::schema::format;
    auto fail = [&] {
        std::fprintf(stderr, "vexa_import_tpt: targets of photo %d cannot be read: %s\n", id,
                     varelto::sql_error(db.get()).c_str());
        return 0;
    };
    int64_t rows = 0;
    {
        // Counting first lets the array be sized once. A photo without a target table gives no
        // failure, so rows stays 0 and its targets are cleared below.
        varelto::SqliteStmt q(db.get(), format("select count(*) from tpt_%d;", id));
        if (q.next())
            rows = q.column_int64(0);
        else if (q.failed())
            return fail();
    }
    if (rows > INT32_MAX) return fail();
    // Read aside: a failure leaves the photo's targets and count as they were.
    tpt_t *array = nullptr;
    int capacity = 0;
    int n = 0;
    if (rows > 0) {
        if (!varelto::resize_records(array, rows)) return fail();
        capacity = static_cast<int>(rows);
        varelto::SqliteStmt q(db.get(), format("select id,code,u,v,angle,a,b,rms from tpt_%d;", id));
        // The capacity check keeps writes inside the block even if more rows came than were
        // counted.
        while (n < capacity && q.next()) {
            tpt_t &t = array[n++];
            std::memset(&t, 0, sizeof t);
            t.id = q.column_int(0);
            t.code = q.column_int(1);
            t.u = q.column_double(2);
            t.v = q.column_double(3);
            t.angle = q.column_double(4);
            t.a = q.column_double(5);
            t.b = q.column_double(6);
            t.rms = q.column_double(7);
        }
        if (q.failed()) {
            safe_free(array);
            return fail();
        }
    }
    // With no rows array is still null, so the photo ends with no targets and a capacity of 0.
    safe_free(p->tpt);
    p->tpt = array;
    p->tcap = capacity;
    p->nt = n;
    return 0;
}

// Frees the features in memory only; the files keep theirs. Since nf becomes 0, exporting a photo
// now would store an empty object over its features, so import them again first.
void vexa_clear_fpt(vexa_t *ctx)
{
    if (!ctx) return;
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        safe_free(p.fpt);
        p.fpt = nullptr;
        p.nf = 0;
        p.fcap = 0;
    }
}

}  // extern "C"
