/*
 * Turns patches of mesh faces, each tied to a photo or to none, into square texture pages.
 * generate_texture_atlases sorts the patches by view, gives each its pixels and patch-local
 * coordinates, sharpens the photo ones and runs the seam steps; pack_texture_patches then copies
 * them into pages and normalises the coordinates. The caller's patch vector is the shared state:
 * stages edit it in place, and placements store indices into its sorted order, so it must not be
 * reordered once packed.
 */
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mesh/texture_atlas/texture_atlas.h"
#include "mesh/texture_colour/texture_colour.h"
#include "mesh/texture_images/texture_image_cache.h"
#include "vexa/records.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

using Colour = std::array<double, 3>;

// A scene vertex's colour: its own evidence when it has any, else the TIN
// vertex's bytes, else black.
Colour vertex_colour(const TextureScene &scene, int vertex)
{
    const TextureVertex &v = scene.vertices[static_cast<size_t>(vertex)];
    if (v.quality > 0)
        return {std::trunc(std::clamp(v.red, 0.0, 255.0)), std::trunc(std::clamp(v.green, 0.0, 255.0)),
                std::trunc(std::clamp(v.blue, 0.0, 255.0))};
    // tile counts from 0 but tin_id from 1, so tin_id 1 reads vertex[0]. A scene without an owner,
    // or a tile without vertices in memory, falls through to black.
    if (scene.owner && scene.owner->tile && scene.tile >= 0 && scene.tile < scene.owner->ntile) {
        const tile_t &t = scene.owner->tile[scene.tile];
        if (v.tin_id >= 1 && v.tin_id <= t.nvertex && t.vertex) {
            const vertex_t &tv = t.vertex[v.tin_id - 1];
            return {double(tv.red), double(tv.green), double(tv.blue)};
        }
    }
    return {0, 0, 0};
}

// The untextured patch: a 2P + 16 square ramp between its first face's
// corner colours, the face at (P, P), (P + 15, P), (P, P + 15).
void fill_untextured(const TextureScene &scene, TexturePatch &patch, int P)
{
    // With P = 4 the side is 24: the face's legs span pixels 4 to 19, which leaves 4 pixels of
    // ramp on each side. The patch must hold a face; the caller checks that before cutting.
    const int side = 2 * P + 16;
    patch.x = patch.y = 0;
    patch.width = patch.height = side;
    const TextureFace &f = scene.faces[static_cast<size_t>(patch.faces.front())];
    const float p = static_cast<float>(P);
    patch.texcoords[0] = {p, p};
    patch.texcoords[1] = {p + 15, p};
    patch.texcoords[2] = {p, p + 15};
    auto colour = [&](int vertex) {
        const Colour c = vertex_colour(scene, vertex);
        return ColourTriple{float(c[0]), float(c[1]), float(c[2])};
    };
    paint_untextured_patch(patch, colour(f.a), colour(f.b), colour(f.c));
}

// Shrinks a crop side by the divisor, rounding up, but keeps the faces' extent at about 2 pixels
// or more and never exceeds the side. Side 20, extent 4, divisor 8: the division gives 3, the
// minimum is 20 * 2 / 4 = 10, so 10 wins. A zero extent has a minimum of 1.
int reduced_side(int side, double extent, int divisor)
{
    const int mw = extent > 0 ? static_cast<int>(std::ceil(side * std::min(1.0, 2.0 / extent))) : 1;
    return std::min(std::max(static_cast<int>(std::ceil(static_cast<double>(side) / divisor)), mw), side);
}

