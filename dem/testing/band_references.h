// The band maps' references for the tests: GDAL's polygonising of one class
// of a class map, the total outline length of our polygons, and the
// within-class sum of squares of a class map next to OpenCV's k-means.
#pragma once

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dem.h"

namespace varelto::dem::test {

// Two 8-bit bands of a GeoTIFF read by GDAL, and the normalised difference
// (b - a) / (b + a) a layer of them must hold: no data where either is 0.
struct GeoTiffBands {
    // Bands a and b (1-based) of the file; ok false when GDAL cannot read them.
    GeoTiffBands(const std::string &path, int band_a, int band_b)
    {
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        if (!ds) return;
        cols = GDALGetRasterXSize(ds);
        rows = GDALGetRasterYSize(ds);
        a.resize(size_t(cols) * rows);
        b.resize(a.size());
        ok = GDALRasterIO(GDALGetRasterBand(ds, band_a), GF_Read, 0, 0, cols, rows, a.data(), cols, rows, GDT_Byte, 0,
                          0) == CE_None &&
             GDALRasterIO(GDALGetRasterBand(ds, band_b), GF_Read, 0, 0, cols, rows, b.data(), cols, rows, GDT_Byte, 0,
                          0) == CE_None;
        GDALClose(ds);
    }
    // The difference at column c, row r (row 0 south); false for no data.
    bool nd(int c, int r, float &v) const
    {
        const size_t at = size_t(rows - 1 - r) * cols + c;
        if (!a[at] || !b[at]) return false;
        const double av = a[at], bv = b[at];
        v = float((bv - av) / (bv + av));
        return true;
    }
    int cols = 0, rows = 0;
    std::vector<uint8_t> a, b;
    bool ok = false;
};

// A normalised-difference layer at the file's own cells judged against the
// bands: the extent it must have (trailing no-data rows and columns cropped,
// the leading ones kept), its valid cells and range, and, when the layer has
// that extent, how many of its cells differ (-1 otherwise).
struct NdLayerJudgement {
    int keep_w = 0, keep_h = 0, leading_w = 0, leading_h = 0;
    long valid = 0, nodata = 0, mismatches = -1;
    float lo = 1e6f, hi = -1e6f;
};
inline NdLayerJudgement judge_nd_layer(const ndvi_layer_t &L, const GeoTiffBands &bands)
{
    NdLayerJudgement j;
    j.leading_w = bands.cols;
    j.leading_h = bands.rows;
    for (int r = 0; r < bands.rows; ++r)
        for (int c = 0; c < bands.cols; ++c) {
            float v;
            if (!bands.nd(c, r, v)) continue;
            j.keep_w = std::max(j.keep_w, c + 1);
            j.keep_h = std::max(j.keep_h, r + 1);
            j.leading_w = std::min(j.leading_w, c);
            j.leading_h = std::min(j.leading_h, r);
            j.lo = std::min(j.lo, v);
            j.hi = std::max(j.hi, v);
            ++j.valid;
        }
    if (L.width != j.keep_w || L.height != j.keep_h) return j;
    j.mismatches = 0;
    for (int r = 0; r < j.keep_h; ++r)
        for (int c = 0; c < j.keep_w; ++c) {
            float v;
            const float got = L.raster.data[size_t(r) * j.keep_w + c];
            if (!bands.nd(c, r, v)) {
                j.mismatches += got != L.nodata;
                ++j.nodata;
            } else {
                j.mismatches += got != v;
            }
        }
    return j;
}

struct GdalOutlines {
    int regions = -1;  // -1: GDAL failed
    double length = 0;
};

// The 8-connected regions of the cells of `map` (w x h, row 0 south) equal
// to `value`, polygonised by GDAL with the geotransform of the map's
// origin and cell: their count and the total length of their boundaries.
inline GdalOutlines gdal_outlines(const uint8_t *map, int w, int h, int value, double x0, double y0, double cell)
{
    GdalOutlines out;
    GDALAllRegister();
    GDALDriverH mem = GDALGetDriverByName("MEM");
    OGRSFDriverH omem = OGRGetDriverByName("Memory");
    if (!mem || !omem) return out;
    GDALDatasetH ds = GDALCreate(mem, "", w, h, 1, GDT_Byte, nullptr);
    std::vector<uint8_t> bits(size_t(w) * h);
    for (int r = 0; r < h; ++r)  // GDAL's row 0 is the north
        for (int c = 0; c < w; ++c) bits[size_t(h - 1 - r) * w + c] = map[size_t(r) * w + c] == value;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    double gt[6] = {x0, cell, 0, y0 + h * cell, 0, -cell};
    GDALSetGeoTransform(ds, gt);
    OGRDataSourceH ods = OGR_Dr_CreateDataSource(omem, "p", nullptr);
    OGRLayerH layer = OGR_DS_CreateLayer(ods, "p", nullptr, wkbPolygon, nullptr);
    OGRFieldDefnH fd = OGR_Fld_Create("v", OFTInteger);
    OGR_L_CreateField(layer, fd, TRUE);
    OGR_Fld_Destroy(fd);
    char *opts[] = {const_cast<char *>("8CONNECTED=8"), nullptr};
    if (GDALRasterIO(band, GF_Write, 0, 0, w, h, bits.data(), w, h, GDT_Byte, 0, 0) == CE_None &&
        GDALPolygonize(band, band, layer, 0, opts, nullptr, nullptr) == CE_None) {
        out.regions = 0;
        OGR_L_ResetReading(layer);
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            ++out.regions;
            OGRGeometryH b = OGR_G_Boundary(OGR_F_GetGeometryRef(f));
            out.length += OGR_G_Length(b);
            OGR_G_DestroyGeometry(b);
            OGR_F_Destroy(f);
        }
    }
    OGR_DS_Destroy(ods);
    GDALClose(ds);
    return out;
}

