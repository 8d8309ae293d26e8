// The band maps' references for the tests: GDAL's polygonising of one class
// of a class map, the total outline length of our polygons, and the
// within-class sum of squares of a class map next to OpenCV's k-means.
#pragma once

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dem.h"

namespace varelto::dem::test {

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
