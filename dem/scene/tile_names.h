// Pseudo tile names of the paged product layers and the process-wide table
// that gives them meaning.
//
// A paged node's children are file names that the scene graph's pager hands
// to the qvb reader plug-in. Such a name never carries an address: every
// import registers its (context, product) pair for its layer kind and gets
// two random tokens, which stand in the name where the records would be:
//
//   <context token>_<product token>_<kind>_<tile>_<level>_<mode>_1.qvb
//
// A read resolves the tokens through the table and holds the layer until it
// ends; ending the layer drops its tokens and waits for the reads that hold
// it, so that no read outlives the records or the pool it uses. A name from
// anywhere else (a scene file, another process, an ended layer) resolves to
// nothing.
#pragma once

#include <string>

#include "dem.h"

namespace qvb_scene {

// Layer kinds; each also names the context's pool slot of the same number.
enum LayerKind { kDenseLayer = 0, kTinLayer = 1, kTexturedLayer = 2, kDsmLayer = 3, kDemLayer = 4, kDomLayer = 5 };
constexpr int kLayerKinds = 6;

// Registers `product` (the context itself for kinds 0 to 2) as the layer
// `kind` of `ctx`, replacing the tokens of an earlier registration of that
// layer (reads still holding the earlier one are waited for). False for a
// null context or a kind outside 0..5.
DEM_API bool register_layer(vexa_t *ctx, int kind, const void *product);
// True when the layer is registered with exactly this product.
DEM_API bool layer_registered(vexa_t *ctx, int kind, const void *product);
// Drops the layer's tokens and waits until no read holds it.
DEM_API void drop_layer(vexa_t *ctx, int kind);

// The name of one child of a registered layer; empty when the layer is not
// registered. The mode goes into the name for every kind (0 for the
// product layers, which do not read it).
DEM_API std::string tile_name(vexa_t *ctx, int kind, int tile, int level, int mode);

// The point a layer's tiles are relative to, subtracted in double from every
// position the reader builds (GPU floats step 0.5 m at a projected
// northing): the tiling origin for kinds 0 to 2, the corner of tile 0 of the
// elevation or orthophoto record (`product`) in whole metres at height 0 for
// kinds 3 to 5. The scene carries it as the layer's transform. Zero for a
// null context or record, or a kind outside 0..5.
DEM_API void layer_origin(const vexa_t *ctx, int kind, const void *product, double origin[3]);

// The fields of a name as written; tokens are 16 lowercase hex digits.
struct ParsedName {
    std::string context_token, product_token;
    int kind = 0, tile = 0, level = 0, mode = 0, last = 0;
};
// Strict parse: seven fields separated by '_', ".qvb" at the end, tokens of
// 16 hex digits, decimal integers (a sign only on numbers) that fit an int.
DEM_API bool parse_tile_name(const std::string &name, ParsedName *out);

// A resolved name: the records it stands for, held until end_tile_read.
struct TileRead {
    vexa_t *ctx = nullptr;
    void *product = nullptr;
    int kind = 0, tile = 0, level = 0, mode = 0;
    unsigned long long entry = 0;
};
enum class Resolved { kHeld, kUnparsable, kKindOutOfRange, kUnknown };
// Parses and resolves a name; on kHeld the read holds its layer until
// end_tile_read. A kind outside 0..5 is reported before the tokens are
// looked at.
DEM_API Resolved begin_tile_read(const std::string &name, TileRead *out);
DEM_API void end_tile_read(const TileRead &read);

// One connection from the layer's pool slot `slot`: reading the slot and
// taking the connection happen under the lock with which the end of a
// layer empties the slot, so a pool is never used after it was emptied.
// Null (and *pool null) without a pool, from a closing pool or when no
// connection opens. Give it back with vexa_release_db on *pool.
DEM_API sqlite3 *borrow_pool_connection(vexa_t *ctx, int slot, vexa_db_pool_t **pool);
// Empties the slot under that lock and returns what it held.
DEM_API vexa_db_pool_t *take_pool(vexa_t *ctx, int slot);
// Opens a read-only pool on the data file of `data_kind` into an empty slot,
// under the same lock; true when the slot holds a pool afterwards.
bool open_pool(vexa_t *ctx, int slot, int data_kind);

}  // namespace qvb_scene
