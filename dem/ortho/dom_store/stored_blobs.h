// What a stored orthophoto unit holds, decoded: the checks that decide
// whether a single ortho, a tile's label map or a tile's pixels are there,
// used by the runners that take results from processing nodes.
#pragma once

#include "dem.h"

namespace varelto::dem {

enum class Stored { absent, valid, invalid };

// Single ortho j (header read from its row into dom->sdom[j]): both blobs
// empty is absent; both decoding to their sizes is valid.
Stored stored_single_ortho(vexa_t *ctx, dom_t *dom, int j);
// Tile i's label map: nx * ny photo ids of the orthophoto's single orthos
// or 0. The mask pass stores none for a tile that no single ortho reaches
// (headers as in dom->sdom): there an absent map is valid.
Stored stored_tile_labels(vexa_t *ctx, dom_t *dom, int i);
// Tile i's pixels: nx * ny * channels * type bytes.
Stored stored_tile_pixels(vexa_t *ctx, dom_t *dom, int i);

// For the ortho passes, which allocate their buffers without clearing
// them: single ortho j's pixels and/or mask (through `db` when given, else
// its own connection) and tile i's label map, each buffer either the
// decoded blob or zeros where the blob is absent or broken. 1 when the row
// exists (the buffers are untouched otherwise).
int import_single_ortho_filled(vexa_t *ctx, dom_t *dom, int j, uint8_t *pixels, uint8_t *mask, sqlite3 *db);
int import_tile_labels_filled(vexa_t *ctx, dom_t *dom, int i, int32_t *labels);

// The store half of vexa_update_single_dom: single ortho s's pixels blob
// replaced by `packed` (len bytes, LZ4 as vexa_lz4_compress makes it), for
// passes that pack on several threads and write one after the other.
int update_single_ortho_packed(vexa_t *ctx, const single_dom_t *s, const void *packed, int len);

// The store half of vexa_export_single_dom: single ortho s's row replaced by
// its header and the packed pixels and mask (LZ4 as vexa_lz4_compress makes
// them; null and 0 for a blob left empty), for passes that pack on several
// threads and write one after the other.
int export_single_ortho_packed(vexa_t *ctx, const single_dom_t *s, const void *data, int data_len, const void *mask,
                               int mask_len);

// Whether single ortho s (with content: its size above 0) overlaps the
// tile's rectangle, edges included: the single orthos that the mask pass
// reads for the tile.
bool single_ortho_reaches_tile(const dom_t &dom, const dom_tile_t &tile, const single_dom_t &s);

}  // namespace varelto::dem
