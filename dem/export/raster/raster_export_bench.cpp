// The raster exports of a 2 x 2-tile product (8192 x 8192 cells) next to
// gdal_translate writing the same raster with the same options from an
// uncompressed copy: the DSM as tiled LZW Float32 GeoTIFF, the orthophoto
// as tiled LZW RGBA GeoTIFF and as a quality-90 JPEG. Heights and colours
// are block-small's dsm.tif and ortho.tif repeated over the grid. MB/s count
// the raster's own bytes for both sides.

#include <benchmark/benchmark.h>
#include <gdal.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

using varelto::test::load_average;
using varelto::test::timed_command;

// Times the raster exports against gdal_translate on one shared product. The first benchmark to
// call products() builds it: heights and colours go into a project through the store's export
// calls, and the same pixels go into plain GeoTIFFs that gdal_translate reads. Each benchmark
// checks ok, loops over one export or one command, then lets report() turn the iterations into
// bytes processed. The exports run in this process under wall-clock time, while the peers hand in
// the time timed_command returns.
const int kLoadContext = (benchmark::AddCustomContext("load average", load_average()), 0);

// 2 x 4096 = 8192 cells a side, so the Float32 raster holds 8192 x 8192 x 4 = 268435456 bytes.
constexpr int kTiles = 2, kSide = kTiles * DEM_TILE_SIZE;
constexpr double kX0 = 319904.0, kY0 = 5163000.0, kCell = 0.2;

// The stored products and their uncompressed copies, made once.
struct Products {
    test::Project p{1, 0};
    dsm_t dsm{};
    dom_t dom{};
    std::string dsm_plain, rgba_plain, rgb_plain;
    // Set at the very end of the constructor, so each early return leaves it false and the
    // benchmarks skip instead of timing a partial product.
    bool ok = false;

