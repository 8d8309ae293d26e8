/*
 * Gives tile builders a database handle for one tile and runs their SQL on it. Edition 2 opens and
 * keys a file of the tile's own, found through the layer kind, while other editions borrow a
 * handle from a pool. The schema version is then read once through a Statement. Whether a pool was
 * recorded decides how the destructor gives the handle back, so statements on a connection must be
 * gone before it is.
 */
#include "frame/tile_frame.h"

#include <cstdio>
#include <cstdlib>

#include "scene/tile_names.h"

namespace qvb {
namespace {

// Indexed by layer kind, so the order must follow the kind numbers of qvb_scene.
constexpr int kDataKind[qvb_scene::kLayerKinds] = {VEXA_DAT_DENSE, VEXA_DAT_TIN, VEXA_DAT_TEX,
                                                   VEXA_DAT_DSM,   VEXA_DAT_DEM, VEXA_DAT_DOM};
constexpr int kKeyBytes = 128;

}  // namespace

osg::Vec3d tile_origin(const vexa_t *ctx, int kind, const void *product)
{
    double o[3];
    qvb_scene::layer_origin(ctx, kind, product, o);
    return osg::Vec3d(o[0], o[1], o[2]);
}

std::string tile_file_path(vexa_t *ctx, int kind, int tile)
{
    if (ctx == nullptr || kind < 0 || kind >= qvb_scene::kLayerKinds) return {};
    // Zero-filled, so a call that writes nothing reads as an empty path.
    char buf[VEXA_DAT_PATH_MAX] = {0};
    vexa_get_dat_path(ctx, kDataKind[kind], buf);
    std::string path = buf;
    if (path.empty()) return {};
    char name[32];
    std::snprintf(name, sizeof name, "%d.qvb", tile + 1);
    if (kind <= qvb_scene::kTexturedLayer) {
        if (path.back() != '/') path += '/';
        return path + name;
    }
    // A dot before the last slash belongs to a folder name, not to an extension. For tile 4,
    // "/p/dsm.qvb" gives "/p/dsm/5.qvb", while "/p.x/dsm" gives an empty path.
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(0, dot) + "/" + name;
}

TileConnection::TileConnection(vexa_t *ctx, int kind, int tile)
{
    if (ctx == nullptr) return;
    if (ctx->edition == 2) {
        const std::string path = tile_file_path(ctx, kind, tile);
        if (path.empty()) return;
        sqlite3 *db = nullptr;
        // The key must be set before the first query. SQLite can hand out a handle even when
        // opening fails, so the failure branch closes it; closing null does nothing.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_key(db, ctx->data_key, kKeyBytes) != SQLITE_OK) {
            sqlite3_close(db);
            return;
        }
        db_ = db;
    } else {
        db_ = qvb_scene::borrow_pool_connection(ctx, kind, &pool_);
        if (db_ == nullptr) return;
    }
    // Without the table or a row the version stays 0 and the connection remains usable.
    Statement version(db_, "select * from version;");
    if (version.ok() && version.step()) version_ = version.int_at(0);
}

TileConnection::~TileConnection()
{
    if (db_ == nullptr) return;
    if (pool_ != nullptr)
        vexa_release_db(pool_, db_);
    else
        sqlite3_close(db_);
}

Statement::Statement(sqlite3 *db, const std::string &sql)
{
    if (db != nullptr && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::bind(int index, int value) { return stmt_ && sqlite3_bind_int(stmt_, index, value) == SQLITE_OK; }
// An error ends the loop just as the last row does; callers cannot tell them apart here.
bool Statement::step() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
int Statement::columns() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
int Statement::int_at(int c) const { return sqlite3_column_int(stmt_, c); }
double Statement::double_at(int c) const { return sqlite3_column_double(stmt_, c); }
// The pointer belongs to SQLite and lasts until the next step or finalise, so copy what must
// outlive the row.
const void *Statement::blob_at(int c) const { return sqlite3_column_blob(stmt_, c); }
int Statement::bytes_at(int c) const { return sqlite3_column_bytes(stmt_, c); }
std::string Statement::text_at(int c) const
{
    const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, c));
    // The byte count is asked for after the text, since the text call may convert the value; using
    // it keeps embedded zero bytes.
    return t != nullptr ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
}

void FreeDeleter::operator()(void *p) const { std::free(p); }

}  // namespace qvb
