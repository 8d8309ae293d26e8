// Depth maps between the dense matcher and the depth files.
#include "dense/depthmap/depth_store.h"

#include <mutex>

#include "vexa/densestore.h"

namespace varelto::mvs {
namespace {

// Serialises the context's shared depth connections.
std::mutex &depth_store_mutex()
{
    // One mutex for the whole process, shared by all stores and built on first use. It is not
    // recursive, so code holding it must not call another function here that takes it.
    static std::mutex m;
    return m;
}

// Lock held only when reading through the context's shared connection.
std::unique_lock<std::mutex> shared_read_lock(sqlite3 *db)
{
    // With a private connection the returned lock owns nothing, so callers can hold or release it
    // the same way in both cases.
    return db ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(depth_store_mutex());
}

int32_t final_flag(int kind) { return kind == kFinalDepth ? 1 : 0; }

}  // namespace

int DepthStore::photo_id(int index) const
{
    // Callers treat the -1 as a refusal, so an index outside the scene never reaches the files.
    if (!scene_ || index < 0 || static_cast<size_t>(index) >= scene_->images.size()) return -1;
    return scene_->images[static_cast<size_t>(index)].photo_id;
}

namespace {

// Opens one connection unless its flag says it is open; the flag becomes
// the result.
bool open_once(vexa_t *ctx, bool &flag, int32_t (*open)(vexa_t *))
{
    if (!ctx) return false;
    std::lock_guard<std::mutex> lock(depth_store_mutex());
    // A failed open leaves the flag false, so the next call tries again. Testing under the lock
    // keeps two threads from opening the same connection twice.
    if (!flag) flag = open(ctx) != 0;
    return flag;
}

// Ends one connection when its flag says it is open.
void close_once(vexa_t *ctx, bool &flag, void (*close)(vexa_t *))
{
    std::lock_guard<std::mutex> lock(depth_store_mutex());
    // Opens are not counted: the first end closes the connection for every user of this store, and
    // further ends do nothing.
    if (!flag) return;
    close(ctx);
    flag = false;
}

}  // namespace

bool DepthStore::begin_export(int kind)
{
    // The comparison serves as the array index: 1 for the final file, 0 for any other kind.
    return open_once(ctx_, export_[kind == kFinalDepth],
                     kind == kFinalDepth ? vexa_begin_export_fdepth : vexa_begin_export_depth);
}

bool DepthStore::begin_import(int kind)
{
    return open_once(ctx_, import_[kind == kFinalDepth],
                     kind == kFinalDepth ? vexa_begin_import_fdepth : vexa_begin_import_depth);
}

void DepthStore::end_export(int kind)
{
    close_once(ctx_, export_[kind == kFinalDepth], kind == kFinalDepth ? vexa_end_export_fdepth : vexa_end_export_depth);
}

void DepthStore::end_import(int kind)
{
    close_once(ctx_, import_[kind == kFinalDepth], kind == kFinalDepth ? vexa_end_import_fdepth : vexa_end_import_depth);
}

bool DepthStore::query(int index, int kind, int *width, int *height, float *min_depth, float *max_depth,
                       sqlite3 *db) const
{
    const int id = photo_id(index);
    if (!ctx_ || id < 0 || !width || !height) return false;
    auto lock = shared_read_lock(db);
    return vexa_query_depth_blob_db(ctx_, id, final_flag(kind), width, height, min_depth, max_depth, db) != 0;
}

DepthImportScope::DepthImportScope(DepthStore &store, int kind) : store_(store), kind_(kind)
{
    // Must be read before begin_import, which sets the same flag. If the import was already open,
    // opened_here_ stays false and the destructor leaves the connection to whoever opened it.
    const bool was_open = store.import_open(kind);
    open_ = store.begin_import(kind);
    opened_here_ = open_ && !was_open;
}

DepthImportScope::~DepthImportScope()
{
    if (opened_here_) store_.end_import(kind_);
}

bool write_depth_map(DepthStore &store, const DepthMap &map, int kind)
{
    vexa_t *ctx = store.context();
    // The map's id is a scene image index and has to be translated before it can key a row.
    const int id = store.photo_id(map.id);
    if (!ctx || id < 0 || map.width <= 0 || map.height <= 0) return false;
    const size_t n = static_cast<size_t>(map.width) * static_cast<size_t>(map.height);
    // At the limit, 178956970 * 12 = 2147483640, just below 2^31. The size comparison keeps the
    // packing loop inside the pixel vector.
    if (static_cast<int64_t>(n) > kMaxDepthMapPixels || map.pixels.size() != n) return false;

    // Normals are stored as three planes, all x, then all y, then all z: with n = 4, pixel 1 uses
    // elements 1, 5 and 9.
    std::vector<float> depth(n), normal(3 * n), cost(n);
    std::vector<uint8_t> valid(n);
    for (size_t i = 0; i < n; ++i) {
        const DepthPixel &p = map.pixels[i];
        depth[i] = p.depth;
        normal[i] = static_cast<float>(p.normal[0]);
        normal[n + i] = static_cast<float>(p.normal[1]);
        normal[2 * n + i] = static_cast<float>(p.normal[2]);
        cost[i] = p.cost;
        valid[i] = p.valid ? 1 : 0;
    }
    // The blob holds raw pointers into the vectors above, which must stay alive and unresized
    // until the export returns.
    const vexa_depth_blob_t blob{map.width,     map.height,    static_cast<float>(map.min_depth),
                                 static_cast<float>(map.max_depth), depth.data(), normal.data(),
                                 cost.data(),   valid.data()};
    // Taken only after packing, so the conversion does not hold up other threads.
    std::lock_guard<std::mutex> lock(depth_store_mutex());
    return (kind == kFinalDepth ? vexa_export_fdepth_blob(ctx, id, &blob) : vexa_export_depth_blob(ctx, id, &blob)) !=
           0;
}

bool read_depth_map(DepthStore &store, int index, DepthMap *out, int kind, sqlite3 *db)
{
    vexa_t *ctx = store.context();
    const int id = store.photo_id(index);
    if (!ctx || !out || id < 0) return false;
    auto lock = shared_read_lock(db);
    int32_t w = 0, h = 0;
    float lo = 0, hi = 0;
    // The stored size comes first because the buffers for the read below are sized from it.
    if (!vexa_query_depth_blob_db(ctx, id, final_flag(kind), &w, &h, &lo, &hi, db)) return false;
    if (w <= 0 || h <= 0) return false;
    const int64_t n64 = static_cast<int64_t>(w) * static_cast<int64_t>(h);
    if (n64 > kMaxDepthMapPixels) return false;  // before any allocation
    const size_t n = static_cast<size_t>(n64);
    std::vector<float> depth(n), normal(3 * n), cost(n);
    std::vector<uint8_t> valid(n);
    if (!vexa_read_depth_blob_db(ctx, id, final_flag(kind), depth.data(), normal.data(), cost.data(), valid.data(), w,
                                 h, db))
        return false;
    // Assigning an empty lock releases the mutex before the unpacking, which touches only local
    // data and `out`.
    lock = {};

    DepthMap map;
    map.id = index;
    map.min_depth = lo;
    map.max_depth = hi;
    // The sparse count does not come from the file; the caller's value is carried over the
    // replacement of *out.
    map.sparse_count = out->sparse_count;
    map.resize(w, h);
    for (size_t i = 0; i < n; ++i) {
        DepthPixel &p = map.pixels[i];
        p.depth = depth[i];
        p.normal = {normal[i], normal[n + i], normal[2 * n + i]};
        p.cost = cost[i];
        p.valid = valid[i] != 0;
    }
    *out = std::move(map);
    return true;
}

GeometricDepthMapPtr load_geometric_depth_map(DepthStore &store, int index, int kind, sqlite3 *db)
{
    vexa_t *ctx = store.context();
    const int id = store.photo_id(index);
    if (!ctx || id < 0) return nullptr;
    auto lock = shared_read_lock(db);
    int32_t w = 0, h = 0;
    // The depth range is not needed here, so null is passed for both ends.
    if (!vexa_query_depth_blob_db(ctx, id, final_flag(kind), &w, &h, nullptr, nullptr, db)) return nullptr;
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * static_cast<int64_t>(h) > kMaxDepthMapPixels) return nullptr;
    auto map = std::make_shared<GeometricDepthMap>();
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    map->width = w;
    map->height = h;
    map->depths.resize(n);
    map->valid.resize(n);
    // On failure the partly filled map is freed with its last pointer and the caller sees only
    // null.
    if (!vexa_read_geometric_depth_blob_db(ctx, id, final_flag(kind), map->depths.data(), map->valid.data(), w, h, db))
        return nullptr;
    return map;
}

