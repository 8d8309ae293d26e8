// Small helpers of the TIN tests: one vertex or triangle appended to a tile.
#pragma once

#include <cstdint>

#include "vexa/tinstore.h"

namespace varelto::test {

inline int32_t add_vertex(vexa_t *ctx, int32_t tile, double x, double y, double z, int32_t level = 0)
{
    vertex_t v{};
    v.level = level;
    v.x = x;
    v.y = y;
    v.z = z;
    return vexa_insert_vertex(ctx, tile, &v);
}

inline int32_t add_tri(vexa_t *ctx, int32_t tile, int32_t a, int32_t b, int32_t c, int32_t level = 0)
{
    tri_t t{0, level, a, b, c};
    return vexa_insert_tri(ctx, tile, &t);
}

}  // namespace varelto::test
