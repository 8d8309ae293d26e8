// Camera poses of the oriented photos as plain text: image file name,
// centre and angles in degrees. Written under a temporary name and moved
// into place when complete.
#include <cstdio>

#include "dem.h"
#include "export/orientation/orientation_records.h"
#include "staged_file.h"

int vexa_export_bundle(vexa_t *ctx, const char *path)
{
    using namespace varelto::dem;
    if (!ctx || !path || !*path) return 0;
    varelto::StagedFile out(path);
    FILE *f = out.open();
    if (!f) return 0;
    const double deg = 57.29577951308232;
    int count = 0;
    for (int i = 0; i < ctx->npht && ctx->pht; ++i) count += oriented_photo(ctx->pht[i]) ? 1 : 0;
    std::fprintf(f, "# Cameras (%d)\n# PhotoID, X, Y, Z, Phi, Omega, Kappa\n", count);
    for (int i = 0; i < ctx->npht && ctx->pht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (!oriented_photo(p)) continue;
        std::fprintf(f, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\n", name_after_last_slash(p.path).c_str(), p.ori.xs,
                     p.ori.ys, p.ori.zs, p.ori.phi * deg, p.ori.omega * deg, p.ori.kapa * deg);
    }
    std::fprintf(f, "\n");
    return out.commit() ? 1 : 0;
}
