// The tile grid of the dense products: laid over the oriented block, kept in
// the project database (tables tile_info and tile) and held in the context.

#include "tile_grid.h"

#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "vexa/densestore.h"
#include "densestore/tin/tin_mesh.h"

namespace varelto::densestore {

// Works out the tile grid from the photos and tie points, writes it to the project database and
// loads it back. Generation goes from sample_block through plan_tile_grid to an array of tiles,
// which write_tables stores before the context is changed; import reads both tables into locals
// first and then installs them. The grid's numbers travel between these steps as a GridShape. The
// context owns its tile array, and install_tiles is the place where array and count change
// together, releasing the old tiles with their products.
GridShape shape_of(const vexa_t *ctx)
{
    GridShape s;
    s.res = ctx->res;
    s.unit = ctx->unit;
    s.minx = ctx->minx;
    s.miny = ctx->miny;
    s.minz = ctx->minz;
    s.nx = ctx->nx;
    s.ny = ctx->ny;
    s.nz = ctx->nz;
    s.ntile = ctx->ntile;
    return s;
}

// A cell as the tables hold it: numbers as stored, text parsed, NULL as 0.
double cell_double(const SqliteStmt &q, int col)
{
    // The grid tables declare most columns without a type, so SQLite keeps a cell in the form it
    // was inserted in and the reader has to look at each cell. Text that does not begin with a
    // number leaves 0.
    switch (q.column_type(col)) {
    case SQLITE_NULL: return 0;
    case SQLITE_TEXT: {
        double v = 0;
        safe_sscanf(std::string(q.column_text(col)).c_str(), "%lf", &v);
        return v;
    }
    default: return q.column_double(col);
    }
}

// Integer counterpart of cell_double. Parsing text stops at the first character that is not part
// of an integer, so "1024.0" gives 1024.
int32_t cell_int(const SqliteStmt &q, int col)
{
    switch (q.column_type(col)) {
    case SQLITE_NULL: return 0;
    case SQLITE_TEXT: {
        int v = 0;
        safe_sscanf(std::string(q.column_text(col)).c_str(), "%d", &v);
        return v;
    }
    default: return q.column_int(col);
    }
}

namespace {

// Leaves ntile out on purpose of order: it has to match the tile array and is set with it in
// install_tiles.
void set_shape(vexa_t *ctx, const GridShape &s)
{
    ctx->res = s.res;
    ctx->unit = s.unit;
    ctx->minx = s.minx;
    ctx->miny = s.miny;
    ctx->minz = s.minz;
    ctx->nx = s.nx;
    ctx->ny = s.ny;
    ctx->nz = s.nz;
}

// Puts a new tile array in place of the context's, releasing the old one.
void install_tiles(vexa_t *ctx, tile_t *tiles, int32_t n)
{
    release_tiles(ctx->tile, ctx->ntile);
    ctx->tile = tiles;
    ctx->ntile = n;
}

// The column order is a contract: rows are inserted by position here and read back by index in
// vexa_import_tile, so a change has to be made in each of these places.
constexpr const char *kCreateInfo = "create table if not exists tile_info(res,unit,ntile,nx,ny,nz,minx,miny,minz);";
constexpr const char *kCreateTile =
    "create table if not exists tile(id integer primary key,nx,ny,nz,minx,miny,minz,maxx,maxy,maxz);";

// Replaces both tables in one transaction; false (tables as before) on any
// failure.
bool write_tables(const char *path, const GridShape &s, const tile_t *tiles, int32_t n)
{
    SqliteDb db;
    if (!open_project_db(db, path, true)) return false;
    // Immediate mode asks for the write lock at once, so a database locked by another writer is
    // noticed before the tables are dropped.
    SqliteTransaction tx(db.get(), SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return false;
    char info[512];
    // The reals are written with six decimals, so a res of 0.01234567 is stored as 0.012346. The
    // tile rows below are bound as doubles and keep their full precision.
    std::snprintf(info, sizeof info, "insert into tile_info values(%.6f,%d,%d,%d,%d,%d,%.6f,%.6f,%.6f);", s.res,
                  s.unit, n, s.nx, s.ny, s.nz, s.minx, s.miny, s.minz);
    // Dropping and creating belong to the transaction too. A return before the commit leaves it
    // open, and SQLite undoes it at the latest when the connection closes.
    if (!db.exec("drop table if exists tile;drop table if exists tile_info;") || !db.exec(kCreateInfo) ||
        !db.exec(info) || !db.exec(kCreateTile))
        return false;
    SqliteStmt ins(db.get(), "insert into tile values(?,?,?,?,?,?,?,?,?,?);");
    if (!ins.ok()) return false;
    for (int32_t i = 0; i < n; ++i) {
        const tile_t &t = tiles[i];
        ins.reset();
        // Parameters count from 1 and follow the column order of kCreateTile. The id is the
        // primary key, so two tiles with the same id make the insert fail and the whole write with
        // it.
        if (!ins.bind_int(1, t.id) || !ins.bind_int(2, t.ix) || !ins.bind_int(3, t.iy) || !ins.bind_int(4, t.iz) ||
            !ins.bind_double(5, t.minx) || !ins.bind_double(6, t.miny) || !ins.bind_double(7, t.minz) ||
            !ins.bind_double(8, t.maxx) || !ins.bind_double(9, t.maxy) || !ins.bind_double(10, t.maxz) ||
            !ins.run()) {
            std::fprintf(stderr, "vexa_export_tile: row %d not written: %s\n", i, db.error().c_str());
            std::fflush(stderr);
            return false;
        }
    }
    return tx.commit();
}

// The box of the used tie points and the mean ground sample of the photos
// that see them (each photo weighs the same).
struct BlockSample {
    double lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    double hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    double scale_sum = 0;
    int valid = 0;
};

// A point at distance 500 from a camera with fx 5000 contributes 500 / 5000 = 0.1. These values
// are averaged within the photo first, so a photo with 1000 points counts as much as one with 10.
BlockSample sample_block(vexa_t *ctx)
{
    BlockSample b;
    for (int32_t i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (p.scale == 0 || p.nvis <= 0 || !p.vis) continue;
        const cam_t *cam = vexa_get_cam(ctx, p.icam);
        if (!cam || !std::isfinite(cam->calib.fx) || cam->calib.fx <= 0) continue;
        const double fx = cam->calib.fx;
        const double c[3] = {p.ori.xs, p.ori.ys, p.ori.zs};
        if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) continue;
        double sum = 0;
        int used = 0;
        for (int k = 0; k < p.nvis; ++k) {
            const wpt_t *w = vexa_get_wpt(ctx, p.vis[k]);
            if (!w || !w->coord || w->nxpt < 3) continue;
            const double x[3] = {w->x, w->y, w->z};
            // An infinite coordinate would stretch the box without limit, and a NaN would spoil
            // the photo's sum.
            if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) continue;
            const double d = std::sqrt((x[0] - c[0]) * (x[0] - c[0]) + (x[1] - c[1]) * (x[1] - c[1]) +
                                       (x[2] - c[2]) * (x[2] - c[2]));
            // Tested before the box is widened, so the box and the scale rest on the same points.
            if (!std::isfinite(d) || d <= 0) continue;
            for (int a = 0; a < 3; ++a) {
                b.lo[a] = std::min(b.lo[a], x[a]);
                b.hi[a] = std::max(b.hi[a], x[a]);
            }
            sum += d / fx;
            ++used;
        }
        // A photo without a usable point adds nothing and is not counted, which also avoids
        // dividing by zero.
        if (used > 0) {
            b.scale_sum += sum / used;
            ++b.valid;
        }
    }
    return b;
}

}  // namespace

