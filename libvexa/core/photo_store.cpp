// Photos of the context: lookup by id through a lazily rebuilt index,
// insertion, removal with its cascade over observations and pairs, the
// per-photo feature and target arrays, and the camera lookup.

#include "vexa.h"

#include "match_file.h"
#include "project_key.h"
#include "record_array.h"
#include "sqlite_db.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using varelto::grow_twice_plus_one;
using varelto::resize_records;

pht_t *find_linear(vexa_t *ctx, int id)
{
    pht_t *found = nullptr;
    for (int i = 0; i < ctx->npht; ++i)
        if (ctx->pht[i].id == id) found = &ctx->pht[i]; /* with duplicates the later record wins */
    return found;
}

// Appends one record to a photo's feature or target list. The list must be
// held whole (count not above capacity); a list whose count only records what
// the data file holds is refused instead of written past its end.
template <class T>
int append_to_list(T *&array, int &count, int &capacity, const T &item)
{
    if (count < 0 || count > capacity) return 0;
    if (!grow_twice_plus_one(array, count, capacity)) return 0;
    array[count++] = item;
    return 1;
}

// Sets a list's capacity to n records. When the allocation fails the list is
// released and left null with the new capacity, which callers read as "not
// loaded".
template <class T>
int reserve_list(T *&array, int &capacity, int n)
{
    if (n < 0) return 0;
    if (!resize_records(array, n)) {
        safe_free(array);
        array = nullptr;
    }
    capacity = n;
    return 1;
}

// Deletes the rows of the packed objects keyed (key0, key1) of `domain`; a
// file without packed objects has none to delete.
bool delete_packed(sqlite3 *db, const char *domain, int key0, int key1)
{
    for (const char *table : {"packed_chunk", "packed_object"}) {
        varelto::SqliteStmt st(db, std::string("delete from ") + table + " where domain=? and key0=? and key1=?;");
        if (!st.ok()) {
            if (st.failed()) return false;
            continue;  // no such table
        }
        if (!st.bind_text(1, domain) || !st.bind_int(2, key0) || !st.bind_int(3, key1) || !st.run()) return false;
    }
    return true;
}

// Removes the data a removed photo leaves in the single data files: its
// features, targets and count in the feature file and the matches of the
// pairs that name it in the match file. Both files change in one
// transaction each, committed together at the end.
bool remove_single_file_data(vexa_t *ctx, int id, const std::vector<std::pair<int, int>> &pairs)
{
    struct Step {
        varelto::SqliteDb db;
        std::unique_ptr<varelto::SqliteTransaction> tx;
    };
    Step steps[2];
    const int kinds[2] = {VEXA_DAT_FEAT, VEXA_DAT_MAT};
    for (int k = 0; k < 2; ++k) {
        const std::string path = varelto::data_path(ctx, kinds[k]);
        switch (varelto::open_data_checked(steps[k].db, ctx, path, false, "vexa_remove_pht")) {
        case varelto::StoreOpen::missing: continue;
        case varelto::StoreOpen::failed: return false;
        case varelto::StoreOpen::opened: break;
        }
        sqlite3 *db = steps[k].db.get();
        steps[k].tx = std::make_unique<varelto::SqliteTransaction>(db, varelto::SqliteTransaction::Mode::immediate);
        bool ok = steps[k].tx->ok();
        if (kinds[k] == VEXA_DAT_FEAT) {
            ok = ok && delete_packed(db, "feature", id, 0);
            for (const char *t : {"fpt", "tpt", "num"})
                ok = ok && varelto::sql_exec(db, (std::string("drop table if exists ") + t + "_" +
                                                  std::to_string(id) + ";").c_str());
        } else {
            for (const auto &[l, r] : pairs) {
                ok = ok && delete_packed(db, "match", l, r);
                const std::string suffix = std::to_string(l) + "_" + std::to_string(r) + ";";
                for (const char *t : {"pair", "num", "fund", "homo"})
                    ok = ok && varelto::sql_exec(db, (std::string("drop table if exists ") + t + "_" + suffix).c_str());
            }
        }
        if (!ok) {
            varelto::report_store_failure("vexa_remove_pht", "data file", path,
                                          "photo data not removed: " + steps[k].db.error());
            return false;
        }
    }
    for (Step &step : steps)
        if (step.tx && !step.tx->commit()) {
            std::fprintf(stderr, "vexa_remove_pht: photo data not removed: %s\n", step.db.error().c_str());
            return false;
        }
    return true;
}

