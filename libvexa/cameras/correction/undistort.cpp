// Undistortion of photos through their camera's calibrated model, the colour
// gains of the harmonising step, and the two batch forms: undistorted side
// files, and replacement of distorted photos by undistorted copies.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/path_util.h"
#include "geometry/camera_frames.h"
#include "undistort.h"
#include "vexa/store.h"
#include "vexa/geometry.h"
#include "vexa/cameras.h"

namespace varelto::undistortion {

namespace {

// Bilinear sample of one channel: each of the four terms is truncated on its
// own before the sum, so that the result matches the engine's other
// undistorted products to the grey level.
template <typename Sample>
void resample(const Sample *src, Sample *dst, int W, int H, int C, const cam_param_t &cam, uint8_t *map)
{
    const geometry::Focal f = geometry::focal_of(cam);
    // The principal point cam.cx, cam.cy is an offset from the image centre, so the half sizes
    // convert between it and pixel indices.
    const double half_w = cam.width / 2.0, half_h = cam.height / 2.0;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < H; ++i) {
        // Camera y points up while rows count down, hence the reversed sign of i here and the
        // minus in ys below.
        const double yn = (half_h - i - cam.cy) / f.fy;
        for (int j = 0; j < W; ++j) {
            const double xn = (j - half_w - cam.cx) / f.fx;
            double dx = 0.0, dy = 0.0;
            distort(xn, yn, cam.type, cam.k1, cam.k2, cam.k3, cam.k4, cam.p1, cam.p2, &dx, &dy);
            // The loop runs over output pixels and looks up where each came from, so the output
            // has no holes. distort gives a displacement in focal units: with f.fx = 1000 and dx =
            // 0.01 the source lies 10 columns to the right.
            const double xs = j + f.fx * dx, ys = i - f.fy * dy;
            // Far outside (or not a number): no source. Checked in double so
            // that the integer conversion below is always defined.
            if (!(xs > 2.0 && xs < W - 3.0 && ys > 2.0 && ys < H - 3.0)) continue;
            const int o = static_cast<int>(xs), t = static_cast<int>(ys);
            // After truncation the source must keep three pixels from each edge, which also keeps
            // the neighbours o + 1 and t + 1 inside. A position of xs = 2.5 passes the first test
            // but gives o = 2 and is dropped here.
            if (o < 3 || o > W - 4 || t < 3 || t > H - 4) continue;
            const size_t out = (size_t(i) * W + j) * C;
            // The map has one byte per pixel whatever the channel count: 255 where a source was
            // found, 0 elsewhere.
            if (map) map[size_t(i) * W + j] = 255;
            const float u = static_cast<float>(xs - o), v = static_cast<float>(ys - t);
            const Sample *p00 = src + (size_t(t) * W + o) * C;  // (o, t)
            const Sample *p10 = p00 + C;                         // (o+1, t)
            const Sample *p01 = p00 + size_t(W) * C;             // (o, t+1)
            const Sample *p11 = p01 + C;                         // (o+1, t+1)
            for (int c = 0; c < C; ++c) {
                // Truncating each term can lose a few levels: four samples of 101 with u = v = 0.5
                // give 25 each, so 100 instead of 101. Rounding the sum once would change the
                // output.
                const int s = static_cast<int>(p01[c] * (1 - u) * v) + static_cast<int>(p00[c] * (1 - u) * (1 - v)) +
                              static_cast<int>(p10[c] * u * (1 - v)) + static_cast<int>(p11[c] * u * v);
                dst[out + c] = static_cast<Sample>(s);
            }
        }
    }
}

// Both ranges include their ends. A gain of 0, as in a zero-filled record, fails the test, so it
// cannot turn a photo black.
bool gain_ok(float gain, float bias)
{
    return std::isfinite(gain) && std::isfinite(bias) && gain >= 0.25f && gain <= 4.0f && bias >= -100.0f &&
           bias <= 100.0f;
}

}  // namespace

