// The elevation models and the orthophoto as files that GIS software opens
// directly: tiled GeoTIFFs (32-bit float heights; grey or RGB with alpha)
// and a baseline JPEG, each trimmed to the part of the grid that holds data,
// counted from the grid's south-west corner, with a world file beside it.
// Every file is written under a temporary name and moved into place once
// complete, so a failed or cancelled export leaves an existing file alone.
#include "export/raster/raster_export.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "elevation/product_file/product_file.h"
#include "export/export_progress.h"
#include "export/raster/geotiff_georef.h"
#include "export/raster/jpeg_stream.h"
#include "staged_file.h"

namespace varelto::dem {
namespace {

constexpr int kTile = DEM_TILE_SIZE;
constexpr int kOut = 256;                   // output tile side of the TIFFs
constexpr int kSub = kTile / kOut;          // output tiles per product tile side
constexpr float kNoData = DEM_NO_DATA;

std::atomic<int64_t> g_bigtiff_tiles{kRasterBigTiffTiles};
std::atomic<int> g_jpeg_limit{kJpegSideLimit};

// The product's import slot, released on every way out.
class ImportSlot {
public:
    ImportSlot(vexa_t *ctx, int kind) : ctx_(ctx), kind_(kind)
    {
        int opened = 0;
        if (kind == VEXA_DAT_DEM)
            opened = vexa_begin_import_dem(ctx);
        else if (kind == VEXA_DAT_DSM)
            opened = vexa_begin_import_dsm(ctx);
        else
            opened = vexa_begin_import_dom(ctx);
        ok_ = opened == 1 || per_tile_layout(ctx);
    }
    ~ImportSlot()
    {
        if (kind_ == VEXA_DAT_DEM)
            vexa_end_import_dem(ctx_);
        else if (kind_ == VEXA_DAT_DSM)
            vexa_end_import_dsm(ctx_);
        else
            vexa_end_import_dom(ctx_);
    }
    ImportSlot(const ImportSlot &) = delete;
    ImportSlot &operator=(const ImportSlot &) = delete;
    bool ok() const { return ok_; }

private:
    vexa_t *ctx_;
    int kind_;
    bool ok_ = false;
};


struct Tiff {
    TIFF *t = nullptr;
    ~Tiff()
    {
        if (t) TIFFClose(t);
    }
    bool close()
    {
        const bool ok = TIFFFlush(t) == 1;
        TIFFClose(t);
        t = nullptr;
        return ok;
    }
};

// A product tile as a full block of kTile x kTile pixels of `pixel` bytes,
// row 0 southernmost, whatever the tile's own size; the rest as `fill`.
// Reads each tile through `read` (into a buffer of the tile's own size).
class BlockReader {
public:
    explicit BlockReader(size_t pixel) : pixel_(pixel), block_(size_t(kTile) * kTile * pixel) {}

