// Dense points of the tiles in the dense data file (dense.qvb, or one file
// per tile in the folder layout): two packed objects per tile, "dense_point"
// (stream 5, 60-byte items) and "dense_view" (stream 6, 12-byte items), the
// per-tile counts of table tile_content, the writer's format in table
// version, and the per-tile tables of older projects, which are only read
// and dropped. Every change of a tile (reset, append, replace) commits its
// objects and its tile_content row in one transaction.

#include <sqlite3.h>

#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/match_file.h"
#include "core/store/packed_items.h"
#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "densestore/tilefile/tile_file.h"
#include "vexa/store.h"
#include "vexa/densestore.h"

namespace varelto {
namespace {

using namespace densestore;

// The encoders and decoders below copy fields with plain memcpy and swap no bytes, so a big-endian
// build would write files that other machines misread. The build stops here instead.
static_assert(std::endian::native == std::endian::little, "dense items are stored little-endian");

// Items per chunk for both kinds. A full chunk of points is 65536 * 60 = 3,932,160 bytes and one
// of views 65536 * 12 = 786,432.
constexpr int kChunkItems = 65536;
constexpr PackedLayout kPoints{"dense_point", 5, 1, 60, kChunkItems};
constexpr PackedLayout kViews{"dense_view", 6, 1, 12, kChunkItems};

// Byte offsets: id 0, x 4, y 12, z 20, normal 28, code 40, level 48, support 52, colour 56 to 58,
// zero padding 59. The doubles start at offsets that are not multiples of 8, hence memcpy rather
// than a struct cast. decode_point must mirror each offset, and vexa_lod_generated reads the level
// at 48 directly.
void encode_point(const dpoint_t &p, unsigned char *item)
{
    // The normal is narrowed to three floats (12 bytes), while the coordinates keep their full 8
    // bytes each. A normal read back can therefore differ slightly from the one exported.
    const float n[3] = {static_cast<float>(p.nx), static_cast<float>(p.ny), static_cast<float>(p.nz)};
    std::memcpy(item, &p.id, 4);
    std::memcpy(item + 4, &p.x, 8);
    std::memcpy(item + 12, &p.y, 8);
    std::memcpy(item + 20, &p.z, 8);
    std::memcpy(item + 28, n, 12);
    std::memcpy(item + 40, &p.code, 8);
    std::memcpy(item + 48, &p.level, 4);
    std::memcpy(item + 52, &p.support, 4);
    item[56] = p.red;
    item[57] = p.green;
    item[58] = p.blue;
    item[59] = 0;
}

void decode_point(const unsigned char *item, dpoint_t &p)
{
    // The target may be fresh heap memory, so whatever the item does not carry, struct padding
    // included, is set to zero.
    std::memset(&p, 0, sizeof p);
    float n[3];
    std::memcpy(&p.id, item, 4);
    std::memcpy(&p.x, item + 4, 8);
    std::memcpy(&p.y, item + 12, 8);
    std::memcpy(&p.z, item + 20, 8);
    std::memcpy(n, item + 28, 12);
    p.nx = n[0];
    p.ny = n[1];
    p.nz = n[2];
    std::memcpy(&p.code, item + 40, 8);
    std::memcpy(&p.level, item + 48, 4);
    std::memcpy(&p.support, item + 52, 4);
    p.red = item[56];
    p.green = item[57];
    p.blue = item[58];
}

// Three 4-byte fields at offsets 0, 4 and 8 fill the 12-byte item exactly. decode_view reads the
// same offsets.
void encode_view(const vexa_dpoint_view_t &v, unsigned char *item)
{
    std::memcpy(item, &v.point_id, 4);
    std::memcpy(item + 4, &v.image_index, 4);
    std::memcpy(item + 8, &v.weight, 4);
}

void decode_view(const unsigned char *item, vexa_dpoint_view_t &v)
{
    std::memcpy(&v.point_id, item, 4);
    std::memcpy(&v.image_index, item + 4, 4);
    std::memcpy(&v.weight, item + 8, 4);
}

// Puts `n` points from `points` (nullptr for none) in place of the tile's.
void replace_tile_points(tile_t &t, dpoint_t *points, int32_t n, int32_t cap)
{
    // The tile takes ownership of `points`, which must come from the engine heap because later
    // calls free or regrow it there. Passing the tile's own current array would leave it with
    // freed memory.
    safe_free(t.dpt);
    t.dpt = points;
    t.ndpt = n;
    t.dpt_cap = cap;
}

// False means no packed object could be read and leaves the tile's points untouched, which lets
// vexa_import_dpt try the legacy table. An object with zero items is still a successful read: it
// empties the tile and the legacy table is not consulted.
bool read_dense_points(sqlite3 *db, tile_t &t)
{
    Buffer data;
    int64_t items = 0;
    if (!read_packed_items(db, kPoints, key_of(t), data, items)) return false;
    dpoint_t *points = nullptr;
    if (items > 0) {
        points = static_cast<dpoint_t *>(safe_malloc(static_cast<uint64_t>(items) * sizeof(dpoint_t)));
        if (!points) {
            replace_tile_points(t, nullptr, 0, 0);
            return true;
        }
        for (int64_t i = 0; i < items; ++i) decode_point(data.get() + i * kPoints.item_bytes, points[i]);
    }
    replace_tile_points(t, points, static_cast<int32_t>(items), static_cast<int32_t>(items));
    return true;
}

// One row of an older project's point table, by the column rules of the
// file's format version.
void decode_legacy_point(const SqliteStmt &q, int version, dpoint_t &p)
{
    // Fields that the row's version does not supply stay 0, such as code and level before version
    // 47.
    std::memset(&p, 0, sizeof p);
    // The query is a "select *", so columns are addressed by position and the support column may
    // not be there at all.
    const int columns = sqlite3_column_count(q.get());
    p.id = q.column_int(0);
    p.x = q.column_double(1);
    p.y = q.column_double(2);
    p.z = q.column_double(3);
    p.nx = q.column_double(4);
    p.ny = q.column_double(5);
    p.nz = q.column_double(6);
    p.support = 1;
    // Before version 47 the colour sits in columns 8 to 10, with column 7 skipped. From 47 on it
    // starts at column 7, and code and level follow in columns 10 and 11.
    if (version < 47) {
        p.red = static_cast<uint8_t>(q.column_int(8));
        p.green = static_cast<uint8_t>(q.column_int(9));
        p.blue = static_cast<uint8_t>(q.column_int(10));
        return;
    }
    p.red = static_cast<uint8_t>(q.column_int(7));
    p.green = static_cast<uint8_t>(q.column_int(8));
    p.blue = static_cast<uint8_t>(q.column_int(9));
    // The code is an integer column in versions 47 to 71 and a blob from 72 on. A value of another
    // type in a newer file leaves the code 0.
    if (version < 72) {
        p.code = static_cast<uint64_t>(q.column_int64(10));
    } else if (q.column_type(10) == SQLITE_BLOB) {
        // Eight bytes little-endian; a shorter blob counts its missing bytes as 0.
        const auto blob = q.column_blob(10);
        // Copying through a zeroed buffer supplies the missing high bytes: a blob of the two bytes
        // 01 02 becomes 0x0201, which is 513. Bytes past the eighth are ignored.
        unsigned char bytes[8] = {};
        std::memcpy(bytes, blob.data(), std::min<size_t>(blob.size(), 8));
        std::memcpy(&p.code, bytes, 8);
    }
    p.level = q.column_int(11);
    // Support is read from version 77 on, and only when a thirteenth column exists. Stored values
    // below 1 are raised to 1, the same value that older rows get.
    if (version >= 77 && columns > 12) p.support = std::max(1, q.column_int(12));
}

// The legacy point table of the tile into its points; false when the table
// exists but cannot be read.
bool read_legacy_points(sqlite3 *db, tile_t &t)
{
    // Counts the rows first so that the array is allocated once, then decodes at most that many.
    // The tile's earlier points are replaced only after the whole read has succeeded.
    const int version = read_data_version(db);
    const std::string table = legacy_name("dpoint_", t);
    int64_t count = 0;
    {
        SqliteStmt q(db, "select count(*) from \"" + table + "\";");
        if (q.next()) count = q.column_int64(0);
        else if (q.failed()) return false;
    }
    // The tile keeps its count and capacity in 32 bits, so a larger table is refused before the
    // casts below could cut the number off.
    if (count > INT_MAX) return false;
    dpoint_t *points = nullptr;
    if (count > 0) {
        points = static_cast<dpoint_t *>(safe_malloc(static_cast<uint64_t>(count) * sizeof(dpoint_t)));
        if (!points) return false;
    }
    int32_t n = 0;
    if (count > 0) {
        SqliteStmt q(db, "select * from \"" + table + "\";");
        while (n < count && q.next()) decode_legacy_point(q, version, points[n++]);
        // next() also ends the loop on an error, so a partial read has to be told apart from a
        // complete one. The partial array is dropped and the tile keeps what it had.
        if (q.failed()) {
            safe_free(points);
            return false;
        }
    }
    // n can be smaller than count if fewer rows came back, so the capacity records the allocated
    // size and not the number of points.
    replace_tile_points(t, points, n, static_cast<int32_t>(count));
    return true;
}

// Every stored view record of the tile: the packed object, else the legacy
// table. False when the legacy table exists but cannot be read.
bool read_views(sqlite3 *db, const tile_t &t, std::vector<vexa_dpoint_view_t> &out)
{
    out.clear();
    Buffer data;
    int64_t items = 0;
    // A packed object settles the matter even when it is empty. Legacy records are looked at only
    // when this read fails.
    if (read_packed_items(db, kViews, key_of(t), data, items)) {
        out.resize(static_cast<size_t>(items));
        for (int64_t i = 0; i < items; ++i) decode_view(data.get() + i * kViews.item_bytes, out[i]);
        return true;
    }
    const std::string table = legacy_name("dpoint_view_", t);
    int64_t count = 0;
    {
        SqliteStmt q(db, "select count(*) from \"" + table + "\";");
        if (q.next()) count = q.column_int64(0);
        else if (q.failed()) return false;
    }
    if (count <= 0) return true;
    if (count > INT_MAX) return false;
    SqliteStmt q(db, "select point_id,image_index,weight from \"" + table + "\";");
    while (static_cast<int64_t>(out.size()) < count && q.next())
        out.push_back({q.column_int(0), q.column_int(1), static_cast<float>(q.column_double(2))});
    // After an error `out` may hold some of the rows, so callers must not use it when this returns
    // false.
    return !q.failed();
}

// A copy of the records on the engine heap (nullptr for none).
vexa_dpoint_view_t *heap_copy(const vexa_dpoint_view_t *views, size_t n, bool &ok)
{
    // nullptr is the result both for no records and for a failed allocation, and `ok` is what
    // tells them apart.
    ok = true;
    if (n == 0) return nullptr;
    auto *out = static_cast<vexa_dpoint_view_t *>(safe_malloc(n * sizeof(vexa_dpoint_view_t)));
    if (!out) {
        ok = false;
        return nullptr;
    }
    std::memcpy(out, views, n * sizeof(vexa_dpoint_view_t));
    return out;
}

// Runs `change(db, tile)` on the tile's connection in one write transaction:
// 1, or 0 with nothing changed.
template <class Change>
int32_t change_tile(vexa_t *ctx, int32_t tile, Change change)
{
    // The connection is opened for writing, and ctx->tile is indexed only after connect_tile has
    // succeeded. `change` gets the tile in memory and reports success as a bool, which decides the
    // outcome of the transaction.
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_DENSE, tile, true, c)) return 0;
    const tile_t &t = ctx->tile[tile];
    return in_write_transaction(c.db, [&] { return change(c.db, t); }) ? 1 : 0;
}

