// Internal pieces of the tile grid shared by the grid operations, their tests
// and the context's release.
#pragma once

#include <cstdint>

#include "vexa/records.h"

namespace varelto {
class SqliteStmt;
}

namespace varelto::densestore {

// The grid values of the context without its tiles.
struct GridShape {
    double res = 0;
    int32_t unit = 0;
    double minx = 0, miny = 0, minz = 0;
    int32_t nx = 0, ny = 0, nz = 0;
    int32_t ntile = 0;
};

GridShape shape_of(const vexa_t *ctx);

// A cell of the project tables (tile grid, clusters) as the tables hold it:
// numbers as stored, text parsed (older projects), NULL as 0.
double cell_double(const SqliteStmt &q, int col);
int32_t cell_int(const SqliteStmt &q, int col);

// The most tiles a generated grid may have.
constexpr int64_t kMaxTiles = 1000000;

// Lays tiles of `unit` cells of size `res` over the box lo..hi widened by a
// tenth of its size on each side. Fails (with the reason on stderr) for a
// negative or non-finite box length, and for a tile count below 1 or above
// kMaxTiles; `count` is the 64-bit count in every case the axes were valid.
bool plan_tile_grid(const double lo[3], const double hi[3], double res, int32_t unit, GridShape &shape,
                    int64_t &count);

// Releases every array of every tile (points, TIN, textured mesh) and then
// the tile array.
void release_tiles(tile_t *tiles, int32_t n);

// Writes "<name>: ntile=..." for the shape to stderr; 0 for a NULL name.
int log_tile_grid(const char *name, const GridShape &shape);

}  // namespace varelto::densestore