// Returns true when the count lies between 1 and kMaxTiles. A grid that is too large still fills
// shape and count, so the caller can report it; an invalid axis returns before count is set, which
// is why the caller starts it at 0.
bool plan_tile_grid(const double lo[3], const double hi[3], double res, int32_t unit, GridShape &shape,
                    int64_t &count)
{
    shape.res = res;
    shape.unit = unit;
    const double edge = unit * res;
    double *origin[3] = {&shape.minx, &shape.miny, &shape.minz};
    int32_t *n[3] = {&shape.nx, &shape.ny, &shape.nz};
    double total = 1;
    for (int a = 0; a < 3; ++a) {
        // Adds a tenth of the extent at each end. For 0 to 100 with an edge of 51.2 the length is
        // 120, giving ceil(2.34) = 3 tiles from -10 to 143.6: the part left over by rounding up
        // lies at the high end.
        const double length = (hi[a] - lo[a]) * 1.2;
        // Written as a negated comparison so that NaN is caught as well as an inverted box.
        if (!(length >= 0) || !std::isfinite(length)) {
            std::fprintf(stderr, "vexa_gen_tile: invalid bbox axis=%d lbd=%.12g rtu=%.12g length=%.12g\n", a, lo[a],
                         hi[a], length);
            std::fflush(stderr);
            return false;
        }
        double tiles = std::ceil(length / edge);
        // An axis without extent, such as a perfectly flat block, still gets one tile.
        if (!(tiles >= 1)) tiles = 1;
        // Capped before the cast, because converting a double that does not fit an int32_t is
        // undefined.
        if (tiles > INT32_MAX) tiles = INT32_MAX;
        *n[a] = static_cast<int32_t>(tiles);
        *origin[a] = (lo[a] + hi[a] - length) / 2;
        // Multiplied as double, since three capped counts can exceed the range of int64_t.
        total *= tiles;
    }
    count = total > static_cast<double>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(total);
    shape.ntile = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    return count >= 1 && count <= kMaxTiles;
}