// One band out of range rejects all three, since correcting only some bands would shift the
// colours. The arrays are filled even when the result is false, so callers must check it before
// using them.
bool photo_gains(const pht_t &pht, float gains[3], float biases[3])
{
    gains[0] = pht.a1, gains[1] = pht.a2, gains[2] = pht.a3;
    biases[0] = pht.hb1, biases[1] = pht.hb2, biases[2] = pht.hb3;
    for (int b = 0; b < 3; ++b)
        if (!gain_ok(gains[b], biases[b])) return false;
    return true;
}

// Works in place for 8-bit and 16-bit samples. If given, map must hold width * height bytes. On
// false, neither the image nor the map has been changed.
bool undistort_image(const cam_param_t &cam, Mat &image, uint8_t *map)
{
    const int W = image.width, H = image.height, C = image.channels, D = image.depth;
    if (!image.data || W <= 0 || H <= 0 || C <= 0 || (D != 1 && D != 2)) return false;
    const size_t bytes = size_t(W) * H * C * D;
    // The copy back writes this many bytes, so both the stated size and the capacity must cover
    // them.
    if (bytes > size_t(image.size) || bytes > size_t(image.capacity)) return false;
    // Zero-filled because resample skips pixels without a source; they come out black. A separate
    // buffer is needed since a source pixel may be read after its own position has been computed.
    void *scratch = std::calloc(bytes, 1);
    if (!scratch) return false;
    if (map) std::memset(map, 0, size_t(W) * H);
    if (D == 1)
        resample(image.data, static_cast<uint8_t *>(scratch), W, H, C, cam, map);
    else
        resample(reinterpret_cast<const uint16_t *>(image.data), static_cast<uint16_t *>(scratch), W, H, C, cam,
                 map);
    std::memcpy(image.data, scratch, bytes);
    std::free(scratch);
    return true;
}

// Keeps the original extension, so the copy stays in a format named like its source. With ids in
// use, photo 12 stored as IMG.7.JPG becomes 12.JPG; a name without a dot becomes just 12.
std::string raw_target_path(const vexa_t &ctx, const pht_t &pht, std::string_view folder)
{
    const std::string_view path(pht.path, strnlen(pht.path, sizeof pht.path));
    const std::string_view name = file_name(path);
    if (!ctx.pathuseid) return path_join(folder, name);
    const size_t dot = name.rfind('.');
    std::string item = std::to_string(pht.id);
    if (dot != std::string_view::npos) item += name.substr(dot);
    return path_join(folder, item);
}

}  // namespace varelto::undistortion

namespace {

using namespace varelto::undistortion;

// The undistorted copy must read back with the image's size and layout.
bool written_and_readable(const char *path, const Mat &image)
{
    Mat check{};
    vexa_init_image(&check);
    // Compares dimensions and channels, not pixel values, so a lossy format passes too.
    const bool ok = vexa_load_image(&check, path) == 1 && check.width == image.width &&
                    check.height == image.height && check.channels == image.channels;
    vexa_free_image(&check);
    return ok;
}

// The project's "undist" folder (dir/name/undist), created; empty without a
// project.
std::string undist_folder(const vexa_t *ctx)
{
    const std::string_view path(ctx->path, strnlen(ctx->path, sizeof ctx->path));
    const std::string_view stem = varelto::file_stem(path);
    if (stem.empty()) return {};
    const std::string folder =
        varelto::path_join(varelto::path_join(varelto::parent_folder(path), stem), "undist");
    // The trailing slash marks undist itself as a folder rather than a file name at the end of the
    // path.
    createdir((folder + "/").c_str());
    return folder;
}

}  // namespace

extern "C" {

// Changes the first three channels of 8-bit images; other depths and images with fewer channels
// are left untouched without a message.
VEXA_API void apply_colour_gains(Mat *image, const float gains[3], const float biases[3])
{
    if (!image || !image->data || !gains || !biases || image->width <= 0 || image->height <= 0 ||
        image->channels < 3 || image->depth != 1)
        return;
    const int W = image->width, H = image->height, C = image->channels;
    if (size_t(W) * H * C > size_t(image->size)) return;
    uint8_t *data = image->data;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < H; ++i) {
        uint8_t *row = data + size_t(i) * W * C;
        for (int j = 0; j < W; ++j) {
            uint8_t *px = row + size_t(j) * C;
            if (px[0] == 0 && px[1] == 0 && px[2] == 0) continue;  // the no-source border stays black
            for (int b = 0; b < 3; ++b) {
                const float v = px[b] * gains[b] + biases[b];
                // The negated comparison sends NaN to 0 along with negative values, so the cast
                // only sees numbers in range. The fraction is cut: 101 * 1.5 - 10 = 141.5 gives
                // 141, and 200 * 1.5 = 300 is held at 255.
                px[b] = !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<uint8_t>(v);
            }
        }
    }
}

