/*
 * Finds where scene vertices lie in a patch, samples patch pixels between their centres, and joins
 * the two to measure how far colours differ along seams. For each seam both end vertices are
 * placed in both patches, then the two images are read at matching points on the edge. Loading a
 * view's photo as RGB stands apart from this and yields plain pixel rows.
 */
#include <algorithm>
#include <cmath>

#include "mesh/texture_atlas/texture_atlas.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs {

bool patch_vertex_texcoord(const TextureScene &scene, const TexturePatch &patch, int vertex, TexturePoint &texcoord)
{
    // A patch without a view has no camera to project with, so its stored coordinates are searched
    // for the vertex. Corner j of the k-th face sits at 3 * k + j, and the first match wins.
    if (patch.view < 0) {
        for (size_t k = 0; k < patch.faces.size(); ++k) {
            const TextureFace &t = scene.faces[static_cast<size_t>(patch.faces[k])];
            const int c[3] = {t.a, t.b, t.c};
            for (int j = 0; j < 3; ++j)
                if (c[j] == vertex && 3 * k + j < patch.texcoords.size()) {
                    texcoord = patch.texcoords[3 * k + j];
                    return true;
                }
        }
        return false;
    }
    if (static_cast<size_t>(patch.view) >= scene.views.size() || vertex < 0 ||
        static_cast<size_t>(vertex) >= scene.vertices.size())
        return false;
    const TextureView &view = scene.views[static_cast<size_t>(patch.view)];
    const TextureVertex &v = scene.vertices[static_cast<size_t>(vertex)];
    const double p[3] = {v.x, v.y, v.z};
    double pixel[2], distance = 0;
    // Written as a negation so that a NaN distance is refused along with zero and negative ones.
    if (!view.camera.project(p, pixel, &distance) || !(distance > 0)) return false;
    if (patch.scaled) {
        // A vertex projected just outside the photo is moved onto its edge pixel; unscaled patches
        // keep the raw projection.
        pixel[0] = std::clamp(pixel[0], 0.0, static_cast<double>(view.width - 1));
        pixel[1] = std::clamp(pixel[1], 0.0, static_cast<double>(view.height - 1));
    }
    double u = pixel[0] - patch.x, w = pixel[1] - patch.y;
    if (patch.scaled) {
        // Scaling works on pixel edges, hence the half pixel added before and taken off after.
        // With u = 3, scale 0.5 and border 2: 3.5 * 0.5 - 0.5 + 2 = 3.25.
        u = (u + 0.5) * patch.scale_x - 0.5 + patch.border;
        w = (w + 0.5) * patch.scale_y - 0.5 + patch.border;
    }
    texcoord = {static_cast<float>(u), static_cast<float>(w)};
    return true;
}

std::array<float, 3> sample_patch_bilinear(const TexturePatch &patch, float x, float y)
{
    // The clamps below need an upper limit of at least 0, and the reads need the full buffer; a
    // patch without image therefore samples as black.
    if (patch.width < 1 || patch.height < 1 ||
        patch.pixels.size() < static_cast<size_t>(patch.width) * static_cast<size_t>(patch.height) * 3)
        return {0, 0, 0};
    x = std::clamp(x, 0.f, static_cast<float>(patch.width - 1));
    y = std::clamp(y, 0.f, static_cast<float>(patch.height - 1));
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    // In the last column or row the neighbour is the pixel itself, so nothing past the edge is
    // read.
    const int x1 = std::min(x0 + 1, patch.width - 1), y1 = std::min(y0 + 1, patch.height - 1);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    auto p = [&](int px, int py, int c) {
        return static_cast<float>(patch.pixels[(static_cast<size_t>(py) * patch.width + px) * 3 + c]);
    };
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[c] = (1 - fy) * ((1 - fx) * p(x0, y0, c) + fx * p(x1, y0, c)) +
                 fy * ((1 - fx) * p(x0, y1, c) + fx * p(x1, y1, c));
    return out;
}

double measure_seam_rms(const TextureScene &scene, const std::vector<TexturePatch> &patches,
                        const std::vector<TextureSeam> &seams, int64_t *samples)
{
    double sum = 0;
    int64_t values = 0;
    for (const TextureSeam &s : seams) {
        // The patch indices are used unchecked: seams must belong to this patch list in its
        // present order.
        const TexturePatch &a = patches[static_cast<size_t>(s.patch_a)], &b = patches[static_cast<size_t>(s.patch_b)];
        TexturePoint a0, a1, b0, b1;
        // A seam that either patch cannot place adds neither to the sum nor to the count.
        if (!patch_vertex_texcoord(scene, a, s.vertex_a, a0) || !patch_vertex_texcoord(scene, a, s.vertex_b, a1) ||
            !patch_vertex_texcoord(scene, b, s.vertex_a, b0) || !patch_vertex_texcoord(scene, b, s.vertex_b, b1))
            continue;
        for (int k = 0; k <= 4; ++k) {
            // t takes 0, 0.25, 0.5, 0.75 and 1, so both end vertices are sampled.
            const float t = k / 4.0f;
            const auto ca = sample_patch_bilinear(a, a0[0] + t * (a1[0] - a0[0]), a0[1] + t * (a1[1] - a0[1]));
            const auto cb = sample_patch_bilinear(b, b0[0] + t * (b1[0] - b0[0]), b0[1] + t * (b1[1] - b0[1]));
            for (int c = 0; c < 3; ++c) {
                const double d = static_cast<double>(ca[c]) - cb[c];
                sum += d * d;
            }
            values += 3;
        }
    }
    // Three values were counted per point, so one placed seam gives 15 values and 5 samples.
    if (samples) *samples = values / 3;
    // The mean runs over channels, not points: a difference of 3 in each channel gives 3. Without
    // samples the result is 0.
    return values ? std::sqrt(sum / static_cast<double>(values)) : 0.0;
}

bool load_view_rgb(const TextureScene &scene, int view, ViewRgb &image)
{
    // Resetting first drops the pixels of an earlier call; a stale `own` would hide a new
    // three-channel photo from rgb().
    image = ViewRgb{};
    if (view < 0 || static_cast<size_t>(view) >= scene.views.size()) return false;
    TextureImagePtr photo = get_texture_image(scene, scene.views[static_cast<size_t>(view)].photo_id);
    if (!photo || !photo->pixels() || photo->channels() < 3 || photo->image.depth != 1) return false;
    image.width = photo->width();
    image.height = photo->height();
    // Extra channels are dropped by copying the first three of each pixel. With four channels,
    // pixel 2 starts at byte 8 and lands at byte 6.
    if (photo->channels() > 3) {
        const size_t n = static_cast<size_t>(image.width) * image.height;
        const int ch = photo->channels();
        image.own.resize(n * 3);
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) image.own[i * 3 + c] = photo->pixels()[i * ch + c];
    }
    // Moved last because the copy above still reads through `photo`.
    image.image = std::move(photo);
    return true;
}

}  // namespace varelto::mvs
