/*
 * Paints a band raster, a class map or a selection mask into an RGB buffer that the caller has
 * sized at three bytes a cell. The fill functions first check that their rasters are usable, then
 * read source row h - 1 - r for image row r, which puts north on top. Image rows do not depend on
 * one another, so OpenMP threads share them. The layer and mask pictures use the same no-data test
 * and grey scaling.
 */
#include "view/spectral/spectral_image.h"

#include <cmath>
#include <cstring>

uint8_t SpectralGrey(float v, float min, float max)
{
    // Written as a negation so that a NaN bound also ends here, before the division.
    if (!(max > min)) return 128;
    // For example, 0 in -1..1 gives 1 * 127.5, floored to 127.
    const double g = std::floor((double(v) - min) * (255.0 / (double(max) - min)));
    // Truncated to a byte as an int would be.
    return static_cast<uint8_t>(static_cast<int>(g) & 0xff);
}

// NaN needs its own test because it compares unequal even to itself.
bool SpectralNoData(const ndvi_layer_t &layer, float v) { return v == layer.nodata || std::isnan(v); }

namespace {

bool Usable(const ndvi_layer_t *layer)
{
    return layer && layer->width > 0 && layer->height > 0 && layer->raster.data;
}

}  // namespace

void FillSpectralLayerImage(const ndvi_layer_t &layer, uint8_t *rgb)
{
    // An unusable layer leaves the buffer as it was.
    if (!Usable(&layer)) return;
    const int w = layer.width, h = layer.height;
    const float min = layer.min, max = layer.max;
#pragma omp parallel for schedule(static, 1)
    for (int r = 0; r < h; ++r) {
        const float *src = layer.raster.data + size_t(h - 1 - r) * w;
        uint8_t *dst = rgb + size_t(r) * w * 3;
        for (int c = 0; c < w; ++c) {
            const float v = src[c];
            const uint8_t g = SpectralNoData(layer, v) ? 0 : SpectralGrey(v, min, max);
            dst[3 * c] = dst[3 * c + 1] = dst[3 * c + 2] = g;
        }
    }
}

bool FillSpectralMapImage(const ndvi_t &ws, uint8_t *rgb)
{
    const ndvi_layer_t *layer = ws.map_layer;
    // The map is read with the layer's width, so both sizes must agree.
    if (!Usable(layer) || !ws.map.data || ws.map.width != layer->width || ws.map.height != layer->height) return false;
    const int w = layer->width, h = layer->height;
#pragma omp parallel for schedule(static, 1)
    for (int r = 0; r < h; ++r) {
        const uint8_t *src = ws.map.data + size_t(h - 1 - r) * w;
        uint8_t *dst = rgb + size_t(r) * w * 3;
        for (int c = 0; c < w; ++c) {
            const int k = src[c];
            // Marks from nclass up have no entry in the class table and turn black.
            if (k < ws.nclass && ws.classes) {
                dst[3 * c] = ws.classes[k].r;
                dst[3 * c + 1] = ws.classes[k].g;
                dst[3 * c + 2] = ws.classes[k].b;
            } else {
                dst[3 * c] = dst[3 * c + 1] = dst[3 * c + 2] = 0;
            }
        }
    }
    return true;
}

bool FillSpectralMaskImage(const ndvi_t &ws, uint8_t *rgb)
{
    const ndvi_layer_t *layer = ws.mask_layer;
    if (!Usable(layer) || !ws.mask.data || ws.mask.width != layer->width || ws.mask.height != layer->height)
        return false;
    const int w = layer->width, h = layer->height;
    const float min = layer->min, max = layer->max;
#pragma omp parallel for schedule(static, 1)
    for (int r = 0; r < h; ++r) {
        const size_t row = size_t(h - 1 - r) * w;
        const float *src = layer->raster.data + row;
        const uint8_t *mask = ws.mask.data + row;
        uint8_t *dst = rgb + size_t(r) * w * 3;
        for (int c = 0; c < w; ++c) {
            const float v = src[c];
            uint8_t g = 0;
            // Tested before the mark, so a selected cell without data stays black.
            if (!SpectralNoData(*layer, v)) {
                const uint8_t grey = SpectralGrey(v, min, max);
                switch (mask[c]) {
                case 0:
                    // Truncated, not rounded: grey 127 becomes 101 here and 50 outside the bound.
                    g = static_cast<uint8_t>(grey * 0.8);
                    break;
                case 1:
                    g = 255;
                    break;
                case 255:
                    g = static_cast<uint8_t>(grey * 0.4);
                    break;
                default:
                    break;
                }
            }
            dst[3 * c] = dst[3 * c + 1] = dst[3 * c + 2] = g;
        }
    }
    return true;
}