// Undistortion comes first so that the border it leaves is exactly black when the gains are
// applied and is skipped by them. Unusable gains do not count as failure: the image is still
// undistorted and 1 is returned.
VEXA_API int vexa_correct_image_with_mask(vexa_t *ctx, int id, Mat *image, uint8_t *map)
{
    const pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht || !image) return 0;
    const cam_t *cam = vexa_get_cam(ctx, pht->icam);
    if (!cam) return 0;
    if (!undistort_image(cam->calib, *image, map)) return 0;
    float gains[3], biases[3];
    if (photo_gains(*pht, gains, biases)) apply_colour_gains(image, gains, biases);
    return 1;
}

VEXA_API int vexa_correct_image(vexa_t *ctx, int id, Mat *image)
{
    return vexa_correct_image_with_mask(ctx, id, image, nullptr);
}

// Returns the number of photos selected, not the number written; single failures are reported on
// stderr and do not stop the others.
VEXA_API int vexa_correct_images(vexa_t *ctx, int overwrite)
{
    if (!ctx || !ctx->path[0]) return 0;
    undist_folder(ctx);
    // Lookups inside the parallel loop must only read the photo index.
    vexa_build_pindex(ctx);
    std::vector<int> ids;
    std::vector<std::string> targets;
    for (int i = 0; i < ctx->npht; ++i) {
        char buf[VEXA_DAT_PATH_MAX];
        vexa_get_crt_path(ctx, ctx->pht[i].id, buf);
        if (!buf[0]) continue;  // no side-file name for this photo
        // Without overwrite an existing file counts as done, so a cancelled batch can be continued
        // by calling again.
        if (!overwrite && file_exists(buf)) continue;
        ids.push_back(ctx->pht[i].id);
        targets.emplace_back(buf);
    }
    const int n = static_cast<int>(ids.size());
    if (n == 0) return 0;
    vexa_begin_prog(ctx, n, "Correcting image...");
#pragma omp parallel for schedule(static)
    for (int k = 0; k < n; ++k) {
        // An OpenMP loop cannot be left with break, so after a cancel the remaining iterations
        // just pass through.
        if (vexa_prog_cancelled(ctx)) continue;
        const pht_t *pht = vexa_get_pht(ctx, ids[k]);
        Mat image{};
        vexa_init_image(&image);
        if (!pht || vexa_load_image(&image, pht->path) != 1) {
            std::fprintf(stderr, "vexa_correct_images: cannot read the image of photo %d\n", ids[k]);
        } else if (vexa_correct_image(ctx, ids[k], &image) != 1) {
            std::fprintf(stderr, "vexa_correct_images: photo %d has no camera; no undistorted copy\n", ids[k]);
        } else if (vexa_save_image(&image, targets[k].c_str()) != 1) {
            std::fprintf(stderr, "vexa_correct_images: cannot write %s\n", targets[k].c_str());
        }
        vexa_free_image(&image);
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_prog(ctx);
    return n;
}

// Replaces photos for good: each selected one is undistorted into the undist folder and its record
// is pointed at the copy. A camera's nominal distortion is cleared afterwards, once all its
// selected photos are done. Returns the number selected, including those that failed.
VEXA_API int vexa_correct_raw_images(vexa_t *ctx)
{
    if (!ctx || !ctx->path[0]) return 0;
    const vexa_sbacfg_t &s = ctx->sbacfg;
    // Nothing is done while any of these five settings is on.
    if (s.k1 || s.k2 || s.k3 || s.k4 || s.p1) return 0;
    const std::string folder = undist_folder(ctx);
    if (folder.empty()) return 0;
    vexa_build_pindex(ctx);

    struct Job {
        int id;
        int cam;
        std::string target;
        bool ok = false;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        const cam_t *cam = vexa_get_cam(ctx, p.icam);
        // Written as a negated comparison so that a NaN coefficient is left out as well as one of
        // 1e-6 or less in size.
        if (!cam || !(std::fabs(cam->nominal.k1) > 1e-6)) continue;
        jobs.push_back({p.id, p.icam, raw_target_path(*ctx, p, folder)});
    }
    const int n = static_cast<int>(jobs.size());
    if (n == 0) return 0;

    // Two photos of the same file name (in different folders) would write
    // one file: only the first keeps the name, the others fail.
    std::set<std::string> taken;
    std::vector<char> duplicate(n, 0);
    // Settled before the parallel loop, so which photo keeps the name depends on table order and
    // not on thread timing.
    for (int k = 0; k < n; ++k)
        if (!taken.insert(jobs[k].target).second) {
            duplicate[k] = 1;
            std::fprintf(stderr, "vexa_correct_raw_images: photo %d would overwrite %s; left as it is\n", jobs[k].id,
                         jobs[k].target.c_str());
        }

    vexa_begin_prog(ctx, n, "Correcting raw image...");
#pragma omp parallel for schedule(static)
    for (int k = 0; k < n; ++k) {
        Job &job = jobs[k];
        if (vexa_prog_cancelled(ctx)) continue;
        pht_t *pht = vexa_get_pht(ctx, job.id);
        if (pht && !duplicate[k]) {
            // The photo already points at its copy, and undistorting that again would distort it.
            // Counting it as done lets a run after a cancel complete the camera.
            if (job.target == pht->path) {
                job.ok = true;  // replaced by an earlier run
            } else if (job.target.size() >= sizeof pht->path) {
                std::fprintf(stderr, "vexa_correct_raw_images: path too long: %s\n", job.target.c_str());
            } else {
                Mat image{};
                vexa_init_image(&image);
                if (vexa_load_image(&image, pht->path) != 1) {
                    std::fprintf(stderr, "vexa_correct_raw_images: cannot read %s\n", pht->path);
                } else if (vexa_correct_image(ctx, job.id, &image) == 1 &&
                           vexa_save_image(&image, job.target.c_str()) == 1 &&
                           written_and_readable(job.target.c_str(), image)) {
                    // The record changes only after the copy was read back, so on any failure it
                    // still names the original. Each job has its own photo, so threads do not
                    // write to the same record.
                    std::memcpy(pht->path, job.target.c_str(), job.target.size() + 1);
                    job.ok = true;
                } else {
                    std::fprintf(stderr, "vexa_correct_raw_images: cannot write %s\n", job.target.c_str());
                }
                vexa_free_image(&image);
            }
        }
        vexa_step_prog(ctx, nullptr);
    }
    const bool cancelled = vexa_prog_cancelled(ctx) != 0;

    // A camera is distortion-free only once every selected photo of it was
    // replaced; after a cancel no camera changes.
    if (!cancelled) {
        std::map<int, bool> all_ok;
        for (const Job &job : jobs) {
            // emplace leaves an existing entry alone, so the first job of a camera sets the value
            // and later ones can only lower it: true, false, true ends as false.
            auto [it, fresh] = all_ok.emplace(job.cam, job.ok);
            if (!fresh) it->second = it->second && job.ok;
        }
        for (const auto &[id, ok] : all_ok) {
            cam_t *cam = vexa_get_cam(ctx, id);
            if (!ok || !cam) continue;
            cam->nominal.p1 = cam->nominal.p2 = 0.0;
            cam->nominal.k1 = cam->nominal.k2 = cam->nominal.k3 = 0.0;
        }
    }
    vexa_end_prog(ctx);
    // Also runs after a cancel or partial failure, so that paths already replaced are written to
    // the photo table.
    if (vexa_export_photo(ctx) != 1)
        std::fprintf(stderr, "vexa_correct_raw_images: the photo table could not be rewritten\n");
    return n;
}

}  // extern "C"