// Encodes each point on request by its index, so no second array of 60-byte items is built here.
// t.dpt must hold t.ndpt points, which vexa_export_dpt checks beforehand.
bool write_points(sqlite3 *db, const tile_t &t)
{
    return write_packed_items(db, kPoints, key_of(t), t.ndpt,
                              [&](int i, unsigned char *item) { encode_point(t.dpt[i], item); });
}

// The byte mask of the selected ids 1..m, or false when nothing can match.
bool selection_mask(const int32_t *ids, int32_t nids, std::vector<uint8_t> &mask)
{
    // The mask has one byte per id up to the largest one, so its size follows the largest id and
    // not nids. Ids {3, 0, 5, 3} give m = 5 and a mask of 6 bytes with 1 at positions 3 and 5:
    // zero is skipped and the duplicate has no further effect.
    if (!ids || nids < 1) return false;
    int32_t m = 0;
    for (int32_t i = 0; i < nids; ++i) m = std::max(m, ids[i]);
    if (m < 1) return false;
    mask.assign(static_cast<size_t>(m) + 1, 0);
    for (int32_t i = 0; i < nids; ++i)
        if (ids[i] > 0) mask[static_cast<size_t>(ids[i])] = 1;
    return true;
}

// The lower bound is tested first, so a negative id never reaches the cast to size_t. Ids beyond
// the mask were not selected.
bool selected(const std::vector<uint8_t> &mask, int32_t id)
{
    return id >= 1 && static_cast<size_t>(id) < mask.size() && mask[static_cast<size_t>(id)];
}

