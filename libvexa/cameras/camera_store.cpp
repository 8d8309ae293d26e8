// Cameras of the engine context: insertion (by name or direct) and removal.
// The array lives on the guarded heap and grows by exactly one record.
#include <cstring>

#include "core/records/record_array.h"
#include "vexa/cameras.h"

namespace {

int append_camera(vexa_t *ctx, cam_t *cam)
{
    int top = 0;
    for (int i = 0; i < ctx->ncam; ++i)
        if (ctx->cam[i].id > top) top = ctx->cam[i].id;
    if (!varelto::resize_records(ctx->cam, int64_t(ctx->ncam) + 1)) return 0;
    cam->id = top + 1;
    ctx->cam[ctx->ncam++] = *cam;
    return cam->id;
}

}  // namespace

extern "C" {

VEXA_API int vexa_insert_cam(vexa_t *ctx, cam_t *cam)
{
    if (!ctx || !cam) return 0;
    for (int i = 0; i < ctx->ncam; ++i)
        if (std::strncmp(ctx->cam[i].name, cam->name, sizeof cam->name) == 0) return ctx->cam[i].id;
    return append_camera(ctx, cam);
}

VEXA_API int vexa_insert_cam_direct(vexa_t *ctx, cam_t *cam)
{
    if (!ctx || !cam) return 0;
    return append_camera(ctx, cam);
}

VEXA_API int vexa_remove_cam(vexa_t *ctx, int id)
{
    if (!ctx) return 0;
    for (int i = 0; i < ctx->ncam; ++i)
        if (ctx->cam[i].id == id) {
            std::memmove(&ctx->cam[i], &ctx->cam[i + 1], sizeof(cam_t) * size_t(ctx->ncam - i - 1));
            --ctx->ncam;
            return 1;
        }
    return 0;
}

}  // extern "C"
