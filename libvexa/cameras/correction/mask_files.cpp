// Per-photo mask files: 8-bit RGB PNGs beside the project, white where later
// stages may use a pixel, black where they must ignore it.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/path_util.h"
#include "vexa/geometry.h"
#include "vexa/cameras.h"

namespace {

constexpr size_t kMaskPathMax = 1024;

// <project folder>/mask/<item>_mask.png. The item is the photo id when side
// files are named by id, so that photos of the same file name in different
// folders keep masks of their own; otherwise the image's base name.
std::string mask_path(vexa_t *ctx, const pht_t &pht)
{
    const std::string_view project(ctx->path, strnlen(ctx->path, sizeof ctx->path));
    const std::string_view stem = varelto::file_stem(project);
    if (stem.empty()) return {};
    std::string item;
    if (ctx->pathuseid) {
        item = std::to_string(pht.id);
    } else {
        const std::string_view image(pht.path, strnlen(pht.path, sizeof pht.path));
        item = varelto::file_stem(image);
    }
    if (item.empty()) return {};
    const std::string folder = varelto::path_join(varelto::parent_folder(project), stem);
    std::string path = varelto::path_join(varelto::path_join(folder, "mask"), item + "_mask.png");
    if (path.size() >= kMaskPathMax) return {};
    return path;
}

}  // namespace

extern "C" {

VEXA_API void vexa_get_mask_path(vexa_t *ctx, int id, char *buf)
{
    if (!buf) return;
    buf[0] = '\0';
    const pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht) return;
    const std::string path = mask_path(ctx, *pht);
    if (path.empty()) return;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    createdir(buf);
}

VEXA_API int vexa_gen_mask(vexa_t *ctx, int id, int n, const double *vertices)
{
    const pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht) return 0;
    const int W = pht->width, H = pht->height;
    char path[kMaskPathMax];
    vexa_get_mask_path(ctx, id, path);
    if (!path[0] || W <= 0 || H <= 0) return 0;

    std::vector<point2d_t> pts;
    if (vertices && n > 0)
        for (int k = 0; k < n; ++k) pts.push_back({vertices[2 * k], vertices[2 * k + 1]});
    const polygon2d_t poly{static_cast<int32_t>(pts.size()), pts.data()};

    Mat mask{};
    vexa_init_image(&mask);
    if (vexa_reset_image(&mask, W, H, 3, 1) != 1) return 0;
    std::memset(mask.data, 0, size_t(mask.size));
    uint8_t *data = mask.data;
    // Only pixels strictly inside turn white; the boundary stays black.
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < H; ++i) {
        for (int j = 0; j < W; ++j) {
            const point2d_t p{double(j), double(i)};
            if (point_in_polygon2d(&p, &poly) == VEXA_PIP_INSIDE) std::memset(data + (size_t(i) * W + j) * 3, 255, 3);
        }
    }
    const int ok = vexa_save_image(&mask, path);
    vexa_free_image(&mask);
    return ok == 1 ? 1 : 0;
}

VEXA_API int vexa_reset_mask(vexa_t *ctx, int id)
{
    char path[kMaskPathMax];
    vexa_get_mask_path(ctx, id, path);
    if (!path[0] || !file_exists(path)) return 0;
    remove_file(path);
    return 1;
}

VEXA_API int vexa_reverse_mask(vexa_t *ctx, int id)
{
    char path[kMaskPathMax];
    vexa_get_mask_path(ctx, id, path);
    if (!path[0] || !file_exists(path)) return 0;
    Mat mask{};
    vexa_init_image(&mask);
    int result = 1;
    if (vexa_load_image(&mask, path) == 1 && mask.depth == 1) {
        // Every sample of the file, whatever its channel count (a grey mask
        // made elsewhere stays a grey mask).
        const int H = mask.height;
        const size_t row = size_t(mask.width) * mask.channels;
        uint8_t *data = mask.data;
#pragma omp parallel for schedule(static)
        for (int i = 0; i < H; ++i)
            for (size_t k = 0; k < row; ++k) data[size_t(i) * row + k] = uint8_t(255 - data[size_t(i) * row + k]);
        result = vexa_save_image(&mask, path) == 1 ? 1 : 0;
    }
    vexa_free_image(&mask);
    return result;
}

}  // extern "C"
