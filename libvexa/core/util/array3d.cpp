// Small 3D grids of byte, int or float cells, used by colour harmonising and
// epipolar resampling.

#include "vexa/util.h"

#include <cstdlib>
#include <cstring>

namespace {

// Common to the three typed resizers, which differ only in cell size. The block grows but never
// shrinks, and a successful call leaves every cell zero, so old contents are lost. A failing call
// returns before any field of the grid changes.
int resize(array3d_t *grid, int width, int height, int depth, int cell_bytes)
{
    if (!grid || width < 0 || height < 0 || depth < 0) return VEXA_THREAD_EINVAL;
    const long long bytes = static_cast<long long>(width) * height * depth * cell_bytes;
    // The capacity is kept in an int, so a larger byte count could not be recorded.
    if (bytes > 0x7fffffffLL) return VEXA_THREAD_ENOMEM;
    if (grid->capacity < bytes || (!grid->data && bytes > 0)) {
        void *grown = std::realloc(grid->data, static_cast<size_t>(bytes));
        if (!grown) return VEXA_THREAD_ENOMEM;
        grid->data = grown;
        grid->capacity = static_cast<int>(bytes);
    }
    grid->width = width;
    grid->height = height;
    grid->depth = depth;
    // Clears the whole capacity, including what a larger earlier grid left behind the new cells.
    if (grid->data && grid->capacity > 0) std::memset(grid->data, 0, static_cast<size_t>(grid->capacity));
    return VEXA_THREAD_OK;
}

// Guards every accessor: reads outside the grid give 0 and writes there do nothing. Note that y
// comes before x.
bool inside(const array3d_t *g, int y, int x, int z)
{
    return g && g->data && x >= 0 && y >= 0 && z >= 0 && x < g->width && y < g->height && z < g->depth;
}

// Cells run along x, then y, then z. With width 4 and height 3, y=1, x=2, z=1 gives (1*3+1)*4+2 =
// 18.
size_t index_of(const array3d_t *g, int y, int x, int z)
{
    return (static_cast<size_t>(z) * g->height + y) * g->width + x;
}

}  // namespace

extern "C" {

int array3d_resize_u8(array3d_t *grid, int width, int height, int depth)
{
    return resize(grid, width, height, depth, 1);
}

int array3d_resize_float(array3d_t *grid, int width, int height, int depth)
{
    return resize(grid, width, height, depth, 4);
}

int array3d_resize_int(array3d_t *grid, int width, int height, int depth)
{
    return resize(grid, width, height, depth, 4);
}

void array3d_set_int(array3d_t *grid, int y, int x, int z, int value)
{
    if (inside(grid, y, x, z)) static_cast<int *>(grid->data)[index_of(grid, y, x, z)] = value;
}

int array3d_get_int(const array3d_t *grid, int y, int x, int z)
{
    if (!inside(grid, y, x, z)) return 0;
    return static_cast<const int *>(grid->data)[index_of(grid, y, x, z)];
}

uint8_t array3d_get_u8(const array3d_t *grid, int y, int x, int z)
{
    if (!inside(grid, y, x, z)) return 0;
    return static_cast<const uint8_t *>(grid->data)[index_of(grid, y, x, z)];
}

void array3d_set_u8(array3d_t *grid, int y, int x, int z, uint8_t value)
{
    if (inside(grid, y, x, z)) static_cast<uint8_t *>(grid->data)[index_of(grid, y, x, z)] = value;
}

void array3d_set_float(array3d_t *grid, int y, int x, int z, float value)
{
    if (inside(grid, y, x, z)) static_cast<float *>(grid->data)[index_of(grid, y, x, z)] = value;
}

void array3d_get_float_column(const array3d_t *grid, int y, int x, float *out)
{
    // Testing z=0 covers the column, since the loop stops at depth. out needs room for depth
    // floats and stays untouched when the position is outside.
    if (!out || !inside(grid, y, x, 0)) return;
    const float *cells = static_cast<const float *>(grid->data);
    for (int z = 0; z < grid->depth; ++z) out[z] = cells[index_of(grid, y, x, z)];
}

}  // extern "C"
