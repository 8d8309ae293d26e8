// The keyed open of a product data file (elevation models, single orthos,
// orthophoto mosaic) that the products library goes through: the kind's own
// file, or in the per-tile layout one item's file in the folder beside it.

#include <sqlite3.h>

#include <string>

#include "core/util/path_util.h"
#include "project_key.h"
#include "sqlite_db.h"
#include "vexa/store.h"

namespace varelto {
namespace {

bool product_kind(int kind)
{
    return kind >= VEXA_DAT_DSM && kind <= VEXA_DAT_CONTOUR;
}

// The file of item `item` of a product kind: 0 the kind's own file, else
// the item's file in the folder named after it ("dsm.qvb" -> "dsm/7.qvb").
std::string product_file_path(vexa_t *ctx, int kind, int item)
{
    if (!ctx || !product_kind(kind) || item < 0) return {};
    if (kind == VEXA_DAT_CONTOUR && item > 0) return {};  // one file, no per-tile files
    const std::string path = data_path(ctx, kind);
    if (item == 0 || path.empty()) return path;
    return replace_extension(path, "") + "/" + std::to_string(item) + ".qvb";
}

}  // namespace
}  // namespace varelto

extern "C" {

sqlite3 *vexa_open_product_db(vexa_t *ctx, int kind, int item, int write)
{
    const std::string path = varelto::product_file_path(ctx, kind, item);
    if (path.empty()) return nullptr;
    if (write && item > 0 && !varelto::create_parent_folder(path)) return nullptr;
    varelto::SqliteDb db;
    // Failures are the caller's to report; the key never appears in a line.
    if (varelto::open_data_checked(db, ctx, path, write != 0, nullptr) != varelto::StoreOpen::opened) return nullptr;
    return db.release();
}

}  // extern "C"
