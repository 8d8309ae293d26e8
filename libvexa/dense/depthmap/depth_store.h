// The dense matcher's side of the depth files: depth.qvb (working maps) and
// fdepth.qvb (final maps). Inside dense matching a map is known by its scene
// image index; the files key their rows by photo id. DepthStore is bound to
// the context and the scene and alone translates index -> photo id on every
// write, read, query and check.
#pragma once

#include <memory>
#include <vector>

#include "dense/depthmap/depth_map.h"
#include "dense/scene/scene.h"
#include "vexa/records.h"

struct sqlite3;

namespace varelto::mvs {

// Which depth file: the working maps or the final ones.
enum DepthKind : int { kWorkingDepth = 0, kFinalDepth = 1 };

// Maps larger than this are refused before anything is allocated: 12 bytes a
// pixel must stay below 2^31.
constexpr int64_t kMaxDepthMapPixels = 178956970;

// The context's shared connections to both files, opened and closed once per
// run. Every begin and end, every write and every read without a private
// connection takes one process-wide lock.
class DepthStore {
public:
    DepthStore() = default;
    DepthStore(vexa_t *ctx, const Scene *scene) : ctx_(ctx), scene_(scene) {}

    vexa_t *context() const { return ctx_; }
    const Scene *scene() const { return scene_; }

    // The photo id under which image `index` is stored; -1 when the scene
    // has no such image.
    int photo_id(int index) const;

    bool begin_export(int kind);
    bool begin_import(int kind);
    void end_export(int kind);
    void end_import(int kind);
    bool export_open(int kind) const { return export_[kind == kFinalDepth]; }
    bool import_open(int kind) const { return import_[kind == kFinalDepth]; }

    // Size and depth range of the stored map of image `index`.
    bool query(int index, int kind, int *width, int *height, float *min_depth, float *max_depth,
               sqlite3 *db = nullptr) const;

private:
    vexa_t *ctx_ = nullptr;
    const Scene *scene_ = nullptr;
    bool export_[2] = {false, false};
    bool import_[2] = {false, false};
};

// Ends the import of one file when it goes, if it was opened by this scope.
class DepthImportScope {
public:
    DepthImportScope(DepthStore &store, int kind);
    ~DepthImportScope();
    DepthImportScope(const DepthImportScope &) = delete;
    DepthImportScope &operator=(const DepthImportScope &) = delete;
    bool open() const { return open_; }

private:
    DepthStore &store_;
    int kind_;
    bool open_ = false;
    bool opened_here_ = false;
};

// Stores the map under its image's photo id. False without a context, for an
// empty map or when the store refuses the row.
bool write_depth_map(DepthStore &store, const DepthMap &map, int kind);

// Reads the map of image `index` into `out` (id = index). With a private
// connection no lock is taken. False (out untouched) when the row is
// missing, damaged or larger than kMaxDepthMapPixels.
bool read_depth_map(DepthStore &store, int index, DepthMap *out, int kind, sqlite3 *db = nullptr);

// Depth and valid planes of image `index`; null on failure.
GeometricDepthMapPtr load_geometric_depth_map(DepthStore &store, int index, int kind, sqlite3 *db = nullptr);

// Whether the file holds the image's map at its photo's size at the dense
// level.
bool depth_map_generated(DepthStore &store, int index, int kind);

// Private read-only connections to one depth file, one per worker: either
// all of them or none.
class DepthReadConnections {
public:
    DepthReadConnections() = default;
    ~DepthReadConnections() { close_all(); }
    DepthReadConnections(const DepthReadConnections &) = delete;
    DepthReadConnections &operator=(const DepthReadConnections &) = delete;

    bool open(vexa_t *ctx, int kind, int count);
    void close_all();
    // Connection i modulo the count (negative i wraps too); null when empty.
    sqlite3 *pick(int i) const;
    size_t size() const { return connections_.size(); }

private:
    std::vector<sqlite3 *> connections_;
};

}  // namespace varelto::mvs