    Products()
    {
        truth::Raster h, c[3];
        std::string error;
        const auto data = test::shared_data_dir() / "block-small";
        if (!truth::read_raster(data / "dsm.tif", h, error)) return;
        for (int b = 0; b < 3; ++b)
            if (!truth::read_raster(data / "ortho.tif", c[b], error, b + 1)) return;
        vexa_t *ctx = p.ctx.get();
        std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs");
        // Grid cell (i, j) from the south-west: the truth mirrored to fill it.
        auto mirror = [](int v, int n) {
            // The index reflects at both ends with period 2n. For n = 4, v = 0..7 gives 0 1 2 3 3
            // 2 1 0, so repeats meet at equal values without a jump. n must not be zero.
            const int k = v % (2 * n);
            return k < n ? k : 2 * n - 1 - k;
        };
        auto height = [&](int i, int j) {
            // The cast to size_t comes first so the row offset is computed in 64 bits. The stored
            // tiles and the plain copy both read through this lambda, which keeps their contents
            // equal.
            return h.values[size_t(mirror(j, h.height)) * h.width + mirror(i, h.width)];
        };
        auto colour = [&](int i, int j, int b) {
            // Here j counts rows from the north, unlike height(): the RGBA and RGB copies pass
            // their raster row directly, and the stored tiles flip theirs before calling.
            return uint8_t(c[b].values[size_t(mirror(j, c[b].height)) * c[b].width + mirror(i, c[b].width)]);
        };
        // DSM.
        dsm.type = 9;
        dsm.x0 = kX0, dsm.y0 = kY0, dsm.cell = kCell;
        // Together with the zeros from dsm{} this makes the plane level with its centre at 0, so
        // the export adds no offset and the grid corner stays at kX0, kY0.
        dsm.proj3 = dsm.proj5 = 1;
        dsm.nx = dsm.ny = kTiles;
        dsm.minh = FLT_MAX, dsm.maxh = -FLT_MAX;
        dsm.tiles = static_cast<dsm_tile_t *>(safe_calloc(kTiles * kTiles, sizeof(dsm_tile_t)));
        for (int t = 0; t < kTiles * kTiles; ++t) {
            dsm_tile_t &tile = dsm.tiles[t];
            // Tiles run west to east, then south to north. t = 3 is column 1, row 1, and its
            // corner lies 4096 x 0.2 = 819.2 m east and north of the grid's.
            tile.x0 = kX0 + (t % kTiles) * DEM_TILE_SIZE * kCell;
            tile.y0 = kY0 + (t / kTiles) * DEM_TILE_SIZE * kCell;
            tile.cell = kCell;
            tile.nx = tile.ny = DEM_TILE_SIZE;
            tile.data = static_cast<float *>(safe_malloc(sizeof(float) * DEM_TILE_SIZE * DEM_TILE_SIZE));
            for (int j = 0; j < DEM_TILE_SIZE; ++j)
                for (int i = 0; i < DEM_TILE_SIZE; ++i)
                    tile.data[size_t(j) * DEM_TILE_SIZE + i] =
                        height((t % kTiles) * DEM_TILE_SIZE + i, (t / kTiles) * DEM_TILE_SIZE + j);
        }
        // The layout is stored before the tile data, and the tile calls sit between the begin and
        // end calls.
        if (vexa_export_dsm_info(ctx, &dsm) != 1) return;
        vexa_begin_export_dsm(ctx);
        // The same buffer and capacity go into each tile's call, and the caller frees the buffer
        // once after the last one.
        void *buf = nullptr;
        int cap = 0;
        for (int t = 0; t < kTiles * kTiles; ++t)
            if (vexa_export_dsm(ctx, &dsm, t, &cap, &buf) != 1) return;
        safe_free(buf);
        vexa_end_import_dsm(ctx);
        // Orthophoto at the same cell.
        dom.x0 = kX0, dom.y0 = kY0, dom.cell = kCell;
        dom.proj3 = dom.proj5 = 1;
        dom.nx = dom.ny = kTiles;
        dom.channels = 3;
        dom.type = 1;
        dom.tiles = static_cast<dom_tile_t *>(safe_calloc(kTiles * kTiles, sizeof(dom_tile_t)));
        // The pixels live outside the tile records and are passed by pointer, so they must stay
        // alive until the last vexa_export_dom_data call. Each tile takes 4096 x 4096 x 3 =
        // 50331648 bytes.
        std::vector<std::vector<uint8_t>> px(kTiles * kTiles);
        for (int t = 0; t < kTiles * kTiles; ++t) {
            dom_tile_t &tile = dom.tiles[t];
            tile.col = t % kTiles, tile.row = t / kTiles;
            tile.x0 = kX0 + tile.col * DEM_TILE_SIZE * kCell, tile.y0 = kY0 + tile.row * DEM_TILE_SIZE * kCell;
            tile.nx = tile.ny = DEM_TILE_SIZE;
            tile.cell = kCell;
            tile.channels = 3;
            tile.type = 1;
            px[t].resize(size_t(DEM_TILE_SIZE) * DEM_TILE_SIZE * 3);
            // Tile rows count from the south and colour() from the north, hence the flip: row 0 of
            // tile row 0 takes colour row 8191, which is also the last row of the plain copies.
            for (int j = 0; j < DEM_TILE_SIZE; ++j)
                for (int i = 0; i < DEM_TILE_SIZE; ++i)
                    for (int b = 0; b < 3; ++b)
                        px[t][(size_t(j) * DEM_TILE_SIZE + i) * 3 + b] =
                            colour(tile.col * DEM_TILE_SIZE + i, kSide - 1 - (tile.row * DEM_TILE_SIZE + j), b);
        }
        if (vexa_export_dom(ctx, &dom) != 1) return;
        vexa_begin_export_dom(ctx);
        int32_t dcap = 0;
        void *dbuf = nullptr;
        for (int t = 0; t < kTiles * kTiles; ++t)
            if (vexa_export_dom_data(ctx, &dom, t, px[t].data(), &dcap, &dbuf) != 1) return;
        safe_free(dbuf);
        vexa_end_export_dom(ctx);
        // The uncompressed copies for the peer: north-up, same georeference.
        GDALAllRegister();
        // GDAL wants the north-west corner and a negative row step: the top edge is 5163000 + 8192
        // x 0.2 = 5164638.4.
        const double gt[6] = {kX0, kCell, 0, kY0 + kSide * kCell, 0, -kCell};
        dsm_plain = p.dir.file("dsm_plain.tif");
        rgba_plain = p.dir.file("rgba_plain.tif");
        rgb_plain = p.dir.file("rgb_plain.tif");
        GDALDriverH gtiff = GDALGetDriverByName("GTiff");
        GDALDatasetH d = GDALCreate(gtiff, dsm_plain.c_str(), kSide, kSide, 1, GDT_Float32, nullptr);
        GDALSetGeoTransform(d, const_cast<double *>(gt));
        std::vector<float> row(kSide);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) row[x] = height(x, kSide - 1 - y);
            GDALRasterIO(GDALGetRasterBand(d, 1), GF_Write, 0, y, kSide, 1, row.data(), kSide, 1, GDT_Float32, 0, 0);
        }
        // Closing flushes the file. gdal_translate opens it from another process and would
        // otherwise find it incomplete.
        GDALClose(d);
        // Four bands match the RGBA GeoTIFF the export writes, three the JPEG, which has no alpha.
        for (int bands : {4, 3}) {
            // The option list ends at its first null, so with three bands the ALPHA entry drops
            // out by becoming that end.
            const char *photometric[] = {"PHOTOMETRIC=RGB", bands == 4 ? "ALPHA=YES" : nullptr, nullptr};
            d = GDALCreate(gtiff, (bands == 4 ? rgba_plain : rgb_plain).c_str(), kSide, kSide, bands, GDT_Byte,
                           const_cast<char **>(photometric));
            GDALSetGeoTransform(d, const_cast<double *>(gt));
            std::vector<uint8_t> line(kSide);
            for (int b = 0; b < bands; ++b)
                for (int y = 0; y < kSide; ++y) {
                    for (int x = 0; x < kSide; ++x) line[x] = b == 3 ? 255 : colour(x, y, b);
                    GDALRasterIO(GDALGetRasterBand(d, b + 1), GF_Write, 0, y, kSide, 1, line.data(), kSide, 1, GDT_Byte,
                                 0, 0);
                }
            GDALClose(d);
        }
        ok = true;
    }
    // Runs after an early return in the constructor too. The project p is destroyed after this
    // body and so outlives both calls.
    ~Products()
    {
        vexa_free_dsm(&dsm);
        vexa_free_dom(&dom);
    }
};

