// Removal of structure-from-motion points that too few observations fit.
#include <algorithm>
#include <cmath>

#include "vexa/orientation.h"

// Returns the number of points in the context, not the number removed. Removal clears coord and
// leaves the point and its observations in place.
extern "C" VEXA_API int32_t vexa_remove_outlier_wpt(vexa_t *ctx)
{
    if (!ctx)
        return 0;
    vexa_begin_prog(ctx, ctx->nwpt, "Removing outlier points...");
    for (int i = 0; i < ctx->nwpt; ++i) {
        vexa_step_prog(ctx, nullptr);
        wpt_t &w = ctx->wpt[i];
        if (w.type != 5 || !w.coord)
            continue;
        bool outlier = w.nxpt < 2;
        if (!outlier) {
            int j = 0;
            double R = 0.0, T = 0.0;
            for (int k = 0; k < w.nxpt; ++k) {
                const xpt_t &o = w.xpt[k];
                const pht_t *photo = vexa_get_pht(ctx, o.iphoto);
                // Only observations in oriented photos with sfm_state 1 count towards the two that
                // are needed.
                if (!photo || photo->scale <= 0 || o.sfm_state != 1)
                    continue;
                ++j;
                R += o.u1 * o.u1 + o.v1 * o.v1;
                T += 0.002 * std::max(photo->width, photo->height);
            }
            // The rms is held against three times the mean tolerance: photos of 4000 pixels give
            // 8, so the limit is 24. The negated form makes a NaN residual an outlier.
            outlier = j < 2 || !(std::sqrt(R / j) <= 3.0 * (T / j));
        }
        if (outlier)
            w.coord = 0;
    }
    ctx->windex_valid = 0;
    vexa_build_windex(ctx);
    vexa_update_vis(ctx);
    vexa_end_prog(ctx);
    return ctx->nwpt;
}
