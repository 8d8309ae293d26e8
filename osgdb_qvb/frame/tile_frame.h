// What every tile builder of the qvb reader shares: the connection to the
// layer's data (a pooled connection, or the tile's own file in the folder
// layout), the store's schema version and small statement helpers.
#pragma once

#include <osg/Vec3d>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "dem.h"

namespace qvb {

// The connection of one tile read, given back when the object goes.
class TileConnection {
public:
    // kind: the layer kind (also the pool slot); tile: 0-based.
    TileConnection(vexa_t *ctx, int kind, int tile);
    ~TileConnection();
    TileConnection(const TileConnection &) = delete;
    TileConnection &operator=(const TileConnection &) = delete;

    sqlite3 *db() const { return db_; }
    // The first cell of table `version`; 0 without a row.
    int version() const { return version_; }

private:
    sqlite3 *db_ = nullptr;
    vexa_db_pool_t *pool_ = nullptr;  // null for a file of its own
    int version_ = 0;
};

// The point the tiles of a layer are built relative to (qvb_scene::layer_origin;
// `product` the context itself for kinds 0 to 2).
osg::Vec3d tile_origin(const vexa_t *ctx, int kind, const void *product);

// The tile's own file in the folder layout: for kinds 0 to 2 "<n>.qvb" in
// the kind's folder, for kinds 3 to 5 "<n>.qvb" in the folder named after
// the kind's file (dsm.qvb -> dsm/<n>.qvb); n = tile + 1. Empty without a
// project path.
std::string tile_file_path(vexa_t *ctx, int kind, int tile);

// A prepared statement, finalised when it goes.
class Statement {
public:
    Statement(sqlite3 *db, const std::string &sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    bool ok() const { return stmt_ != nullptr; }
    bool bind(int index, int value);
    // True while a row is available.
    bool step();
    int columns() const;
    int int_at(int c) const;
    double double_at(int c) const;
    const void *blob_at(int c) const;
    int bytes_at(int c) const;
    std::string text_at(int c) const;

private:
    sqlite3_stmt *stmt_ = nullptr;
};

// malloc-owned buffer of the packed-object readers.
struct FreeDeleter {
    void operator()(void *p) const;
};

}  // namespace qvb