// Files moved aside while a photo's data is removed: put back when a later
// step fails, deleted when all steps succeeded.
class MovedAside {
public:
    ~MovedAside()
    {
        std::error_code ec;
        for (const std::string &file : moved_)
            if (done_) {
                std::filesystem::remove(file + ".removed", ec);
            } else {
                std::filesystem::rename(file + ".removed", file, ec);
            }
    }
    // Moves the file (when it exists) aside; false, with a line, when it
    // cannot be moved.
    bool move(const std::string &file)
    {
        std::error_code ec;
        if (file.empty() || !std::filesystem::exists(file, ec)) return true;
        std::filesystem::rename(file, file + ".removed", ec);
        if (ec) {
            std::fprintf(stderr, "vexa_remove_pht: %s: photo data not removed: %s\n", file.c_str(),
                         ec.message().c_str());
            return false;
        }
        moved_.push_back(file);
        return true;
    }
    // A data file with SQLite's side files.
    bool move_data_file(const std::string &file)
    {
        if (file.empty()) return true;
        for (const char *side : {"", "-journal", "-wal", "-shm"})
            if (!move(file + side)) return false;
        return true;
    }
    void done() { done_ = true; }

private:
    std::vector<std::string> moved_;
    bool done_ = false;
};

// Removes what a removed photo leaves in the project folder, all or
// nothing: its thumbnail and undistorted image when they are named by its id,
// its features and the matches of its pairs (own files in the folder layout,
// objects and tables of the single files otherwise).
bool remove_photo_data(vexa_t *ctx, int id, const std::vector<std::pair<int, int>> &pairs)
{
    MovedAside aside;
    if (ctx->pathuseid) {
        char buf[VEXA_DAT_PATH_MAX];
        vexa_get_slt_path(ctx, id, buf);
        if (!aside.move(buf)) return false;
        vexa_get_crt_path(ctx, id, buf);
        if (!aside.move(buf)) return false;
    }
    if (ctx->edition == 2) {
        if (!aside.move_data_file(varelto::item_file_path(ctx, VEXA_DAT_FEAT, std::to_string(id)))) return false;
        for (const auto &[l, r] : pairs)
            if (!aside.move_data_file(varelto::match_file_path(ctx, l, r))) return false;
    } else if (!remove_single_file_data(ctx, id, pairs)) {
        return false;
    }
    aside.done();
    return true;
}

}  // namespace