// Names of the per-tile tables of older projects: exactly
// dpoint_<int>_<int>_<int> or dpoint_view_<int>_<int>_<int>.
bool legacy_table_name(const std::string &name)
{
    std::string_view rest(name);
    // The longer prefix has to come first. "dpoint_view_1_2_3" also begins with "dpoint_", and
    // stripping only that would leave "view_1_2_3", which fails the digit test.
    const std::string_view prefixes[] = {"dpoint_view_", "dpoint_"};
    bool found = false;
    for (std::string_view p : prefixes)
        if (rest.substr(0, p.size()) == p) {
            rest.remove_prefix(p.size());
            found = true;
            break;
        }
    if (!found) return false;
    // Each round takes an optional minus and the digits, with an underscore before the second and
    // third number. "dpoint_12_-3_0" leaves "12_-3_0", then "_-3_0", then "_0", then nothing, and
    // is accepted.
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (rest.empty() || rest.front() != '_') return false;
            rest.remove_prefix(1);
        }
        if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
        size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // Ten digits are enough for any 32-bit integer, so a longer run is not a tile index.
        if (digits == 0 || digits > 10) return false;
        rest.remove_prefix(digits);
    }
    // Anything left after the third number, such as a suffix, makes it some other table, which
    // must not be dropped.
    return rest.empty();
}