// The textured patch: corners projected and clamped to the photo, the crop
// around them with P pixels of context, copied or reduced by D with a
// replicated border. False when the patch cannot be cut.
bool fill_textured(const TextureScene &scene, TexturePatch &patch, int P, int D, int &loaded_view, ViewRgb &image)
{
    if (static_cast<size_t>(patch.view) >= scene.views.size()) return false;
    const TextureView &view = scene.views[static_cast<size_t>(patch.view)];
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (size_t k = 0; k < patch.faces.size(); ++k) {
        const TextureFace &t = scene.faces[static_cast<size_t>(patch.faces[k])];
        const int c[3] = {t.a, t.b, t.c};
        for (int j = 0; j < 3; ++j) {
            const TextureVertex &v = scene.vertices[static_cast<size_t>(c[j])];
            const double p[3] = {v.x, v.y, v.z};
            double pixel[2], distance = 0;
            // One corner that does not project in front of the camera rejects the patch, and with
            // it the whole run. Written as !(distance > 0) so that NaN is rejected too.
            if (!view.camera.project(p, pixel, &distance) || !(distance > 0)) return false;
            // Clamping before the bounds are taken keeps lo and hi on the photo, so the crop below
            // contains every corner.
            pixel[0] = std::clamp(pixel[0], 0.0, static_cast<double>(view.width - 1));
            pixel[1] = std::clamp(pixel[1], 0.0, static_cast<double>(view.height - 1));
            patch.texcoords[3 * k + j] = {static_cast<float>(pixel[0]), static_cast<float>(pixel[1])};
            for (int a = 0; a < 2; ++a) {
                lo[a] = std::min(lo[a], pixel[a]);
                hi[a] = std::max(hi[a], pixel[a]);
            }
        }
    }
    // The right end is exclusive, hence the + 1. With lo 10.3, hi 20.6 and P = 4, x is 6 and the
    // end is 26, so the crop is 20 wide and covers pixels 6 to 25, unless the photo's edge cuts it
    // short.
    patch.x = std::max(0, static_cast<int>(std::floor(lo[0])) - P);
    patch.y = std::max(0, static_cast<int>(std::floor(lo[1])) - P);
    const int width = std::min(static_cast<int>(std::ceil(hi[0])) + P + 1, view.width) - patch.x;
    const int height = std::min(static_cast<int>(std::ceil(hi[1])) + P + 1, view.height) - patch.y;
    if (width < 1 || height < 1) return false;
    // From here the coordinates are relative to the crop's corner, no longer to the photo.
    for (TexturePoint &t : patch.texcoords) {
        t[0] -= static_cast<float>(patch.x);
        t[1] -= static_cast<float>(patch.y);
    }
    // Patches arrive grouped by view, so a photo is loaded once per run. The marker is cleared
    // first, so that a failed load cannot leave a half-changed image recorded as a loaded view.
    if (patch.view != loaded_view) {
        loaded_view = -1;
        if (!load_view_rgb(scene, patch.view, image)) return false;
        loaded_view = patch.view;
    }
    // The photo must be the one the view describes: never read outside it.
    if (patch.x + width > image.width || patch.y + height > image.height) return false;
    // Wraps the image's memory without copying; the constructor wants a non-const pointer, but the
    // pixels are just read through it.
    const cv::Mat photo(image.height, image.width, CV_8UC3, const_cast<uint8_t *>(image.rgb()));
    const cv::Mat crop = photo(cv::Rect(patch.x, patch.y, width, height));
    if (D < 2) {
        patch.width = width;
        patch.height = height;
        patch.pixels.resize(static_cast<size_t>(width) * height * 3);
        // The Mat already has the crop's size and type, so copyTo writes straight into
        // patch.pixels instead of allocating. The reduced branch relies on the same for
        // copyMakeBorder.
        cv::Mat out(height, width, CV_8UC3, patch.pixels.data());
        crop.copyTo(out);
        return true;
    }
    const int tw = reduced_side(width, hi[0] - lo[0], D), th = reduced_side(height, hi[1] - lo[1], D);
    // This border is added around the reduced crop, on top of the context the crop already holds,
    // and is at least 2 pixels even when P is 0.
    const int b = P >= 3 ? P : 2;
    cv::Mat reduced;
    cv::resize(crop, reduced, cv::Size(tw, th), 0, 0, cv::INTER_AREA);
    patch.width = tw + 2 * b;
    patch.height = th + 2 * b;
    patch.pixels.resize(static_cast<size_t>(patch.width) * patch.height * 3);
    cv::Mat out(patch.height, patch.width, CV_8UC3, patch.pixels.data());
    cv::copyMakeBorder(reduced, out, b, b, b, b, cv::BORDER_REPLICATE);
    patch.scaled = true;
    // The real ratio, not 1 / D, because rounding and the 2-pixel minimum change it: 21 pixels
    // reduced to 6 give 0.286, not 0.25.
    patch.scale_x = static_cast<float>(tw) / static_cast<float>(width);
    patch.scale_y = static_cast<float>(th) / static_cast<float>(height);
    patch.border = b;
    // Integers are pixel centres, so the half pixel is added before scaling and taken off after.
    // At scale 0.25 with b = 4, 9.5 becomes 10 * 0.25 - 0.5 + 4 = 6.
    for (TexturePoint &t : patch.texcoords)
        t = {(t[0] + 0.5f) * patch.scale_x - 0.5f + static_cast<float>(b),
             (t[1] + 0.5f) * patch.scale_y - 0.5f + static_cast<float>(b)};
    return true;
}

