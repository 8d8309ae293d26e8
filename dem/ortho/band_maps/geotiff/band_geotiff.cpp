// GeoTIFF files of the band maps: a layer as one 32-bit float band, the
// class map as 8-bit RGB in the class colours; LZW, north-up rows, the
// no-data value in GDAL's tag and the georeference from the layer's
// projection text.
#include "ortho/band_maps/geotiff/band_geotiff.h"

#include <tiffio.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dem.h"
#include "export/raster/geotiff_georef.h"

namespace varelto::dem {
namespace {

// Atomic because exports read it while set_bigtiff_threshold may change it; it is shared by the
// whole process.
std::atomic<int64_t> g_bigtiff_cells{kBigTiffCells};

// Handles closed on every path.
struct Tiff {
    // Null when opening failed. The destructor lets the exports return early after a failed tag or
    // row without leaking the handle.
    TIFF *t = nullptr;
    ~Tiff()
    {
        if (t) TIFFClose(t);
    }
};

TIFF *open_file(const char *path, const char *mode)
{
    if (!path) return nullptr;
    char buf[NDVI_PATH_MAX];
    // A length equal to the buffer size means no terminator was found within it; such a path is
    // refused, not cut short. Otherwise n + 1 bytes bring the terminator along.
    const size_t n = strnlen(path, sizeof buf);
    if (n >= sizeof buf) return nullptr;
    std::memcpy(buf, path, n + 1);
    return open_geotiff(buf, mode);
}

bool set_tags(TIFF *t, int width, int height, int bits, int samples, int photometric, int format, float nodata)
{
    // Rounds to a whole number: -10000 gives "-10000". Even the largest float needs only 39 digits
    // and a sign, so it fits.
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", double(nodata));
    // The chain stops at the first tag that fails. Width, bits and samples must come before the
    // strip size, which libtiff derives from the length of a scanline.
    return TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width)) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height)) &&
           TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples) &&
           TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric) &&
           TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) && TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format) &&
           TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0)) &&
           set_gdal_nodata(t, text);
}

// The writer takes the north edge, while the layer's y0 is the south edge: y0 = 5300000.25 with 5
// rows of 0.5 gives 5300002.75.
void set_georeference(TIFF *t, const ndvi_layer_t *L, int height)
{
    write_georeference(t, L->x0, L->y0 + height * L->cell, L->cell, 0, L->proj);
}

}  // namespace

// Exactly the threshold still gives "w": 32768 x 32768 is 2^30 cells, and one more row switches to
// "w8", libtiff's BigTIFF mode.
const char *layer_tiff_mode(int64_t width, int64_t height)
{
    return width * height > g_bigtiff_cells.load() ? "w8" : "w";
}

void set_bigtiff_threshold(int64_t cells) { g_bigtiff_cells = cells; }

}  // namespace varelto::dem

extern "C" {

int ndvi_export_layer(ndvi_t *ws, int32_t index, const char *path)
{
    using namespace varelto::dem;
    if (!ws || index < 0 || index >= ws->nlayer) return 0;
    const ndvi_layer_t *L = ws->layers[index];
    const Matf &m = L->raster;
    if (!m.data || int64_t(m.width) * m.height == 0 || m.channels != 1) return 0;
    Tiff f;
    f.t = open_file(path, layer_tiff_mode(m.width, m.height));
    if (!f.t) return 0;
    if (!set_tags(f.t, m.width, m.height, 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, L->nodata)) return 0;
    set_georeference(f.t, L, m.height);
    std::vector<float> row(size_t(m.width));
    for (int i = 0; i < m.height; ++i) {
        // Layer rows run from south to north and file rows from north to south, so file row 0
        // takes the layer's last row.
        std::memcpy(row.data(), m.data + size_t(m.height - 1 - i) * m.width, sizeof(float) * m.width);
        if (TIFFWriteScanline(f.t, row.data(), uint32_t(i), 0) < 0) return 0;
    }
    // TIFFClose returns nothing, so the flush is the last chance to report a write error.
    return TIFFFlush(f.t) == 1 ? 1 : 0;
}

int ndvi_export_map(ndvi_t *ws, const char *path)
{
    using namespace varelto::dem;
    if (!ws || !ws->map_layer || !ws->map.data || !ws->classes || ws->nclass < 1) return 0;
    const Matb &m = ws->map;
    if (int64_t(m.width) * m.height == 0) return 0;
    Tiff f;
    f.t = open_file(path, "w");
    if (!f.t) return 0;
    if (!set_tags(f.t, m.width, m.height, 8, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 0.0f)) return 0;
    set_georeference(f.t, ws->map_layer, m.height);
    std::vector<uint8_t> row(size_t(m.width) * 3);
    for (int i = 0; i < m.height; ++i) {
        const uint8_t *src = m.data + size_t(m.height - 1 - i) * m.width;
        for (int c = 0; c < m.width; ++c) {
            // A class number outside the table takes the colour of class 0, which exists because
            // nclass was checked to be at least 1.
            const int k = src[c] < ws->nclass ? src[c] : 0;
            row[3 * c] = ws->classes[k].r;
            row[3 * c + 1] = ws->classes[k].g;
            row[3 * c + 2] = ws->classes[k].b;
        }
        if (TIFFWriteScanline(f.t, row.data(), uint32_t(i), 0) < 0) return 0;
    }
    return TIFFFlush(f.t) == 1 ? 1 : 0;
}

}  // extern "C"
