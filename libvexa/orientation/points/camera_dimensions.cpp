// The check that photos, cameras and calibrations agree on image sizes.
#include <cmath>
#include <map>
#include <utility>

#include "orientation/log/ori_log.h"
#include "vexa/orientation.h"

using varelto::orientation::ori_log;

namespace {

bool finite_parameters(const cam_param_t &c)
{
    // Zero is allowed for fx and fy, so a parameter set that was never filled in passes; NaN and
    // infinity do not.
    return std::isfinite(c.fx) && std::isfinite(c.fy) && c.fx >= 0.0 && c.fy >= 0.0 && std::isfinite(c.cx) &&
           std::isfinite(c.cy) && std::isfinite(c.k1) && std::isfinite(c.k2) && std::isfinite(c.k3) &&
           std::isfinite(c.k4) && std::isfinite(c.p1) && std::isfinite(c.p2);
}

bool size_differs(int camera_size, int photo_size)
{
    // A camera size of zero or less means not set and agrees with any photo.
    return camera_size > 0 && camera_size != photo_size;
}

}  // namespace

// Checks every photo first and writes only when all have passed, so a failure leaves the camera
// sizes untouched. With cameras but no photos the result is 1.
extern "C" VEXA_API int32_t vexa_validate_camera_dimensions(vexa_t *ctx)
{
    if (!ctx || ctx->ncam < 1)
        return 0;
    std::map<int, std::pair<int, int>> shared;  // camera id -> first photo's size
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        const cam_t *cam = vexa_get_cam(ctx, p.icam);
        if (!cam || p.width <= 0 || p.height <= 0)
            return 0;
        if (!finite_parameters(cam->nominal) || !finite_parameters(cam->calib))
            return 0;
        // emplace keeps an existing entry, so each photo is compared with the first one of its
        // camera: 4000 x 3000 followed by 3000 x 4000 is refused.
        const auto first = shared.emplace(cam->id, std::make_pair(p.width, p.height)).first->second;
        if (first.first != p.width || first.second != p.height) {
            ori_log("[ORI] invalid shared camera=%d: inconsistent image dimensions\n", cam->id);
            return 0;
        }
        if (size_differs(cam->nominal.width, p.width) || size_differs(cam->nominal.height, p.height) ||
            size_differs(cam->calib.width, p.width) || size_differs(cam->calib.height, p.height)) {
            ori_log("[ORI] invalid camera=%d: calibration/image dimension mismatch\n", cam->id);
            return 0;
        }
    }
    // Sizes that were not set are filled in from the photos. The camera lookup needs no test here
    // because the first loop returned on a missing camera.
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        cam_t *cam = vexa_get_cam(ctx, p.icam);
        cam->nominal.width = cam->calib.width = p.width;
        cam->nominal.height = cam->calib.height = p.height;
    }
    return 1;
}
