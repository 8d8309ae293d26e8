// The mosaic pass over the orthophoto's tiles with buffers kept from one tile
// to the next: a tile's label map, blend mask, hole mask and blended pixels
// are as large as the tile (up to 4096 x 4096), and allocating them afresh
// for every tile maps and faults in the same amount of memory each time.
#pragma once

#include <cstdint>
#include <vector>

#include "dem.h"

namespace varelto::dem {

class MosaicTileBuffers {
public:
    MosaicTileBuffers() = default;
    ~MosaicTileBuffers();
    MosaicTileBuffers(const MosaicTileBuffers &) = delete;
    MosaicTileBuffers &operator=(const MosaicTileBuffers &) = delete;

    std::vector<int32_t> labels;
    Matb blend{};
    Mat result{}, holes{};
};

class KeptOrthos;

// mosaic_step_tile with the run's buffers; the tile's output is the same
// whatever an earlier tile left in them. The orthos held in `kept` are
// taken from there, the others read from the store into images/masks.
void mosaic_tile(vexa_t *ctx, dom_t *dom, int t, const int32_t *index, int32_t *flags, Mat *images, Matb *masks,
                 int32_t *cap, void **buf, sqlite3 **connections, MosaicTileBuffers &buffers,
                 KeptOrthos *kept = nullptr);

// vexa_cal_mask and vexa_mosaic_dom with the orthos held in `kept` (may be
// null) taken from memory.
void cal_mask(vexa_t *ctx, dom_t *dom, int32_t *flags, Matb *masks, const KeptOrthos *kept);
void mosaic_dom(vexa_t *ctx, dom_t *dom, const int32_t *index, int32_t *flags, Mat *images, Matb *masks,
                KeptOrthos *kept);

}  // namespace varelto::dem