// Doubles embedded quotes as SQL identifiers require: a"b becomes "a""b". Table names cannot be
// bound as parameters, so they go into the statement text this way.
std::string quoted(const std::string &name)
{
    std::string q = "\"";
    for (char c : name) {
        q += c;
        if (c == '"') q += '"';
    }
    return q + "\"";
}

}  // namespace
}  // namespace varelto

using namespace varelto;
using namespace varelto::densestore;

extern "C" {

int32_t vexa_begin_export_dpt(vexa_t *ctx)
{
    return begin_kind(ctx, VEXA_DAT_DENSE, true, false);
}

int32_t vexa_begin_remove_dpt(vexa_t *ctx)
{
    return vexa_begin_export_dpt(ctx);
}

void vexa_end_export_dpt(vexa_t *ctx)
{
    end_kind(ctx, VEXA_DAT_DENSE);
}

// Opens the dense file for reading and, if it is not open yet, the depth file with it. The result
// of the depth open is not checked, so 1 speaks for the dense file only. A dense file that is
// already open is reused as it is.
int32_t vexa_begin_import_dpt(vexa_t *ctx)
{
    if (!ctx || folder_layout(ctx)) return 0;
    if (ctx->dat_db[VEXA_DAT_DENSE]) return 1;
    if (!open_kind_file(ctx, VEXA_DAT_DENSE, false)) return 0;
    if (!ctx->dat_db[VEXA_DAT_DEPTH]) vexa_begin_import_depth(ctx);
    return 1;
}

void vexa_end_import_dpt(vexa_t *ctx)
{
    if (!ctx || folder_layout(ctx) || !ctx->dat_db[VEXA_DAT_DENSE]) return;
    vexa_end_export_dpt(ctx);
    vexa_end_import_depth(ctx);  // kept when a depth export bracket holds it
}

// Only grows the array and leaves ndpt alone. An n within the present capacity succeeds without
// allocating, and the tile's fields change only once the new memory is there.
int32_t vexa_reserve_dpt(vexa_t *ctx, int32_t tile, int32_t n)
{
    if (!valid_tile(ctx, tile)) return 0;
    tile_t &t = ctx->tile[tile];
    if (t.dpt_cap < n) {
        auto *grown = static_cast<dpoint_t *>(safe_realloc(t.dpt, static_cast<uint64_t>(n) * sizeof(dpoint_t)));
        if (!grown) return 0;
        t.dpt = grown;
        t.dpt_cap = n;
    }
    return 1;
}

// Appends a copy and also writes the new id into the caller's point. `point` must not lie inside
// the tile's own array, because growing may move that array before the copy is made.
int32_t vexa_insert_dpt(vexa_t *ctx, int32_t tile, dpoint_t *point)
{
    if (!valid_tile(ctx, tile) || !point) return 0;
    tile_t &t = ctx->tile[tile];
    if (t.ndpt == INT32_MAX) return 0;
    if (t.dpt_cap < t.ndpt + 1) {
        // Doubling plus one also works from an empty tile: capacities run 0, 1, 3, 7, 15. The
        // 64-bit product is capped at INT32_MAX, so it cannot overflow.
        const int64_t cap = std::min<int64_t>(2 * static_cast<int64_t>(t.dpt_cap) + 1, INT32_MAX);
        auto *grown = static_cast<dpoint_t *>(safe_realloc(t.dpt, static_cast<uint64_t>(cap) * sizeof(dpoint_t)));
        if (!grown) return 0;
        t.dpt = grown;
        t.dpt_cap = static_cast<int32_t>(cap);
    }
    // Ids start at 1 and come from the count, so the first point gets 1. Id 0 or below never
    // matches in the selection functions.
    point->id = t.ndpt + 1;
    t.dpt[t.ndpt++] = *point;
    return 1;
}

int32_t vexa_free_dpt(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return 0;
    replace_tile_points(ctx->tile[tile], nullptr, 0, 0);
    return 1;
}

// A qsort comparator for descending levels: with a at 2 and b at 5 the result is 3, so a goes
// after b. Points of equal level come in no guaranteed order.
int compare_dpoint_level(const void *a, const void *b)
{
    // The difference is taken in 64 bits and then clamped, since two extreme 32-bit levels would
    // overflow an int and could flip the sign.
    const int64_t d = static_cast<int64_t>(static_cast<const dpoint_t *>(b)->level) -
                      static_cast<const dpoint_t *>(a)->level;
    return d > INT_MAX ? INT_MAX : d < INT_MIN ? INT_MIN : static_cast<int>(d);
}

int32_t vexa_import_dpt(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_DENSE, tile, false, c)) return 0;
    tile_t &t = ctx->tile[tile];
    if (read_dense_points(c.db, t)) return 1;
    return read_legacy_points(c.db, t) ? 1 : 0;
}