// Unsharp mask in place: each value moves away from its blurred neighbourhood by strength times
// the difference. At strength 0.5, a value of 100 over a blur of 90 becomes 105; results saturate
// to 0..255.
void sharpen_patch(TexturePatch &patch, double strength)
{
    cv::Mat image(patch.height, patch.width, CV_8UC3, patch.pixels.data()), blurred;
    cv::GaussianBlur(image, blurred, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REFLECT_101);
    cv::addWeighted(image, 1 + strength, blurred, -strength, 0, image);
}

// The smallest power of two that takes the longest side and the area at 90 % fill, capped at
// max_size. An area of 230400 needs 506, so 512. The cap may leave the page too small for all
// patches; the packer then opens another page.
int32_t page_side(int64_t longest, int64_t area, int32_t max_size)
{
    const int64_t side = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(area) / 0.9)));
    const int64_t need = std::max(longest, side);
    int64_t size = 1;
    while (size < need) size *= 2;
    return static_cast<int32_t>(std::min<int64_t>(size, max_size < 2 ? 1 : max_size));
}

// Copies a placed patch into its page with its faces and coordinates.
void copy_to_page(const TexturePatch &patch, const SkylinePacker::Placement &at, TextureAtlas &page)
{
    const int size = page.width;
    for (int i = 0; i < patch.height; ++i)
        for (int j = 0; j < patch.width; ++j) {
            // A rotated patch is transposed, not turned: its rows become page columns, so one 3
            // wide and 5 high takes 5 columns and 3 rows. The swap of u and v below must match
            // this.
            const int row = at.rotated ? at.y + j : at.y + i, col = at.rotated ? at.x + i : at.x + j;
            const uint8_t *src = &patch.pixels[(static_cast<size_t>(i) * patch.width + j) * 3];
            std::copy(src, src + 3, &page.pixels[(static_cast<size_t>(row) * size + col) * 3]);
        }
    const float s = static_cast<float>(size);
    for (size_t k = 0; k < patch.faces.size(); ++k) {
        AtlasFace face;
        face.face = patch.faces[k];
        for (int j = 0; j < 3; ++j) {
            const TexturePoint &t = patch.texcoords[3 * k + j];
            const float u = at.rotated ? t[1] : t[0], v = at.rotated ? t[0] : t[1];
            face.corner[j] = static_cast<int32_t>(page.texcoords.size());
            // Pixel centres over the page side: a patch at x = 10 with u = 5 on a 64-pixel page
            // gives 15.5 / 64. v grows with the row, without a flip, and corners are not shared
            // between faces.
            page.texcoords.push_back({(static_cast<float>(at.x) + u + 0.5f) / s, (static_cast<float>(at.y) + v + 0.5f) / s});
        }
        page.faces.push_back(face);
    }
}

}  // namespace

// Prints the time since the last mark and then moves the mark, so a figure covers one stage. The
// tile is printed counting from 1; a clock without a scene prints 0.
void log_atlas_stage(AtlasStageClock &clock, const char *stage)
{
    const auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "[Tessio texture atlas timing] tile=%d level=%d stage=%s seconds=%.3f patches=%zu\n",
                 clock.scene ? clock.scene->tile + 1 : 0, clock.scene ? clock.scene->level : 0, stage,
                 std::chrono::duration<double>(now - clock.mark).count(), clock.patches ? clock.patches->size() : 0);
    clock.mark = now;
}