bool depth_map_generated(DepthStore &store, int index, int kind)
{
    vexa_t *ctx = store.context();
    const int id = store.photo_id(index);
    if (!ctx || id < 0) return false;
    std::lock_guard<std::mutex> lock(depth_store_mutex());
    return (kind == kFinalDepth ? vexa_fdepth_generated(ctx, id) : vexa_depth_generated(ctx, id)) != 0;
}

bool DepthReadConnections::open(vexa_t *ctx, int kind, int count)
{
    // Opening again replaces the old set, so pointers handed out earlier by pick must no longer be
    // in use.
    close_all();
    if (!ctx || count <= 0) return false;
    for (int i = 0; i < count; ++i) {
        sqlite3 *db = vexa_open_depth_read_connection(ctx, final_flag(kind));
        if (!db) {
            // If the third of four opens fails, the first two are closed here, so the set is never
            // partial.
            close_all();
            return false;
        }
        connections_.push_back(db);
    }
    return true;
}

void DepthReadConnections::close_all()
{
    for (sqlite3 *db : connections_) vexa_close_depth_read_connection(db);
    connections_.clear();
}

sqlite3 *DepthReadConnections::pick(int i) const
{
    if (connections_.empty()) return nullptr;
    const int n = static_cast<int>(connections_.size());
    // The remainder keeps the sign of i, so n is added before the second modulo: with n = 4, i =
    // -1 gives (4 - 1) % 4 = 3, and i = 5 gives (4 + 1) % 4 = 1.
    return connections_[static_cast<size_t>((n + i % n) % n)];
}

}  // namespace varelto::mvs
