// Processing-state tables of the dense and product stages (one row each, in
// the project database) with their mirrors in the context, and the clearing
// of a stage's data before it is redone.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include <unistd.h>

#include "project_key.h"
#include "save_generation.h"
#include "project_schema.h"
#include "row_updates.h"
#include "sqlite_db.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// Replaces a state table by one row on the update connection. The drop, the
// creation and the row form one savepoint, so that a failure keeps the
// previous row (and the statements nest inside a caller's transaction).
bool replace_state(vexa_t *ctx, const char *table, const char *create, std::initializer_list<int> values)
{
    sqlite3 *db = update_connection(ctx);
    if (!db) return false;
    if (!sql_exec(db, "savepoint state_row;")) {
        std::fprintf(stderr, "vexa_update_%s: project %s: state not written: %s\n", table, ctx->path,
                     sql_error(db).c_str());
        return false;
    }
    std::string insert = std::string("insert into ") + table + " values(";
    for (size_t i = 0; i < values.size(); ++i) insert += i ? ",?" : "?";
    insert += ");";
    bool ok = sql_exec(db, (std::string("drop table if exists ") + table + ";").c_str()) && sql_exec(db, create);
    if (ok) {
        SqliteStmt st(db, insert);
        int index = 1;
        ok = st.ok();
        for (int v : values) ok = ok && st.bind_int(index++, v);
        ok = ok && st.run();
    }
    if (!ok) {
        std::fprintf(stderr, "vexa_update_%s: project %s: state not written: %s\n", table, ctx->path,
                     sql_error(db).c_str());
        sql_exec(db, "rollback to state_row;");
    }
    sql_exec(db, "release state_row;");
    return ok;
}

// Removes a data file together with SQLite's side files, so that a stale
// journal can never be applied to a file created later under the same name.
// A file that the user may not write stays, with its side files, as a
// read-only file does on systems that refuse to delete one: the stage that
// would replace it then fails on its first write instead of overwriting a
// product that its owner protected.
void remove_data_file(const std::string &path)
{
    if (file_exists(path.c_str()) && access(path.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "vexa_clear_data: %s: not writable, kept\n", path.c_str());
        return;
    }
    remove_path(path.c_str());
    for (const char *side : {"-journal", "-wal", "-shm"}) {
        const std::string extra = path + side;
        if (file_exists(extra.c_str())) remove_path(extra.c_str());
    }
}

// A kind's data: its file (with SQLite's side files) or the plain files of
// its folder.
void remove_kind(vexa_t *ctx, int kind)
{
    const std::string path = data_path(ctx, kind);
    if (path.empty()) return;
    if (path.back() == '/') {
        remove_path(path.c_str());
    } else {
        remove_data_file(path);
    }
}

// The folder beside a kind's data file in the folder layout: the data path
// without ".qvb".
void remove_kind_folder(vexa_t *ctx, int kind)
{
    std::string path = data_path(ctx, kind);
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".qvb") != 0) return;
    path.resize(path.size() - 4);
    remove_path(path.c_str());
}

}  // namespace
}  // namespace varelto