// Frees what each tile holds before the array itself. A null array is accepted whatever n says.
// Product pointers must be null or owned, so new tiles have to start zeroed.
void release_tiles(tile_t *tiles, int32_t n)
{
    for (int32_t i = 0; tiles && i < n; ++i) {
        tile_t &t = tiles[i];
        safe_free(t.dpt);
        release_tin(t);
        release_tex(t);  // with the material images
    }
    safe_free(tiles);
}

int log_tile_grid(const char *name, const GridShape &s)
{
    if (!name) return 0;
    // tile_size shows the number of tiles along each axis; the edge of one tile is tile_length,
    // unit times res.
    std::fprintf(stderr,
                 "%s: ntile=%d tile_size=(%d,%d,%d) tile_res=%.12g tile_unit=%d tile_length=%.12g "
                 "origin=(%.12g,%.12g,%.12g)\n",
                 name, s.ntile, s.nx, s.ny, s.nz, s.res, s.unit, s.unit * s.res, s.minx, s.miny, s.minz);
    std::fflush(stderr);
    return 1;
}

}  // namespace varelto::densestore

using namespace varelto;
using namespace varelto::densestore;

extern "C" {

// Returns the number of tiles, or 0 on failure, in which case the context keeps the grid it had.
int32_t vexa_gen_tile(vexa_t *ctx)
{
    if (!ctx) return 0;
    const BlockSample b = sample_block(ctx);
    if (b.valid == 0) return 0;
    const double avg_scale = b.scale_sum / b.valid;
    const int level = ctx->featcfg.level;
    // Each level doubles the ground sample: 0.05 at level 2 gives 0.2, so a tile of 1024 units is
    // 204.8 long. The level is used unclamped here, and -1 would halve the value.
    const double res = std::ldexp(1.0, level) * avg_scale;
    if (!std::isfinite(res) || res <= 0) {
        std::fprintf(stderr, "vexa_gen_tile: invalid tile_res=%.12g avg_scale=%.12g pmvs_level=%d valid_photos=%d\n",
                     res, avg_scale, level, b.valid);
        std::fflush(stderr);
        return 0;
    }
    GridShape shape;
    int64_t count = 0;
    const bool planned = plan_tile_grid(b.lo, b.hi, res, 1024, shape, count);
    // A count of 0 means that an axis was invalid; plan_tile_grid has then already printed the
    // reason and the shape is incomplete.
    if (count > 0) {
        std::fprintf(stderr,
                     "vexa_gen_tile: bbox_min=(%.12g,%.12g,%.12g) bbox_max=(%.12g,%.12g,%.12g) "
                     "bbox_size=(%.12g,%.12g,%.12g) avg_scale=%.12g valid_photos=%d pmvs_level=%d\n",
                     b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2], b.hi[0] - b.lo[0], b.hi[1] - b.lo[1],
                     b.hi[2] - b.lo[2], avg_scale, b.valid, level);
        densestore::log_tile_grid("vexa_gen_tile", shape);
    }
    if (!planned) {
        if (count > 0) {
            std::fprintf(stderr,
                         "vexa_gen_tile: refusing unreasonable tile count %lld; check bbox outliers or tile_res\n",
                         static_cast<long long>(count));
            std::fflush(stderr);
        }
        return 0;
    }

    const int32_t n = shape.ntile;
    // Zeroed memory gives the tiles null product pointers, which release_tiles depends on later.
    auto *tiles = static_cast<tile_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(tile_t)));
    if (!tiles) return 0;
    const double edge = shape.unit * shape.res;
    for (int32_t iz = 0; iz < shape.nz; ++iz)
        for (int32_t iy = 0; iy < shape.ny; ++iy)
            for (int32_t ix = 0; ix < shape.nx; ++ix) {
                // x runs fastest, then y, then z. With nx 4 and ny 3, the tile at (1,2,1) has
                // index 1 + 4 * (2 + 3 * 1) = 21 and id 22.
                const int32_t i = ix + shape.nx * (iy + shape.ny * iz);
                tile_t &t = tiles[i];
                t.id = i + 1;
                t.ix = ix;
                t.iy = iy;
                t.iz = iz;
                t.minx = shape.minx + ix * edge;
                t.miny = shape.miny + iy * edge;
                t.minz = shape.minz + iz * edge;
                // Computed from the index and not as minx plus edge, so it equals the next tile's
                // minx exactly and no gap arises from rounding.
                t.maxx = shape.minx + (ix + 1) * edge;
                t.maxy = shape.miny + (iy + 1) * edge;
                t.maxz = shape.minz + (iz + 1) * edge;
            }
    // The tables first: the context changes only once they hold the new grid.
    if (!write_tables(ctx->path, shape, tiles, n)) {
        std::fprintf(stderr, "vexa_gen_tile: the tile tables could not be written; the previous grid stays\n");
        std::fflush(stderr);
        // The new tiles hold no products yet, so freeing the array is enough.
        safe_free(tiles);
        return 0;
    }
    set_shape(ctx, shape);
    install_tiles(ctx, tiles, n);
    return n;
}