int32_t vexa_export_dpt(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return 0;
    // The points in memory are checked before a connection is opened. Zero points are valid and
    // store a count of 0, but a positive count without an array is refused.
    const tile_t &in_memory = ctx->tile[tile];
    if (in_memory.ndpt < 0 || (in_memory.ndpt > 0 && !in_memory.dpt)) return 0;
    return change_tile(ctx, tile, [](sqlite3 *db, const tile_t &t) {
        return write_points(db, t) && update_tile_content(db, key_of(t), t.ndpt);
    });
}

// Clears the stored points and sets the tile's count to 0 together. The points in memory and the
// stored view records stay.
int32_t vexa_clear_export_dpt(vexa_t *ctx, int32_t tile)
{
    return change_tile(ctx, tile, [](sqlite3 *db, const tile_t &t) {
        return reset_packed_object(db, kPoints, key_of(t)) && update_tile_content(db, key_of(t), 0);
    });
}

// No tile_content update is needed here, because the count kept there is that of the points.
int32_t vexa_clear_export_dpt_views(vexa_t *ctx, int32_t tile)
{
    return change_tile(ctx, tile,
                       [](sqlite3 *db, const tile_t &t) { return reset_packed_object(db, kViews, key_of(t)); });
}

int32_t vexa_append_export_dpt(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return 0;
    const tile_t &in_memory = ctx->tile[tile];
    // Nothing to append is a success that leaves the file alone, while a negative count is an
    // error.
    if (in_memory.ndpt <= 0) return in_memory.ndpt == 0 ? 1 : 0;
    if (!in_memory.dpt) return 0;
    return change_tile(ctx, tile, [](sqlite3 *db, const tile_t &t) {
        int64_t total = 0;
        return append_packed_items(
                   db, kPoints, key_of(t), t.ndpt, [&](int i, unsigned char *item) { encode_point(t.dpt[i], item); },
                   total) &&
               update_tile_content(db, key_of(t), total);
    });
}