extern "C" {

int vexa_update_dpt_flow(vexa_t *ctx, int ndepth, int nfusion, int nlod, int isfinish)
{
    if (!varelto::update_connection(ctx)) return 0;
    if (!varelto::replace_state(ctx, "dpt_flow", "create table dpt_flow(ndepth,nfusion,nlod,isfinish)",
                                 {ndepth, nfusion, nlod, isfinish})) return 0;
    ctx->dpt_flow = {ndepth, nfusion, nlod, isfinish};
    return 1;
}

int vexa_update_tin_flow(vexa_t *ctx, int ntile, int isfinish)
{
    if (!varelto::update_connection(ctx)) return 0;
    if (!varelto::replace_state(ctx, "tin_flow", "create table tin_flow(ntile,isfinish)", {ntile, isfinish})) return 0;
    ctx->tin_flow = {ntile, isfinish};
    return 1;
}

int vexa_update_tex_flow(vexa_t *ctx, int ntile, int isfinish)
{
    if (!varelto::update_connection(ctx)) return 0;
    if (!varelto::replace_state(ctx, "tex_flow", "create table tex_flow(ntile,isfinish)", {ntile, isfinish})) return 0;
    ctx->tex_flow = {ntile, isfinish};
    return 1;
}

int vexa_update_dsm_flow(vexa_t *ctx, int ntile, int isfinish)
{
    if (!varelto::update_connection(ctx)) return 0;
    if (!varelto::replace_state(ctx, "dsm_flow", "create table dsm_flow(ntile,isfinish)", {ntile, isfinish})) return 0;
    ctx->dsm_flow = {ntile, isfinish};
    return 1;
}

int vexa_update_dem_flow(vexa_t *ctx, int ntile, int isfinish)
{
    if (!varelto::update_connection(ctx)) return 0;
    if (!varelto::replace_state(ctx, "dem_flow", "create table dem_flow(ntile,isfinish)", {ntile, isfinish})) return 0;
    ctx->dem_flow = {ntile, isfinish};
    return 1;
}

int vexa_update_dom_flow(vexa_t *ctx, int northo, int nmosaic, int isfinish)
{
    if (!varelto::update_connection(ctx)) return 0;
    if (!varelto::replace_state(ctx, "dom_flow", "create table dom_flow(northo,nmosaic,isfinish)",
                                 {northo, nmosaic, isfinish})) return 0;
    ctx->dom_flow = {northo, nmosaic, isfinish};
    return 1;
}

void remove_path(const char *path)
{
    namespace fs = std::filesystem;
    if (!path || !*path) return;
    std::string text = path;
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(text, ec).type();
    if (ec) return;
    if (type == fs::file_type::regular) {
        fs::remove(text, ec);
        return;
    }
    if (type != fs::file_type::directory) return;
    // Only the plain files directly inside: subfolders (and whatever a link
    // points to) stay.
    for (fs::directory_iterator it(text, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->symlink_status(entry_ec).type() == fs::file_type::regular) fs::remove(it->path(), entry_ec);
    }
}

void vexa_clear_data(vexa_t *ctx, int kind)
{
    if (!ctx || kind < 0 || kind >= VEXA_DAT_KINDS) return;
    // Inside a save the project learns of it before any file goes: files
    // removed beside tables that still count them are reconciled on open.
    if (!varelto::ensure_save_marked(ctx)) {
        varelto::note_save_failure(ctx);
        return;
    }
    varelto::remove_kind(ctx, kind);
    // The per-tile files of the elevation models go with their product, so
    // that none outlives a new layout.
    if ((kind == VEXA_DAT_DSM || kind == VEXA_DAT_DEM) && ctx->edition == 2) varelto::remove_kind_folder(ctx, kind);
    if (kind == VEXA_DAT_DOM) {
        if (ctx->edition == 2) varelto::remove_kind_folder(ctx, VEXA_DAT_DOM);
        varelto::remove_kind(ctx, VEXA_DAT_SDOM);
        if (ctx->edition == 2) varelto::remove_kind_folder(ctx, VEXA_DAT_SDOM);
    }
    if (kind == VEXA_DAT_DENSE) {
        varelto::remove_kind(ctx, VEXA_DAT_DEPTH);
        varelto::remove_kind(ctx, VEXA_DAT_FDEPTH);
    }
    vexa_begin_update_pair(ctx);
    if (varelto::update_connection(ctx)) {
        switch (kind) {
        case VEXA_DAT_DENSE: vexa_update_dpt_flow(ctx, 0, 0, 0, 0); break;
        case VEXA_DAT_TIN: vexa_update_tin_flow(ctx, 0, 0); break;
        case VEXA_DAT_TEX: vexa_update_tex_flow(ctx, 0, 0); break;
        case VEXA_DAT_DSM: vexa_update_dsm_flow(ctx, 0, 0); break;
        case VEXA_DAT_DEM: vexa_update_dem_flow(ctx, 0, 0); break;
        case VEXA_DAT_DOM: vexa_update_dom_flow(ctx, 0, 0, 0); break;
        default: break;
        }
    }
    // Closed also when the caller had opened it (callers reopen it).
    vexa_end_update_pair(ctx);
}

}  // extern "C"
