// Grid coordinates of the dense stage shared by the cluster and view code.
#pragma once

#include "vexa/records.h"

namespace varelto::densestore {

// The grid coordinates of a project point: (P - origin) / (unit * res) on
// each axis, so one unit is one tile edge.
inline void to_grid(const vexa_t *ctx, double x, double y, double z, double g[3])
{
    const double edge = static_cast<double>(ctx->unit) * ctx->res;
    g[0] = (x - ctx->minx) / edge;
    g[1] = (y - ctx->miny) / edge;
    g[2] = (z - ctx->minz) / edge;
}

// True when the context holds a usable grid (positive cell size and unit).
inline bool grid_usable(const vexa_t *ctx)
{
    return ctx->unit > 0 && ctx->res > 0;
}

}  // namespace varelto::densestore
