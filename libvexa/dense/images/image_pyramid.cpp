// Grey pyramids of the scene images.
#include "dense/images/image_pyramid.h"

#include <algorithm>
#include <cstring>

#include "dense/depthmap/map_pixels.h"
#include "vexa/cameras.h"
#include "vexa/util.h"

namespace varelto::mvs {
namespace {

// Owns a raster record for the length of a scope.
struct ScopedImage {
    // Zeroed at the start because the destructor also runs when nothing was loaded into the
    // record.
    Mat m{};
    ~ScopedImage() { vexa_free_image(&m); }
};

// Sets to 0 every image pixel whose mask sample (the first of its mask
// pixel) is 0, over the overlap of the two.
void apply_mask(Mat &image, const Mat &mask)
{
    // Image pixels beyond the mask's edge keep their values.
    const int rows = std::min(mask.height, image.height);
    const int cols = std::min(mask.width, image.width);
    const size_t pixel_bytes = static_cast<size_t>(image.channels) * static_cast<size_t>(image.depth);
    const size_t mask_pixel = static_cast<size_t>(mask.channels) * static_cast<size_t>(mask.depth);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Rows are taken as packed, `width` pixels each without padding. The mask's pixel size
            // can differ from the image's, so each has its own offset.
            const uint8_t *m = mask.data + (static_cast<size_t>(r) * mask.width + c) * mask_pixel;
            // A 16-bit sample counts as 0 only when both bytes are 0; a value of 256 has one zero
            // byte and must keep its pixel.
            bool excluded = true;
            if (mask.depth == 1)
                excluded = m[0] == 0;
            else if (mask.depth == 2)
                excluded = m[0] == 0 && m[1] == 0;
            if (excluded)
                std::memset(image.data + (static_cast<size_t>(r) * image.width + c) * pixel_bytes, 0, pixel_bytes);
        }
}

}  // namespace

// Out-of-range indices go to the nearest level: with 3 levels, 7 gives level 2 and −1 gives level
// 0. The empty level is static so that the returned reference stays valid.
const ImageLevel &ImagePyramid::level(int k) const
{
    static const ImageLevel empty;
    if (levels.empty()) return empty;
    return levels[static_cast<size_t>(std::clamp(k, 0, static_cast<int>(levels.size()) - 1))];
}

// Counts pixels, one byte each: levels of 8 × 6, 4 × 3, 2 × 1 and 1 × 1 give 48 + 12 + 2 + 1 = 63.
uint64_t ImagePyramid::bytes() const
{
    uint64_t n = 0;
    for (const ImageLevel &l : levels) n += l.pixels.size();
    return n;
}

// Masks the picture as loaded and then corrects it; the other order would lay the mask over pixels
// that the correction has already changed. A mask that is absent or cannot be read does not fail
// the load. The caller frees `out`.
bool load_view_image(vexa_t *ctx, const SceneImage &image, Mat *out)
{
    if (!ctx || !out || !image.path || !image.path[0]) return false;
    if (!vexa_load_image(out, image.path)) return false;
    char mask_path[1024];
    // Makes the path read as empty if the call below writes nothing.
    mask_path[0] = '\0';
    vexa_get_mask_path(ctx, image.photo_id, mask_path);
    if (mask_path[0] && file_exists(mask_path)) {
        ScopedImage mask;
        if (vexa_load_image(&mask.m, mask_path) && mask.m.data) apply_mask(*out, mask.m);
    }
    vexa_correct_image(ctx, image.photo_id, out);
    return true;
}

FusionColorImage load_fusion_color(vexa_t *ctx, const SceneImage &image)
{
    FusionColorImage color;
    ScopedImage raster;
    if (!load_view_image(ctx, image, &raster.m) || raster.m.width <= 0 || raster.m.height <= 0) return color;
    color.width = raster.m.width;
    color.height = raster.m.height;
    color.bytes.assign(static_cast<size_t>(color.width) * static_cast<size_t>(color.height) * 3, 0);
    // A failed conversion resets the whole record, so no size remains beside unusable bytes. The
    // raster is freed on every return by its scope.
    if (!vexa_get_image_color(&raster.m, color.bytes.data())) color = FusionColorImage{};
    return color;
}

