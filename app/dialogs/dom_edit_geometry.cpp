/*
 * Does the coordinate arithmetic of the orthophoto edit: ground points to pixel pairs, the size
 * limit, thumbnail frames with their hit test, and polygon vertices on the preview. Pixel lists
 * are flat, with the column at 2i and the row at 2i + 1.
 */
#include "dialogs/dom_edit_geometry.h"

#include <algorithm>

std::vector<int32_t> DomPixelPolygon(const dom_t &dom, const std::vector<GroundPoint> &ground)
{
    std::vector<int32_t> pixels;
    pixels.reserve(ground.size() * 2);
    for (const GroundPoint &p : ground) {
        pixels.push_back(static_cast<int32_t>((p.x - dom.x0) / dom.cell));
        pixels.push_back(static_cast<int32_t>((p.y - dom.y0) / dom.cell));
    }
    return pixels;
}

bool DomRegionTooLarge(const std::vector<int32_t> &pixels)
{
    // A list without a complete pair has no extent and counts as small enough.
    if (pixels.size() < 2) return false;
    int32_t minc = pixels[0], maxc = pixels[0], minr = pixels[1], maxr = pixels[1];
    for (size_t i = 0; i + 1 < pixels.size(); i += 2) {
        minc = std::min(minc, pixels[i]), maxc = std::max(maxc, pixels[i]);
        minr = std::min(minr, pixels[i + 1]), maxr = std::max(maxr, pixels[i + 1]);
    }
    // 64-bit differences: columns far apart cannot overflow.
    return int64_t(maxc) - minc > 4096 || int64_t(maxr) - minr > 4096;
}

ThumbnailFrame ThumbnailFrameAt(int k)
{
    // The pitch exceeds the side by 5, so frames never overlap: one ends at 155 and the next
    // starts at 160.
    const int y0 = 5 + kThumbnailPitch * k;
    return {5, y0, 5 + kThumbnailSide, y0 + kThumbnailSide};
}

int HitThumbnail(const std::vector<ThumbnailFrame> &frames, int x, int y)
{
    for (size_t k = 0; k < frames.size(); ++k) {
        const ThumbnailFrame &f = frames[k];
        if (x >= f.x0 && x <= f.x1 && y >= f.y0 && y <= f.y1) return static_cast<int>(k);
    }
    return -1;
}

DomPreviewPoint PreviewVertex(int column, int row, int originColumn, int originRow, int rasterHeight, double sx,
                           double sy)
{
    // With origin row 50, 200 rows and sy 0.5, row 150 lands at (200 - 150 + 50) * 0.5 + 5 = 55.
    return {static_cast<int>((column - originColumn) * sx + 5),
            static_cast<int>((rasterHeight - row + originRow) * sy + 5)};
}