int32_t vexa_export_tile(vexa_t *ctx)
{
    // An empty grid is valid: it writes the info row and leaves the tile table without rows.
    if (!ctx || ctx->ntile < 0 || (ctx->ntile > 0 && !ctx->tile)) return 0;
    return write_tables(ctx->path, shape_of(ctx), ctx->tile, ctx->ntile) ? 1 : 0;
}

// Returns 1 even when the tile table has no rows, which installs an empty grid. The context is
// changed only after both tables have been read, so an unreadable table leaves it as it was.
int32_t vexa_import_tile(vexa_t *ctx)
{
    if (!ctx) return 0;
    SqliteDb db;
    if (!open_project_db(db, ctx->path, false)) return 0;
    // Starts from the context's values: if tile_info has no row, they stay, except that unit
    // becomes 0.
    GridShape shape = shape_of(ctx);
    {
        SqliteStmt q(db.get(), "select * from tile_info;");
        if (q.next()) {
            shape.res = cell_double(q, 0);
            shape.unit = cell_int(q, 1);
            // Overwritten further down by the number of tile rows read, so a stale count in
            // tile_info cannot disagree with the array.
            shape.ntile = cell_int(q, 2);
            shape.nx = cell_int(q, 3);
            shape.ny = cell_int(q, 4);
            shape.nz = cell_int(q, 5);
            shape.minx = cell_double(q, 6);
            shape.miny = cell_double(q, 7);
            shape.minz = cell_double(q, 8);
        } else if (q.failed()) {
            std::fprintf(stderr, "vexa_import_tile: table tile_info unreadable: %s\n", db.error().c_str());
            return 0;
        } else {
            shape.unit = 0;
        }
    }
    std::vector<tile_t> rows;
    {
        SqliteStmt q(db.get(), "select * from tile;");
        while (q.next()) {
            // Zeroed so that the product pointers are null when the tile is later released.
            tile_t t{};
            t.id = cell_int(q, 0);
            t.ix = cell_int(q, 1);
            t.iy = cell_int(q, 2);
            t.iz = cell_int(q, 3);
            t.minx = cell_double(q, 4);
            t.miny = cell_double(q, 5);
            t.minz = cell_double(q, 6);
            t.maxx = cell_double(q, 7);
            t.maxy = cell_double(q, 8);
            t.maxz = cell_double(q, 9);
            rows.push_back(t);
            if (rows.size() > static_cast<size_t>(INT32_MAX)) return 0;
        }
        // next() returns false at the end and on an error alike; without this test a partly read
        // table would be installed as a complete grid.
        if (q.failed()) {
            std::fprintf(stderr, "vexa_import_tile: table tile unreadable: %s\n", db.error().c_str());
            return 0;
        }
    }
    db.close();
    const auto n = static_cast<int32_t>(rows.size());
    tile_t *tiles = nullptr;
    if (n > 0) {
        tiles = static_cast<tile_t *>(safe_malloc(static_cast<uint64_t>(n) * sizeof(tile_t)));
        if (!tiles) return 0;
        // The rows are copied out of the vector because release_tiles gives the array back with
        // safe_free, so it has to come from the matching allocator.
        std::memcpy(tiles, rows.data(), rows.size() * sizeof(tile_t));
    }
    shape.ntile = n;
    set_shape(ctx, shape);
    install_tiles(ctx, tiles, n);
    densestore::log_tile_grid("vexa_import_tile", shape);
    // Just a warning: the large grid is already installed and the call still reports success.
    if (n > kMaxTiles) {
        std::fprintf(stderr, "vexa_import_tile: imported unreasonable tile count %d; regenerate tile table\n", n);
        std::fflush(stderr);
    }
    return 1;
}

// Drops the tiles and sets the count to 0; the other shape values in the context and the tables in
// the database stay.
void vexa_clear_tile(vexa_t *ctx)
{
    if (!ctx) return;
    install_tiles(ctx, nullptr, 0);
}

}  // extern "C"
