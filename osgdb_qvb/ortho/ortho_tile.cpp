// Orthophoto tiles: the tile's picture, thinned by the level of detail, on a
// flat quad.

#include <osg/Geometry>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "builders.h"
#include "frame/flat_quad.h"
#include "frame/tile_frame.h"
#include "scene/tile_names.h"

namespace qvb {
namespace {

struct ImageRecord {
    Mat mat{};
    ~ImageRecord() { vexa_free_image(&mat); }
};

}  // namespace

osg::ref_ptr<osg::Geode> readDomTile(vexa_t *ctx, dom_t *dom, int tile, int level)
{
    if (ctx == nullptr || dom == nullptr || dom->tiles == nullptr || tile < 0 || tile >= dom->nx * dom->ny)
        return nullptr;
    if (!usable_level(level)) return nullptr;
    TileConnection c(ctx, qvb_scene::kDomLayer, tile);
    if (c.db() == nullptr) return nullptr;

    const dom_tile_t &t = dom->tiles[tile];
    ImageRecord image;
    {
        Statement q(c.db(), "select data from dom_tile where id=?;");
        if (q.bind(1, tile + 1) && q.step() && vexa_reset_image(&image.mat, t.nx, t.ny, t.channels, t.type)) {
            const void *blob = q.blob_at(0);
            const int bytes = q.bytes_at(0);
            const int decoded = blob != nullptr && bytes > 0
                                    ? vexa_lz4_decompress(blob, bytes, image.mat.data, image.mat.size)
                                    : 0;
            // What a bad or short blob leaves is black.
            const int kept = decoded > 0 ? decoded : 0;
            if (kept < image.mat.size)
                std::memset(image.mat.data + kept, 0, static_cast<size_t>(image.mat.size - kept));
        }
    }
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    const int d = 1 << level;
    const int w = image.mat.width, h = image.mat.height;
    if (!(d < w && d < h)) return geode;
    // The level's pixels are picked from the stored samples before their
    // conversion to colour: a coarse level converts only what it shows.
    const int tw = (w + d - 1) / d, th = (h + d - 1) / d;
    ImageRecord picked;
    if (!vexa_reset_image(&picked.mat, tw, th, image.mat.channels, image.mat.depth)) return nullptr;
    decimatePixels(image.mat.data, w, h, image.mat.channels * image.mat.depth, d, true, picked.mat.data);
    std::unique_ptr<uint8_t, FreeDeleter> thin(static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(tw) * th * 3)));
    if (!thin) return nullptr;
    // Pictures the conversion does not take (another channel count) show
    // nothing rather than whatever the buffer held.
    if (!vexa_get_image_color(&picked.mat, thin.get())) return geode;
    const osg::Vec3d origin = tile_origin(ctx, qvb_scene::kDomLayer, dom);
    geode->addDrawable(flat_textured_quad(t.x0 - origin.x(), t.y0 - origin.y(), w * t.cell, h * t.cell, tw, th, thin.release()));
    return geode;
}

}  // namespace qvb
