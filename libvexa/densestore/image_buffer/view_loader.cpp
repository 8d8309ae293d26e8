// Photos prepared as dense-stage views: loaded, undistorted, masked and
// decimated to the dense level, with their camera and, as asked, grey or
// colour pixels and depth and normal maps.

#include "view_loader.h"

#include <cstdio>
#include <cstring>

#include "vexa/cameras.h"

namespace varelto::densestore {
namespace {

constexpr int32_t kMaxLevel = 16;

// Resizes a buffer of the engine allocator to `bytes`, dropping its
// contents; false (buffer released) without memory.
template <class T>
bool resize(T *&buffer, int64_t count)
{
    safe_free(buffer);
    buffer = static_cast<T *>(safe_calloc(static_cast<uint64_t>(count), sizeof(T)));
    return buffer != nullptr;
}

template <class T>
void release(T *&buffer)
{
    safe_free(buffer);
    buffer = nullptr;
}

bool sample_is_zero(const uint8_t *sample, int depth)
{
    for (int b = 0; b < depth; ++b)
        if (sample[b]) return false;
    return true;
}

// Zeroes every photo pixel whose mask pixel's first sample is 0. A mask of
// another size, or with other than 1, 3 or 4 channels, is skipped with one
// line: reading it pixel for pixel would run past its end.
void apply_mask(vexa_t *ctx, int32_t id, Mat &photo)
{
    char path[1024];
    vexa_get_mask_path(ctx, id, path);
    if (!path[0] || !file_exists(path)) return;
    Mat mask{};
    vexa_init_image(&mask);
    if (vexa_load_image(&mask, path) && mask.data && mask.width > 0 && mask.height > 0) {
        const bool usable = mask.width == photo.width && mask.height == photo.height &&
                            (mask.channels == 1 || mask.channels == 3 || mask.channels == 4) &&
                            (mask.depth == 1 || mask.depth == 2);
        if (!usable) {
            std::fprintf(stderr, "load_src_image: mask %s skipped: %dx%d with %d channels, photo %d is %dx%d\n", path,
                         mask.width, mask.height, mask.channels, id, photo.width, photo.height);
            std::fflush(stderr);
        } else {
            const int64_t n = static_cast<int64_t>(photo.width) * photo.height;
            const int64_t mask_stride = static_cast<int64_t>(mask.channels) * mask.depth;
            const int64_t photo_stride = static_cast<int64_t>(photo.channels) * photo.depth;
            for (int64_t i = 0; i < n; ++i)
                if (sample_is_zero(mask.data + i * mask_stride, mask.depth))
                    std::memset(photo.data + i * photo_stride, 0, static_cast<size_t>(photo_stride));
        }
    }
    vexa_free_image(&mask);
}

// The photo loaded, undistorted, masked and decimated by 2^level.
bool prepare_photo(vexa_t *ctx, int32_t id, int32_t level, Mat &photo)
{
    const pht_t *p = vexa_get_pht(ctx, id);
    if (!p || level < 0 || level > kMaxLevel) return false;
    if (!vexa_load_image(&photo, p->path) || !photo.data || photo.width <= 0 || photo.height <= 0) return false;
    vexa_correct_image(ctx, id, &photo);
    apply_mask(ctx, id, photo);
    if (level > 0) vexa_downsample_image(&photo, 1 << level);
    return photo.width > 0 && photo.height > 0;
}

// Releases the four pixel and map buffers and zeroes the view; the spare
// buffer stays with it.
void clear_view(dense_image_t &image)
{
    void *spare = image.spare;
    release(image.depth);
    release(image.normal);
    release(image.gray);
    release(image.color);
    image = dense_image_t{};
    image.spare = spare;
}

int32_t read_depth(vexa_t *ctx, int32_t id, dense_image_t &image, ViewDepth depth, bool normals, sqlite3 *db)
{
    const int64_t n = static_cast<int64_t>(image.width) * image.height;
    if (!resize(image.depth, n) || (normals && !resize(image.normal, 3 * n))) return 0;
    if (db) return vexa_import_depth_db(ctx, id, &image, db);
    return depth == ViewDepth::final ? vexa_import_fdepth(ctx, id, &image) : vexa_import_depth(ctx, id, &image);
}

}  // namespace

int32_t load_view(vexa_t *ctx, int32_t id, dense_image_t &image, int32_t level, ViewPixels pixels, ViewDepth depth,
                  sqlite3 *db)
{
    if (!ctx) return 0;
    if (pixels == ViewPixels::none) {
        // Only the size of the photo at the level and its camera.
        const pht_t *p = vexa_get_pht(ctx, id);
        clear_view(image);
        if (!p || level < 0 || level > kMaxLevel || (p->width >> level) <= 0 || (p->height >> level) <= 0) return 0;
        image.width = p->width >> level;
        image.height = p->height >> level;
    } else {
        Mat photo{};
        vexa_init_image(&photo);
        const bool loaded = prepare_photo(ctx, id, level, photo);
        clear_view(image);
        if (!loaded) {
            vexa_free_image(&photo);
            return 0;
        }
        image.width = photo.width;
        image.height = photo.height;
        const int64_t n = static_cast<int64_t>(photo.width) * photo.height;
        // Pixels of a record the conversions do not take stay zero.
        const bool allocated = pixels == ViewPixels::gray ? resize(image.gray, n) : resize(image.color, 3 * n);
        if (allocated) {
            if (pixels == ViewPixels::gray)
                vexa_get_image_gray(&photo, image.gray);
            else
                vexa_get_image_color(&photo, image.color);
        }
        vexa_free_image(&photo);
        if (!allocated) {
            clear_view(image);
            return 0;
        }
    }
    if (!cal_param_KRT(ctx, id, &image)) {
        clear_view(image);
        return 0;
    }
    if (depth == ViewDepth::none) return 1;
    return read_depth(ctx, id, image, depth, pixels != ViewPixels::none, db);
}

}  // namespace varelto::densestore

using namespace varelto::densestore;

extern "C" {

int32_t load_src_image(vexa_t *ctx, int32_t id, dense_image_t *image, int32_t level)
{
    return image ? load_view(ctx, id, *image, level, ViewPixels::gray, ViewDepth::none, nullptr) : 0;
}

int32_t load_src_image_depth(vexa_t *ctx, int32_t id, dense_image_t *image, int32_t level, sqlite3 *db)
{
    return image ? load_view(ctx, id, *image, level, ViewPixels::gray, ViewDepth::working, db) : 0;
}

int32_t load_matched_image(vexa_t *ctx, int32_t id, dense_image_t *image, int32_t level, sqlite3 *db)
{
    return image ? load_view(ctx, id, *image, level, ViewPixels::color, ViewDepth::final, db) : 0;
}

int32_t load_depth_image(vexa_t *ctx, int32_t id, dense_image_t *image, int32_t level)
{
    return image ? load_view(ctx, id, *image, level, ViewPixels::none, ViewDepth::final, nullptr) : 0;
}

void vexa_free_dense_image(dense_image_t *image)
{
    if (!image) return;
    release(image->depth);
    release(image->normal);
    release(image->gray);
    release(image->color);
    safe_free(image->spare);
    image->spare = nullptr;
}

}  // extern "C"
