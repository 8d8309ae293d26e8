// The contour records in memory: the list builders that grow levels, lines
// and points, and the free functions. Everything comes from the guarded heap.

#include <cstring>

#include "dem.h"

namespace {

// Grows an array of `T` from `capacity` to capacity x 2 + 10 slots, the new
// ones zero-filled; false (array untouched) when memory runs out.
template <class T>
bool grow(T *&array, int &capacity)
{
    // Starting from an empty array, the capacities run 0, 10, 30, 70.
    const int more = capacity * 2 + 10;
    auto *grown = static_cast<T *>(safe_realloc(array, sizeof(T) * static_cast<uint64_t>(more)));
    if (!grown) return false;
    std::memset(grown + capacity, 0, sizeof(T) * static_cast<size_t>(more - capacity));
    array = grown;
    capacity = more;
    return true;
}

void free_item(contour_item_t &item)
{
    safe_free(item.x);
    safe_free(item.y);
    // Zeroing the record along with freeing its arrays leaves no dangling pointer or stale point
    // count behind.
    item = contour_item_t{};
}

}  // namespace

extern "C" {

// A binary search finds either the level of exactly this height or the slot that keeps the heights
// ascending: with 1, 3, 5 and height 4, lo ends at 2 and the 5 moves up one. The returned pointer
// holds until another new level is inserted, which may shift or reallocate the array.
contour_level_t *contour_insert_level(contour_tile_t *tile, double height)
{
    if (!tile) return nullptr;
    int lo = 0, hi = tile->nlevel;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const double h = tile->levels[mid].height;
        if (h == height) return &tile->levels[mid];
        if (h < height)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (tile->nlevel + 1 > tile->capacity && !grow(tile->levels, tile->capacity)) return nullptr;
    std::memmove(tile->levels + lo + 1, tile->levels + lo, sizeof(contour_level_t) * size_t(tile->nlevel - lo));
    contour_level_t &level = tile->levels[lo];
    // After a shift the slot still holds the bytes of the level moved up; without this reset both
    // levels would own the same items array.
    level = contour_level_t{};
    level.height = height;
    ++tile->nlevel;
    return &level;
}

contour_item_t *contour_insert_item(contour_level_t *level, int n)
{
    if (!level) return nullptr;
    if (n < 0) n = 0;
    if (level->nitem + 1 > level->capacity && !grow(level->items, level->capacity)) return nullptr;
    contour_item_t &item = level->items[level->nitem];
    item = contour_item_t{};
    if (n > 0) {
        item.x = static_cast<double *>(safe_calloc(static_cast<uint64_t>(n), sizeof(double)));
        item.y = static_cast<double *>(safe_calloc(static_cast<uint64_t>(n), sizeof(double)));
        // nitem is raised further down, so a failed allocation leaves the level's line count as it
        // was.
        if (!item.x || !item.y) {
            free_item(item);
            return nullptr;
        }
    }
    item.capacity = n;
    ++level->nitem;
    return &item;
}

void contour_insert_point(contour_item_t *item, double x, double y)
{
    if (!item) return;
    // The capacity changes after both arrays have grown. If the second one fails, x is merely
    // longer than needed, the old capacity still holds for both, and the point is dropped.
    if (item->npoint + 1 > item->capacity) {
        const int more = item->capacity * 2 + 10;
        auto *nx = static_cast<double *>(safe_realloc(item->x, sizeof(double) * static_cast<uint64_t>(more)));
        if (!nx) return;
        item->x = nx;
        auto *ny = static_cast<double *>(safe_realloc(item->y, sizeof(double) * static_cast<uint64_t>(more)));
        if (!ny) return;
        item->y = ny;
        item->capacity = more;
    }
    item->x[item->npoint] = x;
    item->y[item->npoint] = y;
    ++item->npoint;
}

void vexa_free_contour_tile(contour_tile_t *tile)
{
    if (!tile) return;
    for (int i = 0; i < tile->nlevel; ++i) {
        contour_level_t &level = tile->levels[i];
        for (int j = 0; j < level.nitem; ++j) free_item(level.items[j]);
        safe_free(level.items);
    }
    safe_free(tile->levels);
    // col and row are kept, so the tile can be loaded again for the same place in the grid.
    tile->levels = nullptr;
    tile->nlevel = tile->capacity = 0;
}

void vexa_free_contour(contour_block_t *block)
{
    if (!block) return;
    if (block->tiles) {
        // nx and ny must still be the counts that tiles was allocated with, since they alone bound
        // this loop.
        const int64_t n = int64_t{block->nx} * block->ny;
        for (int64_t t = 0; t < n; ++t) vexa_free_contour_tile(&block->tiles[t]);
        safe_free(block->tiles);
    }
    *block = contour_block_t{};
}

}  // extern "C"
