// Deletion of picked dense points: the 3D view removes the selected ids of
// each affected tile with their view records; the remaining points keep
// their ids. Tiles of older projects lose the rows of their point table.

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "core/store/match_file.h"
#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// Deletes the listed rows of the tile's legacy table in one transaction; on
// any failure nothing is deleted.
int32_t remove_legacy(sqlite3 *db, const tile_t &t, int32_t count, const int32_t *ids)
{
    if (count <= 0) return 1;
    const std::string table =
        "dpoint_" + std::to_string(t.ix) + "_" + std::to_string(t.iy) + "_" + std::to_string(t.iz);
    SqliteTransaction tx(db);
    if (!tx.ok()) return 0;
    SqliteStmt q(db, "delete from \"" + table + "\" where id=?;");
    for (int32_t i = 0; i < count; ++i) {
        if (!q.bind_int(1, ids[i])) return 0;
        q.next();
        if (q.failed()) return 0;
        q.reset();
    }
    return tx.commit() ? 1 : 0;
}

int32_t remove_packed(vexa_t *ctx, int32_t tile, int32_t count, const int32_t *ids, bool has_views)
{
    if (count <= 0) return 1;
    if (!vexa_import_dpt(ctx, tile)) return 0;
    vexa_dpoint_view_t *views = nullptr;
    int32_t nviews = 0;
    if (has_views && !vexa_import_dpt_views(ctx, tile, &views, &nviews)) {
        vexa_free_dpt(ctx, tile);
        return 0;
    }
    tile_t &t = ctx->tile[tile];
    int32_t m = 0;
    for (int32_t i = 0; i < t.ndpt; ++i) m = std::max(m, t.dpt[i].id);
    for (int32_t i = 0; i < count; ++i) m = std::max(m, ids[i]);
    std::vector<uint8_t> mask;
    try {
        mask.assign(static_cast<size_t>(m) + 1, 0);
    } catch (const std::bad_alloc &) {
        safe_free(views);
        vexa_free_dpt(ctx, tile);
        return 0;
    }
    for (int32_t i = 0; i < count; ++i)
        if (ids[i] >= 1) mask[static_cast<size_t>(ids[i])] = 1;
    auto marked = [&](int32_t id) { return id >= 1 && id <= m && mask[static_cast<size_t>(id)]; };

    int32_t kept = 0;
    for (int32_t i = 0; i < t.ndpt; ++i)
        if (!marked(t.dpt[i].id)) t.dpt[kept++] = t.dpt[i];
    t.ndpt = kept;
    int32_t left = 0;
    for (int32_t i = 0; i < nviews; ++i)
        if (!marked(views[i].point_id)) views[left++] = views[i];

    int32_t result = vexa_export_dpt(ctx, tile);
    if (result && has_views) {
        result = vexa_clear_export_dpt_views(ctx, tile);
        if (result && left > 0) result = vexa_append_export_dpt_views(ctx, tile, views, left);
    }
    safe_free(views);
    vexa_free_dpt(ctx, tile);
    return result;
}

}  // namespace
}  // namespace varelto

using namespace varelto;

extern "C" {

int32_t vexa_remove_dpt(vexa_t *ctx, int32_t tile, int32_t count, const int32_t *ids)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile || (count > 0 && !ids)) return 0;
    SqliteDb owned;
    sqlite3 *db = nullptr;
    if (folder_layout(ctx)) {
        const std::string path = item_file_path(ctx, VEXA_DAT_DENSE, std::to_string(tile + 1));
        // A tile without a file has nothing to delete; opening it would create it.
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(path, ec)) return 0;
        if (!open_data_file(owned, ctx, path.c_str(), true)) return 0;
        db = owned.get();
    } else {
        db = ctx->dat_db[VEXA_DAT_DENSE];
        if (!db) return 0;
    }
    const tile_t &t = ctx->tile[tile];
    if (!vexa_packed_object_info(db, "dense_point", t.ix, t.iy, t.iz, 0, nullptr, nullptr, nullptr))
        return remove_legacy(db, t, count, ids);
    const bool has_views =
        vexa_packed_object_info(db, "dense_view", t.ix, t.iy, t.iz, 0, nullptr, nullptr, nullptr) != 0;
    return remove_packed(ctx, tile, count, ids, has_views);
}

void vexa_end_remove_dpt(vexa_t *ctx)
{
    if (!ctx) return;
    SqliteDb db(ctx->dat_db[VEXA_DAT_DENSE]);
    ctx->dat_db[VEXA_DAT_DENSE] = nullptr;
}

}  // extern "C"