// The total length of the contours of n polygons.
inline double outline_length(const gpc_polygon *p, int n)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < p[i].ncontour; ++k) {
            const clip_contour_t &c = p[i].contours[k];
            for (int j = 1; j < c.npoint; ++j)
                sum += std::hypot(c.points[2 * j] - c.points[2 * j - 2], c.points[2 * j + 1] - c.points[2 * j - 1]);
        }
    return sum;
}

// The polygons of ndvi_map_polygonize, freed at the end of the scope.
struct OutlineSet {
    OutlineSet() = default;
    OutlineSet(const OutlineSet &) = delete;
    OutlineSet &operator=(const OutlineSet &) = delete;
    ~OutlineSet()
    {
        for (int i = 0; i < n; ++i) gpc_free_polygon(&p[i]);
        std::free(p);
    }
    gpc_polygon *p = nullptr;
    int n = 0;
};

// The within-class sum of squares of values with classes 1...n (0 is left
// out), and each class's mean (NaN when empty) in `means`.
inline double within_class_squares(const std::vector<float> &values, const uint8_t *classes, int n,
                                   std::vector<double> *means = nullptr)
{
    std::vector<double> sum(size_t(n) + 1, 0), count(size_t(n) + 1, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        sum[classes[i]] += values[i];
        ++count[classes[i]];
    }
    double ss = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!classes[i]) continue;
        const double d = values[i] - sum[classes[i]] / count[classes[i]];
        ss += d * d;
    }
    if (means) {
        means->assign(size_t(n) + 1, std::nan(""));
        for (int c = 1; c <= n; ++c)
            if (count[c]) (*means)[c] = sum[c] / count[c];
    }
    return ss;
}

// OpenCV's k-means of the values into n clusters (k-means++, 5 attempts,
// a fixed seed): its within-cluster sum of squares.
inline double opencv_kmeans_squares(std::vector<float> values, int n)
{
    cv::Mat data(int(values.size()), 1, CV_32F, values.data()), labels, centers;
    cv::setRNGSeed(76);
    return cv::kmeans(data, n, labels, cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 100, 1e-6), 5,
                      cv::KMEANS_PP_CENTERS, centers);
}

}  // namespace varelto::dem::test