// Fills one page at a time and carries what did not fit to the next, until nothing remains. On
// failure the pages already finished stay in atlases.
bool pack_texture_patches(const std::vector<TexturePatch> &patches, int32_t max_size, bool downscaled,
                          std::vector<TextureAtlas> &atlases)
{
    std::vector<size_t> remaining(patches.size());
    std::iota(remaining.begin(), remaining.end(), 0);
    while (!remaining.empty()) {
        int64_t longest = 1, area = 0;
        for (size_t p : remaining) {
            longest = std::max<int64_t>(longest, std::max(patches[p].width, patches[p].height));
            area += static_cast<int64_t>(patches[p].width) * patches[p].height;
        }
        // Sized from the patches still waiting, so later pages can be smaller than the first.
        const int32_t size = page_side(longest, area, max_size);
        // Large patches go first, while the page is still open; the stable sort keeps ties in
        // order, so the layout is repeatable.
        std::stable_sort(remaining.begin(), remaining.end(), [&](size_t a, size_t b) {
            return std::max(patches[a].width, patches[a].height) > std::max(patches[b].width, patches[b].height);
        });
        SkylinePacker packer(size);
        std::vector<std::pair<size_t, SkylinePacker::Placement>> placed;
        std::vector<size_t> next;
        for (size_t p : remaining) {
            SkylinePacker::Placement at;
            if (patches[p].width <= size && patches[p].height <= size &&
                packer.insert(patches[p].width, patches[p].height, at))
                placed.emplace_back(p, at);
            else
                next.push_back(p);
        }
        // A page that takes no patch would leave remaining unchanged and the loop endless.
        if (placed.empty()) return false;
        TextureAtlas page;
        page.downscaled = downscaled;
        page.width = page.height = size;
        page.pixels.assign(static_cast<size_t>(size) * size * 3, 0);
        for (const auto &[p, at] : placed) {
            copy_to_page(patches[p], at, page);
            // p indexes the caller's patches, not the sorted list of remaining ones.
            page.placements.push_back({static_cast<int32_t>(p), at});
        }
        atlases.push_back(std::move(page));
        remaining = std::move(next);
    }
    return true;
}

