// Storing and reading block-small's surface model: our 4096 x 4096 LZ4 tile
// next to GDAL writing and reading the same raster as a GeoTIFF of 256 x 256
// tiles (LZW and DEFLATE), and next to a plain SQLite insert and select of
// the tile's uncompressed bytes on the same keyed connection. MB/s count the
// raster's own bytes (1100 x 1000 floats) for every peer; "stored" is the
// bytes on disk.

#include <benchmark/benchmark.h>
#include <cpl_string.h>
#include <gdal.h>
#include <sqlite3.h>

#include <cfloat>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;

using varelto::test::load_average;

// Only the side effect matters: static initialisation, before main, adds the load average to the
// report's context, and the comma expression leaves the constant itself at 0.
const int kLoadContext = (benchmark::AddCustomContext("load average", load_average()), 0);

// Holds the raster as read and the same heights laid into one full tile, so that all benchmarks
// start from identical data. When the read fails, ok stays false and the tile stays empty, so ok
// has to be checked before either is used.
struct Surface {
    truth::Raster raster;
    std::vector<float> tile;  // 4096 x 4096, row 0 the raster's last row
    bool ok = false;
    Surface()
    {
        std::string error;
        ok = truth::read_raster(test::shared_data_dir() / "block-small" / "dsm.tif", raster, error);
        if (!ok) return;
        tile.assign(size_t{4096} * 4096, -32768.0f);
        // Flips the rows: with a height of 1000, tile row 0 takes raster row 999 and tile row 999
        // takes raster row 0. Cells past the raster's width or height keep the -32768 fill. The
        // raster may not exceed 4096 cells either way, or the index would leave its row or the
        // tile.
        for (int j = 0; j < raster.height; ++j)
            for (int i = 0; i < raster.width; ++i)
                tile[size_t(j) * 4096 + i] = raster.values[size_t(raster.height - 1 - j) * raster.width + i];
    }
    // For 1100 x 1000 floats this is 4,400,000 bytes. The 67,108,864 bytes of the padded tile are
    // deliberately not the measure, since GDAL never sees the padding.
    double raster_bytes() const { return double(raster.width) * raster.height * 4; }
};

const Surface &surface()
{
    // Built on the first call and shared afterwards. Each benchmark makes that call in its ok
    // check, ahead of its timed loop, so reading the TIFF is not measured.
    static const Surface s;
    return s;
}

// Sums the regular files below a folder, or takes the size of a single file. For a path that does
// not exist, file_size reports its error value, which comes out here as -1.
int64_t bytes_on_disk(const std::string &path)
{
    std::error_code ec;
    int64_t total = 0;
    if (fs::is_directory(path, ec)) {
        for (const auto &e : fs::recursive_directory_iterator(path)) total += e.is_regular_file() ? e.file_size() : 0;
    } else {
        total = static_cast<int64_t>(fs::file_size(path, ec));
    }
    return total;
}

// Wraps the caller's heights in a 1 x 1 grid record. The tiles array is allocated here and goes
// with the record, while data is only borrowed and must hold 4096 x 4096 floats.
dsm_t one_tile_dsm(float *data)
{
    dsm_t rec{};
    rec.type = 9;
    rec.cell = surface().raster.geotransform[1];
    rec.proj3 = rec.proj5 = 1;
    rec.nx = rec.ny = 1;
    // The range starts inverted, so the first height taken in by a minimum and maximum replaces
    // both ends.
    rec.minh = FLT_MAX;
    rec.maxh = -FLT_MAX;
    rec.tiles = static_cast<dsm_tile_t *>(safe_calloc(1, sizeof(dsm_tile_t)));
    rec.tiles[0].cell = rec.cell;
    rec.tiles[0].nx = rec.tiles[0].ny = 4096;
    rec.tiles[0].data = data;
    return rec;
}

// One complete export: the info first, then the session, the tile and the closing call. The export
// function fills buf and cap, and the buffer is released here once the session is over.
void write_dsm(vexa_t *ctx, std::vector<float> &tile)
{
    dsm_t rec = one_tile_dsm(tile.data());
    void *buf = nullptr;
    int cap = 0;
    vexa_export_dsm_info(ctx, &rec);
    vexa_begin_export_dsm(ctx);
    if (vexa_export_dsm(ctx, &rec, 0, &cap, &buf) != 1) std::abort();
    vexa_end_import_dsm(ctx);
    safe_free(buf);
    // The vector owns these heights, so they are detached before the record and its tiles array
    // are freed.
    rec.tiles[0].data = nullptr;
    vexa_free_dsm(&rec);
}

void BM_DsmTileWrite(benchmark::State &state)
{
    if (!surface().ok) return state.SkipWithError("block-small's dsm.tif not found");
    test::Project p(1);
    // A private copy, because the record needs a pointer to mutable floats and the shared surface
    // is const.
    std::vector<float> tile = surface().tile;
    // Each pass repeats the whole export, so writing the info and opening and closing the session
    // are part of the measured time.
    for (auto _ : state) write_dsm(p.ctx.get(), tile);
    state.SetBytesProcessed(int64_t(state.iterations() * surface().raster_bytes()));
    state.counters["stored"] = double(bytes_on_disk(p.dat_path(9)));
}

