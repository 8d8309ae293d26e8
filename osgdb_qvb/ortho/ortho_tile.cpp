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
            std::memset(image.mat.data, 0, static_cast<size_t>(image.mat.size));  // what a bad blob leaves
            const void *blob = q.blob_at(0);
            const int bytes = q.bytes_at(0);
            if (blob != nullptr && bytes > 0) vexa_lz4_decompress(blob, bytes, image.mat.data, image.mat.size);
        }
    }
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    const int d = 1 << level;
    const int w = image.mat.width, h = image.mat.height;
    if (!(d < w && d < h)) return geode;
    std::unique_ptr<uint8_t, FreeDeleter> rgb(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(w) * h * 3)));
    if (!rgb) return nullptr;
    // Pictures the conversion does not take (another channel count) show
    // nothing rather than whatever the buffer held.
    if (!vexa_get_image_color(&image.mat, rgb.get())) return geode;
    int tw = 0, th = 0;
    uint8_t *thin = nullptr;
    decimateImage(rgb.get(), w, h, d, &tw, &th, &thin, true);
    if (thin == nullptr) return nullptr;
    const osg::Vec3d origin = tile_origin(ctx, qvb_scene::kDomLayer, dom);
    geode->addDrawable(flat_textured_quad(t.x0 - origin.x(), t.y0 - origin.y(), w * t.cell, h * t.cell, tw, th, thin));
    return geode;
}

}  // namespace qvb
