// The tile builders of the qvb reader, one per layer kind. Each returns a
// new geode, or none when the tile index is out of range, no connection is
// available or memory runs out.
#pragma once

#include <osg/Geode>
#include <osg/ref_ptr>

#include <cstdint>

#include "dem.h"

namespace qvb {

osg::ref_ptr<osg::Geode> readDensePointTile(vexa_t *ctx, int tile, int level);
osg::ref_ptr<osg::Geode> readTinTile(vexa_t *ctx, int tile, int level, int mode);
osg::ref_ptr<osg::Geode> readTexturedMeshTile(vexa_t *ctx, int tile, int level, int mode);
osg::ref_ptr<osg::Geode> readDsmTile(vexa_t *ctx, dsm_t *dsm, int tile, int level);
osg::ref_ptr<osg::Geode> readDemTile(vexa_t *ctx, dsm_t *dem, int tile, int level);
osg::ref_ptr<osg::Geode> readDomTile(vexa_t *ctx, dom_t *dom, int tile, int level);

// Every step-th pixel of every step-th row of an 8-bit RGB picture (the
// last row and column clamp), rows reversed with `flip`. The buffer comes
// from safe_malloc and belongs to the caller; 0 x 0 and null for a null
// source, a size or step below 1, or no memory.
void decimateImage(const uint8_t *src, int width, int height, int step, int *out_width, int *out_height,
                   uint8_t **out, bool flip);
// The same thinning of interleaved pixels of `pixelBytes` bytes each into
// `dst`, which holds ceil(width / step) x ceil(height / step) of them; the
// sizes and the step at least 1.
void decimatePixels(const uint8_t *src, int width, int height, int pixelBytes, int step, bool flip, uint8_t *dst);

// A level of detail whose step 2^level fits an int; others read nothing.
inline bool usable_level(int level) { return level >= 0 && level <= 30; }

}  // namespace qvb