extern "C" {

void vexa_build_pindex(vexa_t *ctx)
{
    if (!ctx || ctx->pindex_valid) return;
    // Ids too sparse for an index, or no memory: lookups fall back to a walk.
    if (!varelto::id_index_fits(ctx->last_pht, ctx->npht)) return;
    if (!resize_records(ctx->pindex, ctx->last_pht)) return;
    for (int i = 0; i < ctx->last_pht; ++i) ctx->pindex[i] = -1;
    for (int i = 0; i < ctx->npht; ++i) {
        const int id = ctx->pht[i].id;
        if (id >= 1 && id <= ctx->last_pht) ctx->pindex[id - 1] = i;
    }
    ctx->pindex_valid = 1;
}

pht_t *vexa_get_pht(vexa_t *ctx, int id)
{
    if (!ctx || id < 1 || id > ctx->last_pht) return nullptr;
    vexa_build_pindex(ctx);
    if (!ctx->pindex_valid) return find_linear(ctx, id);
    const int pos = ctx->pindex[id - 1];
    return pos >= 0 && pos < ctx->npht ? &ctx->pht[pos] : nullptr;
}

int vexa_insert_pht(vexa_t *ctx, pht_t *pht)
{
    if (!ctx || !pht) return 0;
    if (!std::memchr(pht->path, '\0', sizeof pht->path)) {
        std::fprintf(stderr, "vexa_insert_pht: image path longer than %zu bytes; photo not added\n",
                     sizeof pht->path - 1);
        return 0;
    }
    if (ctx->npht >= ctx->cap_pht) {
        const int64_t wanted = ctx->cap_pht < 1 ? 1 : 2 * static_cast<int64_t>(ctx->cap_pht);
        if (!resize_records(ctx->pht, wanted)) return 0;
        ctx->cap_pht = static_cast<int32_t>(wanted);
    }
    const int id = ctx->last_pht + 1;
    pht->id = id;
    ctx->pht[ctx->npht++] = *pht;
    ctx->last_pht = id;
    ctx->pindex_valid = 0;
    return id;
}

int vexa_remove_pht(vexa_t *ctx, int id)
{
    pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht) return 0;

    // The photo's data in the project's data files go first, all or nothing:
    // nothing of a removed photo may turn up under a later photo.
    if (ctx->path[0]) {
        std::vector<std::pair<int, int>> pairs;
        for (int i = 0; i < ctx->npair; ++i)
            if (ctx->pair[i].left == id || ctx->pair[i].right == id)
                pairs.emplace_back(ctx->pair[i].left, ctx->pair[i].right);
        if (!remove_photo_data(ctx, id, pairs)) return 0;
        pht = vexa_get_pht(ctx, id);
    }

    // Observations in this photo, walked from the last so that closing a gap
    // never skips one.
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        for (int j = w.nxpt - 1; j >= 0; --j) {
            if (w.xpt[j].iphoto != id) continue;
            std::memmove(&w.xpt[j], &w.xpt[j + 1], sizeof(xpt_t) * (w.nxpt - j - 1));
            --w.nxpt;
        }
    }

    safe_free(pht->fpt);
    safe_free(pht->tpt);
    safe_free(pht->vis);
    const int pos = static_cast<int>(pht - ctx->pht);
    std::memmove(&ctx->pht[pos], &ctx->pht[pos + 1], sizeof(pht_t) * (ctx->npht - pos - 1));
    --ctx->npht;
    ctx->pindex_valid = 0;

    // The pair list is rebuilt without the pairs that name the photo; the new
    // block has room for the old count.
    const int old_count = ctx->npair;
    pair_t *kept = old_count > 0 ? static_cast<pair_t *>(safe_malloc(sizeof(pair_t) * old_count)) : nullptr;
    if (old_count > 0 && !kept) {
        kept = ctx->pair; /* no memory for a new block: compact in place */
    }
    int n = 0;
    for (int i = 0; i < old_count; ++i) {
        const pair_t &p = ctx->pair[i];
        if (p.left != id && p.right != id) kept[n++] = p;
    }
    if (kept != ctx->pair) {
        safe_free(ctx->pair);
        ctx->pair = kept;
        ctx->cap_pair = old_count;
    }
    ctx->npair = n;

    // The id is not handed out again (last_pht stays).
    return 1;
}

cam_t *vexa_get_cam(vexa_t *ctx, int id)
{
    if (!ctx || id <= 0) return nullptr;
    for (int i = 0; i < ctx->ncam; ++i)
        if (ctx->cam[i].id == id) return &ctx->cam[i];
    return nullptr;
}

int vexa_insert_fpt(vexa_t *ctx, int id, const fpt_t *fpt)
{
    pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht || !fpt) return 0;
    return append_to_list(pht->fpt, pht->nf, pht->fcap, *fpt);
}

int vexa_reserve_fpt(vexa_t *ctx, int id, int n)
{
    pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht) return 0;
    return reserve_list(pht->fpt, pht->fcap, n);
}

void vexa_unload_fpt(vexa_t *ctx, int id)
{
    pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht) return;
    safe_free(pht->fpt);
    pht->fpt = nullptr;
    pht->fcap = 0;
}

int vexa_insert_tpt(vexa_t *ctx, int id, const tpt_t *tpt)
{
    pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht || !tpt) return 0;
    return append_to_list(pht->tpt, pht->nt, pht->tcap, *tpt);
}

int vexa_reserve_tpt(vexa_t *ctx, int id, int n)
{
    pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht) return 0;
    if (!reserve_list(pht->tpt, pht->tcap, n)) return 0;
    pht->nt = 0;
    return 1;
}

void vexa_unload_tpt(vexa_t *ctx, int id)
{
    pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht) return;
    safe_free(pht->tpt);
    pht->tpt = nullptr;
    pht->tcap = 0;
}

}  // extern "C"