    template <class Read, class Fill>
    const uint8_t *read(int nx, int ny, Read read_tile, Fill fill)
    {
        fill(block_.data(), size_t(kTile) * kTile);
        if (nx < 1 || ny < 1) return block_.data();
        if (nx == kTile && ny == kTile) {
            read_tile(block_.data());
            return block_.data();
        }
        part_.resize(size_t(nx) * ny * pixel_);
        fill(part_.data(), size_t(nx) * ny);
        read_tile(part_.data());
        const size_t row = size_t(std::min(nx, kTile)) * pixel_;
        for (int j = 0; j < std::min(ny, kTile); ++j)
            std::memcpy(&block_[size_t(j) * kTile * pixel_], &part_[size_t(j) * nx * pixel_], row);
        return block_.data();
    }

private:
    size_t pixel_;
    std::vector<uint8_t> block_, part_;
};

void fill_nodata(uint8_t *p, size_t n)
{
    float *f = reinterpret_cast<float *>(p);
    std::fill(f, f + n, kNoData);
}

void fill_zero(uint8_t *p, size_t n, size_t pixel) { std::memset(p, 0, n * pixel); }

// The extent of a product's data counted from the grid's south-west corner:
// rows from the southern edge up to the northernmost row holding data, and
// columns from the western edge to the easternmost. Scans tile rows from
// the north (tile columns from the east) and stops after the first that
// holds data. `block(tile)` gives the tile's full block, `row_has(block, r)`
// and `col_has(block, c)` say whether a block row or column holds data.
template <class Block, class RowHas, class ColHas>
bool data_extent(int nx, int ny, Block block, RowHas row_has, ColHas col_has, ExportProgress &progress, int64_t &height,
                 int64_t &width)
{
    height = width = 0;
    for (int r = ny - 1; r >= 0 && height == 0; --r) {
        for (int c = 0; c < nx; ++c) {
            const uint8_t *b = block(r * nx + c);
            for (int j = kTile - 1; j >= 0; --j) {
                if (!row_has(b, j)) continue;
                height = std::max<int64_t>(height, int64_t(r) * kTile + j + 1);
                break;
            }
        }
    }
    if (!progress.step()) return false;
    if (height == 0) return true;
    for (int c = nx - 1; c >= 0 && width == 0; --c) {
        for (int r = 0; r < ny; ++r) {
            const uint8_t *b = block(r * nx + c);
            for (int i = kTile - 1; i >= 0; --i) {
                if (!col_has(b, i)) continue;
                width = std::max<int64_t>(width, int64_t(c) * kTile + i + 1);
                break;
            }
        }
    }
    return progress.step();
}

// Writes the world file of a raster whose top-left pixel has its outer
// corner at (x, top): lines 5 and 6 give that pixel's centre, as readers of
// the format expect. A path without extension gets none (true). False when
// it cannot be written (the raster stands, but the export reports failure).
bool write_world_file(const std::string &path, double pixel, double x, double top)
{
    if (path.empty()) return true;
    StagedFile out(path.c_str());
    FILE *f = out.open();
    if (!f) return false;
    std::fprintf(f, "%.12f\n%.12f\n%.12f\n%.12f\n%.12f\n%.12f\n", pixel, 0.0, 0.0, -pixel, x + pixel / 2,
                 top - pixel / 2);
    return out.commit();
}

const char *frame_crs(const vexa_t *ctx, const RasterFrame &frame)
{
    return frame.projected ? ctx->projcfg.args : nullptr;
}

int export_elevation(vexa_t *ctx, dsm_t *rec, const char *path, int kind, const char *message)
{
    if (!ctx || !rec || !path || !*path || rec->nx < 1 || rec->ny < 1 || !rec->tiles) return 0;
    const int nx = rec->nx, ny = rec->ny;
    ExportProgress progress(ctx, int64_t(nx) * ny + 2, message);
    const ImportSlot slot(ctx, kind);
    if (!slot.ok()) return 0;

    BlockReader reader(sizeof(float));
    auto block = [&](int t) {
        return reader.read(
            rec->tiles[t].nx, rec->tiles[t].ny,
            [&](uint8_t *dst) { dsm_import_index_data(ctx, rec, t, reinterpret_cast<float *>(dst)); }, fill_nodata);
    };
    // A NaN counts as data: only the no-data value itself is empty.
    auto row_has = [](const uint8_t *b, int j) {
        const float *row = reinterpret_cast<const float *>(b) + size_t(j) * kTile;
        return std::any_of(row, row + kTile, [](float v) { return !(v == kNoData); });
    };
    auto col_has = [](const uint8_t *b, int i) {
        const float *f = reinterpret_cast<const float *>(b);
        for (int j = 0; j < kTile; ++j)
            if (!(f[size_t(j) * kTile + i] == kNoData)) return true;
        return false;
    };
    int64_t height = 0, width = 0;
    if (!data_extent(nx, ny, block, row_has, col_has, progress, height, width) || height == 0 || width == 0)
        return 0;
    const int64_t W = (width + kOut - 1) / kOut * kOut, H = (height + kOut - 1) / kOut * kOut;
    if (W > UINT32_MAX || H > UINT32_MAX) return 0;

    const RasterFrame frame = raster_frame(&rec->proj1);
    const double x = rec->x0 + frame.dx, top = rec->y0 + frame.dy + double(H) * rec->cell;
    StagedFile staged(path);
    Tiff f;
    f.t = open_geotiff(staged.temp_path(), (W / kOut) * (H / kOut) >= g_bigtiff_tiles.load() ? "w8" : "w");
    if (!f.t) return 0;
    char nodata[32];
    std::snprintf(nodata, sizeof nodata, "%.0f", double(kNoData));
    if (!(TIFFSetField(f.t, TIFFTAG_BITSPERSAMPLE, 32) && TIFFSetField(f.t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
          TIFFSetField(f.t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
          TIFFSetField(f.t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
          TIFFSetField(f.t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
          TIFFSetField(f.t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) &&
          TIFFSetField(f.t, TIFFTAG_IMAGEWIDTH, uint32_t(W)) && TIFFSetField(f.t, TIFFTAG_IMAGELENGTH, uint32_t(H)) &&
          TIFFSetField(f.t, TIFFTAG_TILEWIDTH, kOut) && TIFFSetField(f.t, TIFFTAG_TILELENGTH, kOut) &&
          set_gdal_nodata(f.t, nodata)))
        return 0;
    write_georeference(f.t, x, top, rec->cell, 0, frame_crs(ctx, frame));

    std::vector<float> out(size_t(kOut) * kOut);
    for (int k = 0; k < ny; ++k) {
        const int r = ny - 1 - k;
        for (int c = 0; c < nx; ++c) {
            const float *b = reinterpret_cast<const float *>(block(r * nx + c));
            for (int w = 0; w < kSub; ++w) {
                const int64_t Y = H - int64_t(ny - k) * kTile + int64_t(w) * kOut;
                if (Y < 0) continue;
                for (int l = 0; l < kSub; ++l) {
                    const int64_t X = int64_t(c) * kTile + int64_t(l) * kOut;
                    if (X >= W) break;
                    for (int i = 0; i < kOut; ++i) {
                        const float *src = b + size_t(kTile - 1 - kOut * w - i) * kTile + size_t(kOut) * l;
                        float *dst = &out[size_t(i) * kOut];
                        for (int j = 0; j < kOut; ++j) dst[j] = src[j] == kNoData ? kNoData : float(src[j] + frame.dz);
                    }
                    if (TIFFWriteTile(f.t, out.data(), uint32_t(X), uint32_t(Y), 0, 0) < 0) return 0;
                }
            }
            if (!progress.step()) return 0;
        }
    }
    if (!f.close() || !staged.commit()) return 0;
    return write_world_file(world_file_path(path, ".TFW"), rec->cell, x, top) ? 1 : 0;
}

// Tests whether a pixel of `pixel` bytes is empty (all samples 0).
inline bool empty_pixel(const uint8_t *p, size_t pixel)
{
    for (size_t k = 0; k < pixel; ++k)
        if (p[k]) return false;
    return true;
}

struct DomReader {
    vexa_t *ctx;
    dom_t *dom;
    size_t pixel;
    BlockReader reader;
    DomReader(vexa_t *c, dom_t *d) : ctx(c), dom(d), pixel(size_t(d->channels) * d->type), reader(pixel) {}
    const uint8_t *block(int t)
    {
        const size_t px = pixel;
        return reader.read(
            dom->tiles[t].nx, dom->tiles[t].ny, [&](uint8_t *dst) { vexa_import_dom_tile(ctx, dom, t, dst, nullptr); },
            [px](uint8_t *p, size_t n) { fill_zero(p, n, px); });
    }
    bool row_has(const uint8_t *b, int j) const
    {
        const uint8_t *row = b + size_t(j) * kTile * pixel;
        return std::any_of(row, row + size_t(kTile) * pixel, [](uint8_t v) { return v != 0; });
    }
    bool col_has(const uint8_t *b, int i) const
    {
        for (int j = 0; j < kTile; ++j)
            if (!empty_pixel(b + (size_t(j) * kTile + i) * pixel, pixel)) return true;
        return false;
    }
};

// The orthophoto's data extent from the grid's south-west corner; false when
// it has no data or the read was stopped.
bool dom_extent(DomReader &reader, int nx, int ny, ExportProgress &progress, int64_t &height, int64_t &width)
{
    return data_extent(
               nx, ny, [&](int t) { return reader.block(t); },
               [&](const uint8_t *b, int j) { return reader.row_has(b, j); },
               [&](const uint8_t *b, int i) { return reader.col_has(b, i); }, progress, height, width) &&
           height > 0 && width > 0;
}

bool dom_shape_ok(const dom_t *dom)
{
    return dom->nx >= 1 && dom->ny >= 1 && dom->tiles && (dom->type == 1 || dom->type == 2);
}

// One 256 x 256 output tile of the orthophoto from block rows (north first)
// and columns of the block: grey as it is, RGB with an alpha sample, empty
// pixels given the background (0 transparent, 1 white, 2 black).
template <class Sample>
void dom_out_tile(const uint8_t *block, int w, int l, int channels, int background, std::vector<uint8_t> &out)
{
    constexpr Sample kMax = Sample(~Sample(0));
    const int in_px = channels, out_px = channels == 3 ? 4 : 1;
    Sample *dst = reinterpret_cast<Sample *>(out.data());
    for (int i = 0; i < kOut; ++i) {
        const Sample *src = reinterpret_cast<const Sample *>(block) +
                            (size_t(kTile - 1 - kOut * w - i) * kTile + size_t(kOut) * l) * in_px;
        Sample *d = dst + size_t(i) * kOut * out_px;
        for (int j = 0; j < kOut; ++j, src += in_px, d += out_px) {
            if (channels == 1) {
                d[0] = src[0] == 0 && background == 1 ? kMax : src[0];
                continue;
            }
            const bool empty = src[0] == 0 && src[1] == 0 && src[2] == 0;
            if (!empty) {
                d[0] = src[0], d[1] = src[1], d[2] = src[2], d[3] = kMax;
            } else if (background == 1) {
                d[0] = d[1] = d[2] = d[3] = kMax;
            } else {
                d[0] = d[1] = d[2] = 0;
                d[3] = background == 2 ? kMax : 0;
            }
        }
    }
}

}  // namespace

void set_raster_bigtiff_tiles(int64_t tiles) { g_bigtiff_tiles = tiles; }
void set_jpeg_side_limit(int pixels) { g_jpeg_limit = pixels; }

std::string world_file_path(const std::string &path, const char *ext)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return {};
    return path.substr(0, dot) + ext;
}

RasterFrame raster_frame(const double proj[9])
{
    RasterFrame f;
    const bool unset = proj[0] == 0 && proj[1] == 0 && proj[2] == 0 && proj[3] == 0 && proj[4] == 0 && proj[5] == 0;
    const bool level = proj[0] == 0 && proj[1] == 0 && proj[2] == 1 && proj[3] == 0 && proj[4] == 1 && proj[5] == 0;
    if (level) {
        f.dx = proj[6];
        f.dy = proj[7];
        f.dz = proj[8];
    } else if (!unset) {
        f.projected = false;
    }
    return f;
}

}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

extern "C" {

int vexa_export_dem_tiff(vexa_t *ctx, dsm_t *dem, const char *path)
{
    return export_elevation(ctx, dem, path, VEXA_DAT_DEM, "Exporting DEM...");
}

int vexa_export_dsm_tiff(vexa_t *ctx, dsm_t *dsm, const char *path)
{
    return export_elevation(ctx, dsm, path, VEXA_DAT_DSM, "Exporting DSM...");
}

int vexa_export_dom_tiff(vexa_t *ctx, dom_t *dom, const char *path, int background)
{
    if (!ctx || !dom || !path || !*path || !dom_shape_ok(dom) || (dom->channels != 1 && dom->channels != 3)) return 0;
    const int nx = dom->nx, ny = dom->ny;
    ExportProgress progress(ctx, int64_t(nx) * ny + 2, "Exporting DOM...");
    const ImportSlot slot(ctx, VEXA_DAT_DOM);
    if (!slot.ok()) return 0;
    DomReader reader(ctx, dom);
    int64_t height = 0, width = 0;
    if (!dom_extent(reader, nx, ny, progress, height, width)) return 0;
    const int64_t W = (width + kOut - 1) / kOut * kOut, H = (height + kOut - 1) / kOut * kOut;
    if (W > UINT32_MAX || H > UINT32_MAX) return 0;

    const RasterFrame frame = raster_frame(&dom->proj1);
    const double x = dom->x0 + frame.dx, top = dom->y0 + frame.dy + double(H) * dom->cell;
    const bool rgb = dom->channels == 3;
    StagedFile staged(path);
    Tiff f;
    f.t = open_geotiff(staged.temp_path(),
                       (W / kOut) * (H / kOut) >= g_bigtiff_tiles.load() / dom->type ? "w8" : "w");
    if (!f.t) return 0;
    const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
    if (!(TIFFSetField(f.t, TIFFTAG_BITSPERSAMPLE, 8 * dom->type) &&
          TIFFSetField(f.t, TIFFTAG_SAMPLESPERPIXEL, rgb ? 4 : 1) &&
          TIFFSetField(f.t, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
          (!rgb || TIFFSetField(f.t, TIFFTAG_EXTRASAMPLES, 1, extra)) &&
          TIFFSetField(f.t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
          TIFFSetField(f.t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
          TIFFSetField(f.t, TIFFTAG_IMAGEWIDTH, uint32_t(W)) && TIFFSetField(f.t, TIFFTAG_IMAGELENGTH, uint32_t(H)) &&
          TIFFSetField(f.t, TIFFTAG_TILEWIDTH, kOut) && TIFFSetField(f.t, TIFFTAG_TILELENGTH, kOut) &&
          TIFFSetField(f.t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
          TIFFSetField(f.t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) && TIFFSetField(f.t, TIFFTAG_XRESOLUTION, 300.0f) &&
          TIFFSetField(f.t, TIFFTAG_YRESOLUTION, 300.0f)))
        return 0;
    write_georeference(f.t, x, top, dom->cell, 1.0, frame_crs(ctx, frame));

    std::vector<uint8_t> out(size_t(kOut) * kOut * (rgb ? 4 : 1) * dom->type);
    for (int k = 0; k < ny; ++k) {
        const int r = ny - 1 - k;
        for (int c = 0; c < nx; ++c) {
            const uint8_t *b = reader.block(r * nx + c);
            for (int w = 0; w < kSub; ++w) {
                const int64_t Y = H - int64_t(ny - k) * kTile + int64_t(w) * kOut;
                if (Y < 0) continue;
                for (int l = 0; l < kSub; ++l) {
                    const int64_t X = int64_t(c) * kTile + int64_t(l) * kOut;
                    if (X >= W) break;
                    if (dom->type == 1)
                        dom_out_tile<uint8_t>(b, w, l, dom->channels, background, out);
                    else
                        dom_out_tile<uint16_t>(b, w, l, dom->channels, background, out);
                    if (TIFFWriteTile(f.t, out.data(), uint32_t(X), uint32_t(Y), 0, 0) < 0) return 0;
                }
            }
            if (!progress.step()) return 0;
        }
    }
    if (!f.close() || !staged.commit()) return 0;
    return write_world_file(world_file_path(path, ".TFW"), dom->cell, x, top) ? 1 : 0;
}

int vexa_export_dom_jpg(vexa_t *ctx, dom_t *dom, const char *path, int background)
{
    if (!ctx || !dom || !path || !*path || !dom_shape_ok(dom) || (dom->channels != 1 && dom->channels != 3) ||
        dom->type != 1)
        return 0;
    const int nx = dom->nx, ny = dom->ny, ch = dom->channels;
    ExportProgress progress(ctx, int64_t(nx) * ny + 2, "Exporting JPG...");
    const ImportSlot slot(ctx, VEXA_DAT_DOM);
    if (!slot.ok()) return 0;
    DomReader reader(ctx, dom);
    int64_t height = 0, width = 0;
    if (!dom_extent(reader, nx, ny, progress, height, width)) return 0;

    // Sampling: every g-th cell when a side exceeds the limit. The header
    // declares exactly the rows and columns sampled (k g inside the data).
    const int64_t limit = std::max(1, g_jpeg_limit.load());
    const double g = width > limit || height > limit ? std::max(double(width) / limit, double(height) / limit) : 1.0;
    std::vector<int64_t> rows, cols;  // rows from the data's northern edge, columns from the west
    for (int64_t k = 0; double(k) * g < double(height); ++k)
        rows.push_back(std::min<int64_t>(int64_t(std::floor(double(k) * g + 0.5)), height - 1));
    for (int64_t k = 0; double(k) * g < double(width); ++k)
        cols.push_back(std::min<int64_t>(int64_t(std::floor(double(k) * g + 0.5)), width - 1));
    if (rows.empty() || cols.empty() || int64_t(rows.size()) > limit || int64_t(cols.size()) > limit) return 0;

    StagedFile staged(path);
    FILE *file = staged.open();
    if (!file) return 0;
    JpegStream jpeg;
    if (!jpeg.start(file, int(cols.size()), int(rows.size()), ch, 90)) return 0;

    const size_t strip_row = size_t(nx) * kTile * ch;  // one grid row of the strip, tile by tile
    std::vector<uint8_t> strip(strip_row * kTile), line(cols.size() * ch);
    size_t next = 0;  // next output row
    for (int r = ny - 1; r >= 0 && next < rows.size(); --r) {
        // Output rows inside this tile row: grid row (from the south) height - 1 - rows[k].
        const int64_t first = int64_t(r) * kTile, last = first + kTile - 1;
        if (height - 1 - rows[next] < first) {
            for (int c = 0; c < nx; ++c)
                if (!progress.step()) return 0;
            continue;
        }
        for (int c = 0; c < nx; ++c) {
            const uint8_t *b = reader.block(r * nx + c);
            for (int j = 0; j < kTile; ++j)
                std::memcpy(&strip[size_t(j) * strip_row + size_t(c) * kTile * ch], b + size_t(j) * kTile * ch,
                            size_t(kTile) * ch);
            if (!progress.step()) return 0;
        }
        for (; next < rows.size(); ++next) {
            const int64_t gr = height - 1 - rows[next];
            if (gr < first || gr > last) break;
            const uint8_t *src_row = &strip[size_t(gr - first) * strip_row];
            for (size_t k = 0; k < cols.size(); ++k) {
                const int64_t gc = cols[k];
                const uint8_t *p = src_row + (size_t(gc / kTile) * kTile + size_t(gc % kTile)) * ch;
                uint8_t *d = &line[k * ch];
                std::memcpy(d, p, ch);
                if (background == 1 && empty_pixel(d, ch)) std::memset(d, 255, ch);
            }
            if (!jpeg.write_row(line.data())) return 0;
        }
    }
    if (next != rows.size() || !jpeg.finish() || !staged.commit()) return 0;

    const RasterFrame frame = raster_frame(&dom->proj1);
    const double x = dom->x0 + frame.dx, top = dom->y0 + frame.dy + double(height) * dom->cell;
    const bool jfw = write_world_file(world_file_path(path, ".jfw"), dom->cell * g, x, top);
    const bool jgw = write_world_file(world_file_path(path, ".jgw"), dom->cell * g, x, top);
    return jfw && jgw ? 1 : 0;
}

}  // extern "C"
