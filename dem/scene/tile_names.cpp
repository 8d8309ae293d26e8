// The handle table of the paged layers (tile_names.h).

#include "scene/tile_names.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include <sqlite3.h>

namespace qvb_scene {
namespace {

// 64 bits at four bits a digit.
constexpr int kTokenDigits = 16;

// One registration of a layer. Once live is false no new read can find it, but it stays in the
// table until its last reader has ended.
struct Entry {
    unsigned long long id = 0;
    vexa_t *ctx = nullptr;
    const void *product = nullptr;
    int kind = 0;
    std::string context_token, product_token;
    bool live = true;
    int readers = 0;
};

// The lock guards the entries and also the contexts' pool slots. Ids start at 1, so a default
// TileRead, whose entry is 0, matches nothing.
struct Table {
    std::mutex lock;
    std::condition_variable released;
    std::vector<Entry> entries;
    unsigned long long next_id = 1;
};

// Built on first use, so it does not depend on the order of static initialization across files.
Table &table()
{
    static Table t;
    return t;
}

// A token nobody can guess: 64 bits from the system's random source.
std::string random_token()
{
    // The shared source is used only from register_layer, which holds the table lock, so calls to
    // it never overlap.
    static std::random_device source;
    const unsigned long long v = (static_cast<unsigned long long>(source()) << 32) ^ source();
    char text[kTokenDigits + 1];
    std::snprintf(text, sizeof text, "%016llx", v);
    return text;
}

// Marks the layer's entries dead, waits for their readers and removes them.
void retire(Table &t, std::unique_lock<std::mutex> &held, vexa_t *ctx, int kind)
{
    // Marking comes before waiting; otherwise new reads could keep taking the layer and the wait
    // might never end.
    for (Entry &e : t.entries)
        if (e.ctx == ctx && e.kind == kind) e.live = false;
    t.released.wait(held, [&] {
        for (const Entry &e : t.entries)
            if (e.ctx == ctx && e.kind == kind && e.readers > 0) return false;
        return true;
    });
    // The table may have changed during the wait, so it is searched again, and live entries are
    // left in place.
    std::erase_if(t.entries, [&](const Entry &e) { return e.ctx == ctx && e.kind == kind && !e.live; });
}

// The pointer is good only while the lock is held, since adding or erasing entries moves them.
const Entry *live_entry(const Table &t, vexa_t *ctx, int kind)
{
    for (const Entry &e : t.entries)
        if (e.live && e.ctx == ctx && e.kind == kind) return &e;
    return nullptr;
}

// Uppercase digits are refused because random_token writes lowercase, padded with zeros to full
// length.
bool is_token(std::string_view s)
{
    if (s.size() != kTokenDigits) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool parse_int(std::string_view s, int &v)
{
    if (s.empty()) return false;
    const char *b = s.data();
    // from_chars does not accept a leading plus, so it is skipped here; a lone "+" is then refused
    // as empty.
    if (*b == '+') ++b;
    const char *e = s.data() + s.size();
    if (b == e) return false;
    auto [p, ec] = std::from_chars(b, e, v);
    // Refuses numbers that overflow an int as well as trailing characters such as "12x".
    return ec == std::errc() && p == e;
}

}  // namespace

bool register_layer(vexa_t *ctx, int kind, const void *product)
{
    if (ctx == nullptr || kind < 0 || kind >= kLayerKinds) return false;
    Table &t = table();
    std::unique_lock held(t.lock);
    retire(t, held, ctx, kind);
    Entry e;
    e.id = t.next_id++;
    e.ctx = ctx;
    e.product = product;
    e.kind = kind;
    // Drawn again in the unlikely case that both are equal, so the two tokens of a name always
    // differ.
    do {
        e.context_token = random_token();
        e.product_token = random_token();
    } while (e.context_token == e.product_token);
    t.entries.push_back(std::move(e));
    return true;
}

bool layer_registered(vexa_t *ctx, int kind, const void *product)
{
    Table &t = table();
    std::lock_guard held(t.lock);
    // Compares addresses only; the product is never read.
    const Entry *e = live_entry(t, ctx, kind);
    return e != nullptr && e->product == product;
}

void drop_layer(vexa_t *ctx, int kind)
{
    Table &t = table();
    std::unique_lock held(t.lock);
    retire(t, held, ctx, kind);
}

std::string tile_name(vexa_t *ctx, int kind, int tile, int level, int mode)
{
    Table &t = table();
    std::lock_guard held(t.lock);
    const Entry *e = live_entry(t, ctx, kind);
    if (e == nullptr) return {};
    // Four ints of at most 11 characters, four separators, the six of "_1.qvb" and the final null
    // make 55, so nothing is cut off.
    char tail[64];
    std::snprintf(tail, sizeof tail, "_%d_%d_%d_%d_1.qvb", kind, tile, level, mode);
    return e->context_token + "_" + e->product_token + tail;
}

// After the two tokens, "_2_7_4_1_1.qvb" gives kind 2, tile 7, level 4, mode 1 and last 1. The
// output is written only on success.
bool parse_tile_name(const std::string &name, ParsedName *out)
{
    constexpr std::string_view kExt = ".qvb";
    if (out == nullptr || name.size() <= kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0)
        return false;
    const std::string_view body(name.data(), name.size() - kExt.size());
    std::string_view fields[7];
    size_t start = 0;
    for (int i = 0; i < 7; ++i) {
        // The first six fields end at an underscore, the seventh takes the rest; too few
        // underscores refuse the name.
        const size_t end = i < 6 ? body.find('_', start) : body.size();
        if (end == std::string_view::npos) return false;
        fields[i] = body.substr(start, end - start);
        start = end + 1;
    }
    if (fields[6].find('_') != std::string_view::npos) return false;
    ParsedName p;
    if (!is_token(fields[0]) || !is_token(fields[1]) || !parse_int(fields[2], p.kind) ||
        !parse_int(fields[3], p.tile) || !parse_int(fields[4], p.level) || !parse_int(fields[5], p.mode) ||
        !parse_int(fields[6], p.last))
        return false;
    p.context_token = fields[0];
    p.product_token = fields[1];
    *out = std::move(p);
    return true;
}

Resolved begin_tile_read(const std::string &name, TileRead *out)
{
    ParsedName p;
    if (out == nullptr || !parse_tile_name(name, &p)) return Resolved::kUnparsable;
    if (p.kind < 0 || p.kind >= kLayerKinds) return Resolved::kKindOutOfRange;
    Table &t = table();
    std::lock_guard held(t.lock);
    for (Entry &e : t.entries) {
        // Kind and both tokens have to match one live entry, so tokens put together from two
        // registrations resolve to nothing.
        if (!e.live || e.kind != p.kind || e.context_token != p.context_token || e.product_token != p.product_token)
            continue;
        // Counted under the same lock as the lookup, so retire cannot remove the layer between
        // finding and holding it.
        ++e.readers;
        out->ctx = e.ctx;
        out->product = const_cast<void *>(e.product);
        out->kind = p.kind;
        out->tile = p.tile;
        out->level = p.level;
        out->mode = p.mode;
        // An id rather than a pointer, because entries move within the vector while a read is
        // running.
        out->entry = e.id;
        return Resolved::kHeld;
    }
    return Resolved::kUnknown;
}

// Call once for each kHeld result: a missing call blocks the end of the layer, and a second could
// release another read's hold. An unknown id changes nothing.
void end_tile_read(const TileRead &read)
{
    Table &t = table();
    {
        std::lock_guard held(t.lock);
        for (Entry &e : t.entries) {
            if (e.id == read.entry && e.readers > 0) {
                --e.readers;
                break;
            }
        }
    }
    t.released.notify_all();
}

sqlite3 *borrow_pool_connection(vexa_t *ctx, int slot, vexa_db_pool_t **pool)
{
    // Cleared before the checks, so a refused call leaves no stale pool behind.
    if (pool != nullptr) *pool = nullptr;
    if (ctx == nullptr || pool == nullptr || slot < 0 || slot >= VEXA_POOL_SLOTS) return nullptr;
    Table &t = table();
    std::lock_guard held(t.lock);
    vexa_db_pool_t *p = ctx->pool[slot];
    sqlite3 *db = p != nullptr ? vexa_get_db(p) : nullptr;
    // Set only together with a connection, so a caller that gets null has nothing to give back.
    if (db != nullptr) *pool = p;
    return db;
}

vexa_db_pool_t *take_pool(vexa_t *ctx, int slot)
{
    if (ctx == nullptr || slot < 0 || slot >= VEXA_POOL_SLOTS) return nullptr;
    Table &t = table();
    std::lock_guard held(t.lock);
    vexa_db_pool_t *p = ctx->pool[slot];
    // Reading and clearing happen under one lock, so two callers cannot both receive the same
    // pool.
    ctx->pool[slot] = nullptr;
    return p;
}

bool open_pool(vexa_t *ctx, int slot, int data_kind)
{
    if (ctx == nullptr || slot < 0 || slot >= VEXA_POOL_SLOTS) return false;
    Table &t = table();
    {
        // The lock is let go before the file is opened, so a slow open does not hold up reads of
        // other layers.
        std::lock_guard held(t.lock);
        if (ctx->pool[slot] != nullptr) return true;
    }
    char path[VEXA_DAT_PATH_MAX] = {0};
    vexa_get_dat_path(ctx, data_kind, path);
    vexa_db_pool_t *pool = nullptr;
    // A failed open is silent: the slot stays empty.
    if (path[0] == 0 || !vexa_init_db_pool(&pool, path, ctx->data_key, SQLITE_OPEN_READONLY)) return false;
    // The slot has to be checked again, since another caller may have filled it while the lock was
    // free.
    std::lock_guard held(t.lock);
    if (ctx->pool[slot] == nullptr) {
        ctx->pool[slot] = pool;
        return true;
    }
    // Opened meanwhile by another caller: keep that one.
    vexa_free_db_pool(&pool);
    return true;
}

}  // namespace qvb_scene

namespace qvb_scene {

void layer_origin(const vexa_t *ctx, int kind, const void *product, double origin[3])
{
    origin[0] = origin[1] = origin[2] = 0;
    if (ctx == nullptr) return;
    // The comparison relies on the dense, TIN and textured kinds being numbered 0 to 2 in a row.
    if (kind >= kDenseLayer && kind <= kTexturedLayer) {
        origin[0] = ctx->minx, origin[1] = ctx->miny, origin[2] = ctx->minz;
    } else if (kind == kDsmLayer || kind == kDemLayer) {
        if (const auto *dsm = static_cast<const dsm_t *>(product))
            origin[0] = std::floor(dsm->x0), origin[1] = std::floor(dsm->y0);
    } else if (kind == kDomLayer) {
        if (const auto *dom = static_cast<const dom_t *>(product))
            origin[0] = std::floor(dom->x0), origin[1] = std::floor(dom->y0);
    }
}

}  // namespace qvb_scene