void BM_DsmTileRead(benchmark::State &state)
{
    if (!surface().ok) return state.SkipWithError("block-small's dsm.tif not found");
    test::Project p(1);
    std::vector<float> tile = surface().tile;
    // Written once outside the loop, so that only reading is timed.
    write_dsm(p.ctx.get(), tile);
    for (auto _ : state) {
        // A fresh record for each pass starts with no tile loaded, which makes every pass fetch
        // and unpack the heights again.
        dsm_t rec{};
        vexa_import_dsm(p.ctx.get(), &rec);
        vexa_begin_import_dsm(p.ctx.get());
        dsm_import_index(p.ctx.get(), &rec, 0);
        vexa_end_import_dsm(p.ctx.get());
        // A failed load must not pass for a fast one. Cell 5 lies in row 0 and so comes from the
        // raster's last row.
        if (!rec.tiles[0].data || rec.tiles[0].data[5] != tile[5]) std::abort();
        vexa_free_dsm(&rec);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * surface().raster_bytes()));
}

void BM_SqliteRawTile(benchmark::State &state)
{
    if (!surface().ok) return state.SkipWithError("block-small's dsm.tif not found");
    test::Project p(1);
    // Argument 0 times the insert and 1 the select.
    const bool read = state.range(0) == 1;
    sqlite3 *db = vexa_open_product_db(p.ctx.get(), 9, 0, 1);
    sqlite3_exec(db, "create table raw(id integer primary key,data);", nullptr, nullptr, nullptr);
    const std::vector<float> &tile = surface().tile;
    // Replaces row 1 in a transaction of its own, so each timed write includes a commit and the
    // table never holds more than one tile.
    auto insert = [&] {
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "insert or replace into raw values(1,?);", -1, &st, nullptr);
        // SQLITE_STATIC spares a copy of the 67,108,864 bytes. That is sound because the surface
        // outlives the statement, which is finalized before the lambda returns.
        sqlite3_bind_blob(st, 1, tile.data(), int(tile.size() * 4), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    };
    // Gives the read variant its row, and makes every timed write a replacement instead of a first
    // insert.
    insert();
    std::vector<float> back(tile.size());
    for (auto _ : state) {
        if (!read) {
            insert();
            continue;
        }
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "select data from raw where id=1;", -1, &st, nullptr);
        if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_bytes(st, 0) != int(back.size() * 4)) std::abort();
        // The blob pointer belongs to the statement, so the bytes have to be copied out before it
        // is finalized.
        std::memcpy(back.data(), sqlite3_column_blob(st, 0), back.size() * 4);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    state.SetBytesProcessed(int64_t(state.iterations() * surface().raster_bytes()));
    state.counters["stored"] = double(bytes_on_disk(p.dat_path(9)));
}

void BM_GdalGeoTiff(benchmark::State &state)
{
    if (!surface().ok) return state.SkipWithError("block-small's dsm.tif not found");
    // Drivers must be registered before GTiff can be looked up by name; repeating the call for
    // each variant does no harm.
    GDALAllRegister();
    const bool deflate = state.range(0) == 1;
    const bool read = state.range(1) == 1;
    test::ScratchDir dir;
    const std::string path = dir.file(deflate ? "dsm_deflate.tif" : "dsm_lzw.tif");
    const truth::Raster &r = surface().raster;
    GDALDriverH gtiff = GDALGetDriverByName("GTiff");
    auto write = [&] {
        char **options = nullptr;
        options = CSLSetNameValue(options, "TILED", "YES");
        options = CSLSetNameValue(options, "BLOCKXSIZE", "256");
        options = CSLSetNameValue(options, "BLOCKYSIZE", "256");
        options = CSLSetNameValue(options, "COMPRESS", deflate ? "DEFLATE" : "LZW");
        GDALDatasetH ds = GDALCreate(gtiff, path.c_str(), r.width, r.height, 1, GDT_Float32, options);
        CSLDestroy(options);
        // GDAL's C interface takes non-const pointers here and in the write below, though both
        // calls only read from them.
        GDALSetGeoTransform(ds, const_cast<double *>(r.geotransform.data()));
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        GDALSetRasterNoDataValue(band, -32768.0);
        if (GDALRasterIO(band, GF_Write, 0, 0, r.width, r.height, const_cast<float *>(r.values.data()), r.width,
                         r.height, GDT_Float32, 0, 0) != CE_None)
            std::abort();
        // Closing flushes the blocks still cached, so it belongs in the timed write and has to
        // come before the file size is taken.
        GDALClose(ds);
    };
    write();
    std::vector<float> back(r.values.size());
    for (auto _ : state) {
        if (!read) {
            write();
            continue;
        }
        // Opening the file anew for each pass makes GDAL decode the tiles again instead of serving
        // them from an open dataset's cached blocks.
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, r.width, r.height, back.data(), r.width, r.height,
                         GDT_Float32, 0, 0) != CE_None)
            std::abort();
        GDALClose(ds);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * surface().raster_bytes()));
    state.counters["stored"] = double(bytes_on_disk(path));
}

BENCHMARK(BM_DsmTileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsmTileRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRawTile)->ArgName("read")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The four pairs run LZW write, LZW read, DEFLATE write and DEFLATE read, in that order.
BENCHMARK(BM_GdalGeoTiff)->ArgNames({"deflate", "read"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varelto::dem