bool generate_texture_atlases(const TextureScene &scene, std::vector<TexturePatch> *patches_in,
                              const AtlasOptions &options, std::vector<TextureAtlas> *atlases, AtlasStats *stats)
{
    AtlasStageClock clock{&scene, patches_in, std::chrono::steady_clock::now()};
    // Reset before the argument check, so a failed call leaves default figures rather than those
    // of an earlier one.
    if (stats) *stats = AtlasStats{};
    if (!patches_in || !atlases) return false;
    atlases->clear();
    std::vector<TexturePatch> &patches = *patches_in;
    const int P = std::max(options.border, 0), D = std::max(options.scale_divisor, 1);
    // Brings each view's patches together, which the runs below depend on. Patches without a photo
    // have a negative view and come first.
    std::stable_sort(patches.begin(), patches.end(),
                     [](const TexturePatch &a, const TexturePatch &b) { return a.view < b.view; });

    // The patches of one view are cut from its photo by one worker, each
    // worker holding one photo at a time; each patch is cut as on its own.
    for (const TexturePatch &patch : patches)
        if (patch.faces.empty()) return false;
    std::vector<size_t> runs;  // first patch of each view's run, then the end
    // Views -1, -1, 3, 5, 5 give runs 0, 2, 3, 5, which is three runs. An empty list gives just
    // the end mark, so nruns is 0 and the cutting loop does nothing.
    for (size_t p = 0; p < patches.size(); ++p)
        if (p == 0 || patches[p].view != patches[p - 1].view) runs.push_back(p);
    runs.push_back(patches.size());
    const long long nruns = static_cast<long long>(runs.size()) - 1;
    // Sides are raised to 0 before the unsigned cast, so a negative size cannot wrap to a huge
    // one.
    uint64_t largest_view = 0;
    for (const TextureView &view : scene.views)
        largest_view = std::max<uint64_t>(largest_view, static_cast<uint64_t>(std::max(view.width, 0)) *
                                                            static_cast<uint64_t>(std::max(view.height, 0)));
    const int workers = parallel_worker_count(6 * largest_view + 16777216ull,
                                              static_cast<int>(std::min<long long>(std::max(nruns, 1LL), INT_MAX)));
    // A worker cannot return out of the parallel region, so failure is passed through this flag.
    // Relaxed order is enough because it guards no other data and the final test follows the
    // region's closing barrier.
    std::atomic<bool> cut{true};
#pragma omp parallel num_threads(workers)
    {
        // Declared inside the region, so each worker has its own photo and marker.
        int loaded_view = -1;
        ViewRgb image;
#pragma omp for schedule(dynamic, 1)
        // A run goes to one worker, so no two workers write the same patch; handing runs out
        // singly evens out their unequal lengths.
        for (long long r = 0; r < nruns; ++r) {
            for (size_t p = runs[static_cast<size_t>(r)]; p < runs[static_cast<size_t>(r) + 1]; ++p) {
                if (!cut.load(std::memory_order_relaxed)) break;
                TexturePatch &patch = patches[p];
                // The fill functions index three coordinates per face and set the scale fields
                // just when they reduce, so both are prepared here; otherwise values from an
                // earlier call would persist.
                patch.texcoords.assign(patch.faces.size() * 3, TexturePoint{0, 0});
                patch.scaled = false;
                patch.scale_x = patch.scale_y = 1;
                patch.border = 0;
                if (patch.view < 0)
                    fill_untextured(scene, patch, P);
                else if (!fill_textured(scene, patch, P, D, loaded_view, image))
                    cut = false;
            }
        }
    }
    if (!cut) return false;
    log_atlas_stage(clock, "load-and-crop");

    // Sharpening comes before the seams are measured, so the figures and corrections work on the
    // sharpened colours. Ramp patches are left out.
    if (options.sharpen > 0) {
        const long long n = static_cast<long long>(patches.size());
#pragma omp parallel for schedule(dynamic, 16)
        for (long long p = 0; p < n; ++p) {
            TexturePatch &patch = patches[static_cast<size_t>(p)];
            if (patch.view >= 0 && !patch.pixels.empty()) sharpen_patch(patch, options.sharpen);
        }
    }
    log_atlas_stage(clock, "sharpen");

    // The same seam list serves all three measurements, so their RMS values compare like with
    // like.
    const std::vector<TextureSeam> seams = collect_texture_seams(scene, patches, false);
    int64_t samples = 0;
    const double rms0 = measure_seam_rms(scene, patches, seams, &samples);
    log_atlas_stage(clock, "collect-and-measure-seams");
    if (options.global_seams) correct_texture_colors_global(scene, patches, seams, true);
    log_atlas_stage(clock, "global-seams");
    const double rms1 = measure_seam_rms(scene, patches, seams);
    log_atlas_stage(clock, "measure-global-seams");
    // Scales the radius to reduced pixels, rounding up and staying at 1 or more: radius 20 with D
    // = 4 gives 19 / 4 + 1 = 5, and radius 0 gives 1.
    const int radius = D < 2 ? std::max(options.local_radius, 1) : std::max(options.local_radius - 1, 0) / D + 1;
    if (options.local_seams) level_local_seams(scene, patches, seams, radius);
    log_atlas_stage(clock, "local-seams");
    const double rms2 = measure_seam_rms(scene, patches, seams);
    std::fprintf(stderr,
                 "[Tessio texture harmonization] seams=%zu samples=%lld rgb_rms=%.6f->%.6f->%.6f global=%d local=%d\n",
                 seams.size(), static_cast<long long>(samples), rms0, rms1, rms2, options.global_seams ? 1 : 0,
                 options.local_seams ? 1 : 0);
    log_atlas_stage(clock, "measure-local-seams");
    // Runs after the photo patches have been through both seam steps, and after the last
    // measurement, so the printed RMS does not include it.
    if (options.global_seams || options.local_seams) harmonize_untextured_patches(scene, patches);
    log_atlas_stage(clock, "fallback-seams");

    // Packing copies the pixels, so a colour change made to a patch after this would not reach its
    // page.
    const bool packed = pack_texture_patches(patches, options.max_size, D > 1, *atlases);
    log_atlas_stage(clock, "pack-and-copy");
    if (!packed) return false;

    if (stats) {
        stats->pages = static_cast<int32_t>(atlases->size());
        stats->seams = static_cast<int32_t>(seams.size());
        for (const TextureAtlas &a : *atlases) {
            stats->faces += static_cast<int32_t>(a.faces.size());
            stats->texcoords += static_cast<int32_t>(a.texcoords.size());
        }
    }
    return true;
}

}  // namespace varelto::mvs