// The static is built on the first call, which each benchmark makes before its loop, so the setup
// is not timed.
Products &products()
{
    static Products p;
    return p;
}

void report(benchmark::State &state, double bytes_per_pixel)
{
    // Call this after the loop, when iterations() is final. At 4 bytes per pixel one iteration
    // counts 268435456 bytes, at 3 bytes 201326592.
    state.SetBytesProcessed(int64_t(state.iterations() * double(kSide) * kSide * bytes_per_pixel));
    test::put_load(state);
}

void BM_DsmTiff(benchmark::State &state)
{
    Products &p = products();
    if (!p.ok) return state.SkipWithError("block-small not found or the products not stored");
    const std::string out = p.p.dir.file("dsm_ours.tif");
    for (auto _ : state)
        if (vexa_export_dsm_tiff(p.p.ctx.get(), &p.dsm, out.c_str()) != 1) return state.SkipWithError("export failed");
    report(state, 4);
}

void BM_DsmTiffGdalTranslate(benchmark::State &state)
{
    Products &p = products();
    if (!p.ok) return state.SkipWithError("block-small not found or the products not stored");
    // The no-data value, tile size and compression are those of the exported DSM, so both sides
    // write the same kind of file.
    const std::string cmd = "gdal_translate -q -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 -co COMPRESS=LZW "
                            "-a_nodata -32768 " + p.dsm_plain + " " + p.p.dir.file("dsm_peer.tif");
    for (auto _ : state) {
        const double s = timed_command(cmd);
        if (s < 0) return state.SkipWithError("gdal_translate failed");
        // UseManualTime takes each iteration's time from this call alone.
        state.SetIterationTime(s);
    }
    report(state, 4);
}

void BM_DomTiff(benchmark::State &state)
{
    Products &p = products();
    if (!p.ok) return state.SkipWithError("block-small not found or the products not stored");
    const std::string out = p.p.dir.file("dom_ours.tif");
    for (auto _ : state)
        if (vexa_export_dom_tiff(p.p.ctx.get(), &p.dom, out.c_str(), 0) != 1) return state.SkipWithError("export failed");
    // Four bytes per pixel, although three channels are stored, because the exported file also
    // carries alpha.
    report(state, 4);
}

void BM_DomTiffGdalTranslate(benchmark::State &state)
{
    Products &p = products();
    if (!p.ok) return state.SkipWithError("block-small not found or the products not stored");
    const std::string cmd = "gdal_translate -q -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 -co COMPRESS=LZW " +
                            p.rgba_plain + " " + p.p.dir.file("dom_peer.tif");
    for (auto _ : state) {
        const double s = timed_command(cmd);
        if (s < 0) return state.SkipWithError("gdal_translate failed");
        state.SetIterationTime(s);
    }
    report(state, 4);
}

void BM_DomJpeg(benchmark::State &state)
{
    Products &p = products();
    if (!p.ok) return state.SkipWithError("block-small not found or the products not stored");
    const std::string out = p.p.dir.file("dom_ours.jpg");
    // A side of 8192 is below kJpegSideLimit, so no pixels are skipped and both sides encode the
    // full raster.
    for (auto _ : state)
        if (vexa_export_dom_jpg(p.p.ctx.get(), &p.dom, out.c_str(), 0) != 1) return state.SkipWithError("export failed");
    report(state, 3);
}

void BM_DomJpegGdalTranslate(benchmark::State &state)
{
    Products &p = products();
    if (!p.ok) return state.SkipWithError("block-small not found or the products not stored");
    const std::string cmd = "gdal_translate -q -of JPEG -co QUALITY=90 " + p.rgb_plain + " " + p.p.dir.file("dom_peer.jpg");
    for (auto _ : state) {
        const double s = timed_command(cmd);
        if (s < 0) return state.SkipWithError("gdal_translate failed");
        state.SetIterationTime(s);
    }
    report(state, 3);
}

BENCHMARK(BM_DsmTiff)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The peer's work happens in a child process, whose CPU time this process's own timer does not
// include.
BENCHMARK(BM_DsmTiffGdalTranslate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_DomTiff)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DomTiffGdalTranslate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_DomJpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DomJpegGdalTranslate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
}  // namespace varelto::dem