int32_t vexa_append_export_dpt_views(vexa_t *ctx, int32_t tile, const vexa_dpoint_view_t *views, int32_t n)
{
    // Unlike the append of points, an empty list returns 0 here, so callers with nothing to add
    // should skip the call.
    if (!views || n <= 0) return 0;
    return change_tile(ctx, tile, [&](sqlite3 *db, const tile_t &t) {
        int64_t total = 0;
        return append_packed_items(
            db, kViews, key_of(t), n, [&](int i, unsigned char *item) { encode_view(views[i], item); }, total);
    });
}

int32_t vexa_clear_export_dpt_all(vexa_t *ctx)
{
    if (!ctx || folder_layout(ctx)) return 0;
    if (!ctx->dat_db[VEXA_DAT_DENSE] && !open_kind_file(ctx, VEXA_DAT_DENSE, true)) return 0;
    sqlite3 *db = ctx->dat_db[VEXA_DAT_DENSE];
    // The deletes below name the packed tables, which would be an error in a file that does not
    // have them yet.
    if (!vexa_packed_ensure_schema(db)) return 0;
    std::vector<std::string> tables;
    {
        // In LIKE an underscore matches any one character, so this query can return unrelated
        // tables too. legacy_table_name makes the exact choice.
        SqliteStmt q(db, "select name from sqlite_master where type='table' and (name like 'dpoint_%' or name like "
                         "'dpoint_view_%');");
        while (q.next()) {
            const std::string name(q.column_text(0));
            if (legacy_table_name(name)) tables.push_back(name);
        }
        if (q.failed()) return 0;
    }
    // The names were collected beforehand because SQLite refuses to drop a table while a select is
    // still running on the same connection.
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return 0;
    for (const std::string &name : tables)
        if (!sql_exec(db, ("drop table if exists " + quoted(name) + ";").c_str())) return 0;
    // The domain names are spelled out here and must stay the same as those in kPoints and kViews.
    if (!sql_exec(db, "delete from packed_chunk where domain in ('dense_point','dense_view');delete from "
                      "packed_object where domain in ('dense_point','dense_view');"))
        return 0;
    return tx.commit() ? 1 : 0;
}

// Both outputs are cleared first, so a failure leaves nullptr and 0. Either may be null, which
// allows asking for the count alone. The caller releases the array with safe_free, and a tile
// without views gives 1 with nullptr.
int32_t vexa_import_dpt_views(vexa_t *ctx, int32_t tile, vexa_dpoint_view_t **out, int32_t *n)
{
    if (out) *out = nullptr;
    if (n) *n = 0;
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_DENSE, tile, false, c)) return 0;
    std::vector<vexa_dpoint_view_t> views;
    if (!read_views(c.db, ctx->tile[tile], views)) return 0;
    if (out) {
        bool ok = true;
        *out = heap_copy(views.data(), views.size(), ok);
        if (!ok) return 0;
    }
    if (n) *n = static_cast<int32_t>(views.size());
    return 1;
}

int32_t vexa_import_dpt_views_selected(vexa_t *ctx, int32_t tile, const int32_t *ids, int32_t nids,
                                       vexa_dpoint_view_t **out, int32_t *n)
{
    if (out) *out = nullptr;
    if (n) *n = 0;
    std::vector<uint8_t> mask;
    // An invalid tile or a selection without positive ids is answered with 1 and no records,
    // before any file is opened.
    if (!valid_tile(ctx, tile) || !selection_mask(ids, nids, mask)) return 1;
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_DENSE, tile, false, c)) return 0;
    std::vector<vexa_dpoint_view_t> views;
    if (!read_views(c.db, ctx->tile[tile], views)) return 0;
    vexa_dpoint_view_t *kept = nullptr;
    int64_t count = 0, cap = 0;
    for (const vexa_dpoint_view_t &v : views) {
        if (!selected(mask, v.point_id)) continue;
        if (count == cap) {
            // Capacity goes from 65536 to 131072 and so on, and nothing is allocated until the
            // first match. No match therefore yields nullptr.
            cap = cap ? 2 * cap : 65536;
            auto *grown = static_cast<vexa_dpoint_view_t *>(
                safe_realloc(kept, static_cast<uint64_t>(cap) * sizeof(vexa_dpoint_view_t)));
            if (!grown) {
                safe_free(kept);
                return 0;
            }
            kept = grown;
        }
        kept[count++] = v;
    }
    // Ownership passes to the caller if it asked for the array. Otherwise the array served only
    // for counting and is freed.
    if (out) *out = kept;
    else safe_free(kept);
    if (n) *n = static_cast<int32_t>(count);
    return 1;
}

