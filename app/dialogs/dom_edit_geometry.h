// The DOM edit's arithmetic without a window: the edit polygon from ground
// coordinates to orthophoto pixels with its size limit, the candidate
// thumbnails' frames and hit test, and where the polygon falls on the
// preview.
#pragma once

#include <cstdint>
#include <vector>

#include <dem.h>

// A point of the plane of the project, x east, y north.
struct GroundPoint {
    double x = 0, y = 0;
};

// Ground to orthophoto pixels: column = trunc((x - x0) / cell), row =
// trunc((y - y0) / cell); (column, row) pairs in vertex order.
std::vector<int32_t> DomPixelPolygon(const dom_t &dom, const std::vector<GroundPoint> &ground);
// True when the pixel polygon's columns or rows span more than 4096 pixels
// (maximum - minimum > 4096): the region is too large to edit.
bool DomRegionTooLarge(const std::vector<int32_t> &pixels);

// A thumbnail's place in the candidate list, list coordinates, bounds
// inclusive.
struct ThumbnailFrame {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
constexpr int kThumbnailSide = 150;
constexpr int kThumbnailPitch = 155;
// Candidate k's frame: x 5..155, y 5 + 155 k .. that + 150.
ThumbnailFrame ThumbnailFrameAt(int k);
// The first frame that holds (x, y), bounds included; -1 for none.
int HitThumbnail(const std::vector<ThumbnailFrame> &frames, int x, int y);

// Where pixel (column, row) of the orthophoto is drawn on the preview: the
// region raster (origin column and row, `rasterHeight` rows) scaled by sx,
// sy, mirrored top to bottom (north up), 5 pixels from the panel's corner.
struct DomPreviewPoint {
    int x = 0, y = 0;
};
DomPreviewPoint PreviewVertex(int column, int row, int originColumn, int originRow, int rasterHeight, double sx,
                           double sy);