// Works like load_fusion_color with one grey byte per pixel; a failure at any step gives a default
// level.
ImageLevel load_gray_level(vexa_t *ctx, const SceneImage &image)
{
    ImageLevel level;
    ScopedImage raster;
    if (!load_view_image(ctx, image, &raster.m) || raster.m.width <= 0 || raster.m.height <= 0) return level;
    level.width = raster.m.width;
    level.height = raster.m.height;
    level.pixels.assign(static_cast<size_t>(level.width) * static_cast<size_t>(level.height), 0);
    if (!vexa_get_image_gray8(&raster.m, level.pixels.data())) level = ImageLevel{};
    return level;
}

// Averages blocks of 2 × 2 pixels. An odd last row or column is dropped, so a width of 5 becomes 2
// from columns 0 to 3, but a side of 1 stays 1.
ImageLevel downsample_level(const ImageLevel &src)
{
    ImageLevel out;
    if (src.pixels.empty() || src.width <= 0 || src.height <= 0) return out;
    out.width = std::max(src.width / 2, 1);
    out.height = std::max(src.height / 2, 1);
    out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            unsigned sum = 0, count = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int sx = 2 * x + dx, sy = 2 * y + dy;
                    // Happens only where a source side is 1. The block's first pixel is inside the
                    // source, so `count` is at least 1 and the division below is valid.
                    if (sx >= src.width || sy >= src.height) continue;
                    sum += src.pixels[static_cast<size_t>(sy) * static_cast<size_t>(src.width) + sx];
                    ++count;
                }
            // The mean is rounded down: 10, 10, 10 and 13 sum to 43 and give 10.
            out.pixels[static_cast<size_t>(y) * static_cast<size_t>(out.width) + x] =
                static_cast<uint8_t>(sum / count);
        }
    return out;
}

ImagePyramid build_image_pyramid(vexa_t *ctx, const Scene &scene, int index, const DepthOptions &options)
{
    ImagePyramid p;
    if (index < 0 || static_cast<size_t>(index) >= scene.images.size()) return p;
    ImageLevel level = load_gray_level(ctx, scene.images[static_cast<size_t>(index)]);
    // An image that cannot be loaded still gets its index, with no levels, unlike an index outside
    // the scene.
    if (level.empty()) {
        p.image_index = index;
        return p;
    }
    // Halves once for each doubling needed to reach the step, rounding up: 4 goes to 2 and 1, two
    // halvings; 5 goes to 3, 2 and 1, three halvings.
    for (int s = std::max(options.sample_step, 1); s > 1; s = (s + 1) / 2) {
        level = downsample_level(level);
        if (level.empty()) return p;
    }
    p.image_index = index;
    const size_t n = static_cast<size_t>(std::max(options.pyramid_levels, 1));
    p.levels.push_back(std::move(level));
    while (p.levels.size() < n) {
        ImageLevel next = downsample_level(p.levels.back());
        if (next.empty()) break;
        // Halving 1 × 1 gives 1 × 1 again, so without this stop the loop would add equal levels up
        // to `n`. From 8 × 6 with 10 levels requested it ends after 4.
        const bool last = next.width == 1 && next.height == 1;
        p.levels.push_back(std::move(next));
        if (last) break;
    }
    return p;
}

// Returns the colour at the centre of the image area that a map pixel covers, or mid grey when the
// image is empty or holds too few bytes.
std::array<uint8_t, 3> sample_color(const FusionColorImage &image, int map_width, int map_height, int column, int row)
{
    const int W = image.width, H = image.height;
    if (W <= 0 || H <= 0 || image.bytes.size() < static_cast<size_t>(W) * static_cast<size_t>(H) * 3)
        return {128, 128, 128};
    // The map pixel's reduction (map_scale): 187 map rows over 750 image rows
    // stand for rows of four.
    const int x = std::clamp(static_cast<int>((column + 0.5) * map_scale(map_width, W)), 0, W - 1);
    // The half moves to the middle of the pixel: at a scale of 4, row 3 covers image rows 12 to 15
    // and reads row 14. The clamp keeps the result inside the image.
    const int y = std::clamp(static_cast<int>((row + 0.5) * map_scale(map_height, H)), 0, H - 1);
    const uint8_t *p = &image.bytes[(static_cast<size_t>(y) * static_cast<size_t>(W) + x) * 3];
    return {p[0], p[1], p[2]};
}

}  // namespace varelto::mvs