int32_t vexa_visit_dpt_views_selected(vexa_t *ctx, int32_t tile, const int32_t *ids, int32_t nids,
                                      vexa_dpt_view_cb callback, uint64_t user, int32_t *n)
{
    if (n) *n = 0;
    std::vector<uint8_t> mask;
    if (!callback || !valid_tile(ctx, tile) || !selection_mask(ids, nids, mask)) return 1;
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_DENSE, tile, false, c)) return 0;
    std::vector<vexa_dpoint_view_t> views;
    if (!read_views(c.db, ctx->tile[tile], views)) return 0;
    int32_t calls = 0;
    for (const vexa_dpoint_view_t &v : views)
        if (selected(mask, v.point_id)) {
            // The record lives in the local vector, so the pointer is good only during the call
            // and the callback must copy what it keeps. All records were read before the first
            // call.
            callback(&v, user);
            ++calls;
        }
    if (n) *n = calls;
    return 1;
}

// Counts what is stored, so points in memory that were not exported do not show.
int32_t vexa_dpt_count(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_DENSE, tile, false, c)) return 0;
    return stored_item_count(c.db, kPoints.domain, ctx->tile[tile], "dpoint_");
}

int32_t vexa_dpt_generated(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile_for_test(ctx, VEXA_DAT_DENSE, tile, c)) return 0;
    const tile_t &t = ctx->tile[tile];
    // The object's existence is enough: its format and item count are not asked for, so a tile
    // stored with zero points also counts as generated.
    if (vexa_packed_object_info(c.db, kPoints.domain, t.ix, t.iy, t.iz, 0, nullptr, nullptr, nullptr)) return 1;
    SqliteStmt q(c.db, "select count(*) from sqlite_master where type='table' and name=?;");
    return q.bind_text(1, legacy_name("dpoint_", t)) && q.next() && q.column_int(0) > 0 ? 1 : 0;
}

int32_t vexa_lod_generated(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile_for_test(ctx, VEXA_DAT_DENSE, tile, c)) return 0;
    const tile_t &t = ctx->tile[tile];
    int version = 0;
    int64_t generation = 0, items = 0;
    if (vexa_packed_object_info(c.db, kPoints.domain, t.ix, t.iy, t.iz, 0, &version, &generation, &items) &&
        version == kPoints.format) {
        // An empty tile has nothing to build levels from, so it counts as done.
        if (items == 0) return 1;
        // Levels descend through the stored points: the first one tells.
        void *data = nullptr;
        int bytes = 0, count = 0;
        int64_t begin = 0;
        if (vexa_packed_read_chunk(c.db, kPoints.domain, t.ix, t.iy, t.iz, 0, generation, kPoints.stream, 0, &data,
                                   &bytes, &begin, &count) &&
            bytes >= kPoints.item_bytes) {
            int32_t level = 0;
            // Offset 48 is where encode_point puts the level. Only the first item of chunk 0 is
            // looked at, which relies on the points being stored in descending level order, as
            // compare_dpoint_level sorts them.
            std::memcpy(&level, static_cast<unsigned char *>(data) + 48, 4);
            std::free(data);
            return level > 0 ? 1 : 0;
        }
        // data is still nullptr if the read produced nothing, and free accepts that.
        std::free(data);
    }
    // Reached without a packed object, with one of another format, or when its first chunk could
    // not be used.
    const std::string table = quoted(legacy_name("dpoint_", t));
    int64_t n = 0;
    {
        SqliteStmt q(c.db, "select count(*) from " + table + ";");
        if (q.next()) n = q.column_int64(0);
    }
    if (n == 0) return 1;
    // Any row above level 0 is enough here, so the legacy test does not depend on the order of the
    // rows.
    SqliteStmt q(c.db, "select count(*) from " + table + " where level>0;");
    return q.next() && q.column_int(0) > 0 ? 1 : 0;
}

}  // extern "C"
