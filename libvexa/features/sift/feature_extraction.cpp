// SIFT feature extraction on the CPU: photos extracted in parallel, one
// OpenCV detector per worker, each worker holding one photo's rasters, scale
// space and features at a time, and stored one at a time in photo order as
// soon as every earlier photo is stored. The workers are as many as the
// available memory holds photos of the block's largest size.

#include "feature_extraction.h"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "core/store/project_key.h"
#include "core/store/save_generation.h"
#include "core/util/system_memory.h"
#include "gpu_extraction.h"
#include "mat_buffer_pool.h"
#include "opencv_threads.h"
#include "vexa/features.h"
#include "vexa/store.h"
#include "vexa/cameras.h"

namespace varelto {

struct SiftDetector::Impl {
    cv::Ptr<cv::SIFT> sift;
};

SiftImageRecord::SiftImageRecord() { vexa_init_image(&mat_); }
SiftImageRecord::~SiftImageRecord() { vexa_free_image(&mat_); }

int sift_pixel_index(double value, int limit)
{
    const double r = std::round(value);
    if (!(r > 0.0)) return 0;
    if (r >= limit - 1) return limit - 1;
    return static_cast<int>(r);
}

namespace {

uint8_t descriptor_byte(float value)
{
    if (!(value > 0.0f)) return 0;  // also NaN
    if (value >= 255.0f) return 255;
    return static_cast<uint8_t>(std::round(value));
}

// Keypoint indices by size, largest first; equal sizes by response, largest
// first; the detector's own order among exact ties.
std::vector<int> size_then_response_order(const std::vector<cv::KeyPoint> &keypoints)
{
    std::vector<int> order(keypoints.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const cv::KeyPoint &ka = keypoints[a], &kb = keypoints[b];
        if (ka.size != kb.size) return ka.size > kb.size;
        return ka.response > kb.response;
    });
    return order;
}

// Fills the feature records of the first k keypoints in `order`: positions
// moved by kSiftKeypointOffset, colour from the pixel at the stored position.
void build_features(const std::vector<cv::KeyPoint> &keypoints, const cv::Mat &descriptors,
                    const std::vector<int> &order, int k, const uint8_t *rgb, int width, int height,
                    std::vector<fpt_t> &features)
{
    features.assign(static_cast<size_t>(k), fpt_t{});
    const bool floats = descriptors.depth() == CV_32F;
    const bool bytes = descriptors.depth() == CV_8U;
    const int columns = std::min(descriptors.cols, 128);
    for (int i = 0; i < k; ++i) {
        const int src = order[i];
        fpt_t &f = features[i];
        f.id = i + 1;
        f.u = keypoints[src].pt.x - kSiftKeypointOffset;
        f.v = keypoints[src].pt.y - kSiftKeypointOffset;
        if (src < descriptors.rows) {
            if (floats) {
                const float *row = descriptors.ptr<float>(src);
                for (int c = 0; c < columns; ++c) f.desc[c] = descriptor_byte(row[c]);
            } else if (bytes) {
                const uint8_t *row = descriptors.ptr<uint8_t>(src);
                std::copy(row, row + columns, f.desc);
            }
        }
        const int x = sift_pixel_index(f.u, width);
        const int y = sift_pixel_index(f.v, height);
        const uint8_t *px = rgb + (static_cast<size_t>(y) * width + x) * 3;
        f.red = px[0];
        f.green = px[1];
        f.blue = px[2];
    }
}

}  // namespace

bool sift_load_gray(const pht_t &photo, SiftImageRecord &image, std::vector<uint8_t> &gray)
{
    bool readable = vexa_load_image(image.get(), photo.path) == 1;
    const int width = image.get()->width, height = image.get()->height;
    if (readable) {
        readable = width > 0 && height > 0;
        if (readable) {
            gray.resize(static_cast<size_t>(width) * height);
            readable = vexa_get_image_gray8(image.get(), gray.data()) == 1;
        }
    }
    if (!readable) std::fprintf(stderr, "SIFT extraction failed: cannot read the image of photo %d\n", photo.id);
    return readable;
}

bool sift_store_features(vexa_t *ctx, pht_t &photo, std::vector<fpt_t> &features)
{
    fpt_t *kept = photo.fpt;
    const int kept_cap = photo.fcap;
    photo.fpt = features.data();
    photo.fcap = photo.nf = static_cast<int>(features.size());
    const bool stored = vexa_export_fpt(ctx, photo.id) == 1;
    photo.fpt = kept;
    photo.fcap = kept_cap;
    if (!stored) photo.nf = 0;
    return stored;
}

namespace {

// The store must open with the project's key before anything is written:
// the single feature file, or in the folder layout the files of the photos
// still to extract.
bool feature_store_key_ok(vexa_t *ctx)
{
    const std::string path = data_path(ctx, VEXA_DAT_FEAT);
    if (path.empty()) return false;
    if (!folder_layout(ctx)) return data_file_key_ok(ctx, path.c_str());
    for (int i = 0; i < ctx->npht; ++i) {
        if (ctx->pht[i].nf > 0) continue;
        const std::string file = path + std::to_string(ctx->pht[i].id) + ".qvb";
        if (!data_file_key_ok(ctx, file.c_str())) return false;
    }
    return true;
}

// Stores finished photos in photo order: a result waits until every earlier
// photo is stored (or given up). Only the team's first thread stores, after
// each of its own photos and once the loop is done, because progress
// notices go out from that thread alone.
class OrderedStore {
public:
    OrderedStore(vexa_t *ctx, int first) : ctx_(ctx), next_(first) {}

    void finish(int index, std::unique_ptr<SiftPhotoResult> result)
    {
        std::lock_guard<std::mutex> lock(lock_);
        ready_[index] = std::move(result);
        if (omp_get_thread_num() == 0) drain_locked();
    }

    void drain()
    {
        std::lock_guard<std::mutex> lock(lock_);
        drain_locked();
    }

private:
    void drain_locked()
    {
        for (auto it = ready_.find(next_); it != ready_.end(); it = ready_.find(next_)) {
            // A cancelled run keeps what it stored before and stores no more.
            if (!vexa_prog_cancelled(ctx_)) {
                if (it->second) sift_store_photo_cpu(ctx_, next_, *it->second);
                vexa_step_prog(ctx_, nullptr);
            }
            ready_.erase(it);
            ++next_;
        }
    }

    vexa_t *ctx_;
    std::mutex lock_;
    std::map<int, std::unique_ptr<SiftPhotoResult>> ready_;
    int next_;
};

// Workers for the photos still to extract, from their sizes as their files
// give them (a photo whose size cannot be read is left out: its image will
// not load either).
int cpu_workers(const vexa_t *ctx, const SiftSettings &settings)
{
    int max_w = 0, max_h = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (p.nf > 0) continue;
        int w = 0, h = 0;
        if (vexa_probe_image_size(p.path, &w, &h) != 1 || w <= 0 || h <= 0) continue;
        if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > static_cast<uint64_t>(max_w) * max_h) {
            max_w = w;
            max_h = h;
        }
    }
    const int asked = omp_get_max_threads();
    const int workers = sift_cpu_worker_limit(available_memory(), max_w, max_h, settings.nfeatures, ctx->npht, asked);
    if (workers < std::min(asked, ctx->npht))
        std::fprintf(stderr, "SIFT extraction: %d photos of %d x %d at once on %d threads, as memory allows\n",
                     workers, max_w, max_h, asked);
    return workers;
}

void run_cpu_engine(vexa_t *ctx)
{
    const SiftSettings settings = sift_cpu_settings(ctx);
    const int n = ctx->npht;
    const int threads = cpu_workers(ctx, settings);
    std::unique_ptr<OpenCvThreads> opencv;
    if (threads > 1) opencv = std::make_unique<OpenCvThreads>(1);
    const int limit = ctx->featcfg.nfeat;
    OrderedStore store(ctx, 0);
#pragma omp parallel num_threads(threads)
    {
        SiftDetector detector(settings);
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<SiftPhotoResult> result;
            if (!vexa_prog_cancelled(ctx)) {
                if (detector.ok()) {
                    try {
                        result = std::make_unique<SiftPhotoResult>();
                        if (!sift_compute_photo_cpu(ctx->pht[i], limit, detector, *result)) result.reset();
                    } catch (const std::exception &e) {
                        std::fprintf(stderr, "SIFT extraction failed: photo %d (%s)\n", ctx->pht[i].id, e.what());
                        result.reset();
                    }
                } else if (ctx->pht[i].nf < 1) {
                    std::fprintf(stderr, "SIFT extraction failed: photo %d (no detector)\n", ctx->pht[i].id);
                }
            }
            store.finish(i, std::move(result));
        }
    }
    store.drain();
}

// The GPU engine; when the device fails, the photos it did not finish go
// to one CPU detector made then.
void run_gpu_engine(vexa_t *ctx, int device)
{
    std::unique_ptr<SiftDetector> detector;
    sift_run_cuda_engine(ctx, device, [&](int index) {
        if (!detector) detector = std::make_unique<SiftDetector>(sift_cpu_settings(ctx));
        if (detector->ok())
            sift_extract_photo_cpu(ctx, index, *detector);
        else if (ctx->pht[index].nf < 1)
            std::fprintf(stderr, "SIFT extraction failed: photo %d (no detector)\n", ctx->pht[index].id);
        vexa_step_prog(ctx, nullptr);
    });
}

}  // namespace

uint64_t sift_cpu_photo_bytes(int width, int height, int features)
{
    const uint64_t area = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
    const uint64_t scale_space = area * 16 * 11 * 4 / 3;
    const uint64_t rasters = area * 4;  // grey and RGB
    const uint64_t per_feature = sizeof(cv::KeyPoint) + 128 * sizeof(float) + sizeof(fpt_t);
    return scale_space + rasters + static_cast<uint64_t>(std::max(features, 0)) * per_feature;
}

int sift_cpu_worker_limit(uint64_t available_host, int max_width, int max_height, int features, int photos,
                          int threads)
{
    uint64_t limit = static_cast<uint64_t>(std::max(1, std::min(threads, photos)));
    const uint64_t photo = max_width > 0 && max_height > 0 ? sift_cpu_photo_bytes(max_width, max_height, features) : 0;
    if (available_host != 0 && photo != 0)
        limit = std::min(limit, available_host / kSiftCpuMemoryShareDen * kSiftCpuMemoryShareNum / photo);
    return static_cast<int>(std::max<uint64_t>(limit, 1));
}

SiftSettings sift_cpu_settings(const vexa_t *ctx)
{
    SiftSettings s{8000, 0.04};
    if (ctx->featcfg.nfeat >= 1) s.nfeatures = ctx->featcfg.nfeat;
    if (ctx->featcfg.peakThreshold > 1e-6) s.contrast_threshold = ctx->featcfg.peakThreshold;
    return s;
}

SiftDetector::SiftDetector(const SiftSettings &settings)
{
    try {
        // OpenCV 4.6 has no precise-upscaling argument; its behaviour is "off",
        // whose shift of the positions kSiftKeypointOffset takes back.
        auto impl = std::make_unique<Impl>();
        impl->sift = cv::SIFT::create(settings.nfeatures, 3, settings.contrast_threshold, 10.0, 1.6);
        if (impl->sift) impl_ = std::move(impl);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "SIFT extraction failed: cannot create the detector (%s)\n", e.what());
    }
}

SiftDetector::~SiftDetector() = default;

int sift_compute_photo_cpu(const pht_t &photo, int limit, SiftDetector &detector, SiftPhotoResult &out)
{
    out = SiftPhotoResult{};
    if (!detector.ok()) return 0;
    if (photo.nf > 0) {
        out.done = true;
        return 1;
    }
    std::vector<uint8_t> gray, rgb;
    {
        // The decoded image is released before the detector builds its scale
        // space; the grey and RGB rasters are all it needs.
        SiftImageRecord image;
        if (!sift_load_gray(photo, image, gray)) return 0;
        rgb.resize(static_cast<size_t>(image.get()->width) * image.get()->height * 3);
        if (vexa_get_image_color(image.get(), rgb.data()) != 1) {
            std::fprintf(stderr, "SIFT extraction failed: cannot read the image of photo %d\n", photo.id);
            return 0;
        }
        out.width = image.get()->width;
        out.height = image.get()->height;
        out.channels = image.get()->channels;
        out.type = image.get()->depth;
    }
    const int width = out.width, height = out.height;

    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    try {
        const cv::Mat raster(height, width, CV_8UC1, gray.data());
        detector.impl()->sift->detectAndCompute(raster, cv::noArray(), keypoints, descriptors);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "SIFT extraction failed: photo %d (%s)\n", photo.id, e.what());
        out.failed = true;
        return 1;
    }
    if (keypoints.empty() || descriptors.empty()) return 1;

    const int n = static_cast<int>(keypoints.size());
    const int k = limit >= 1 ? std::min(n, limit) : n;
    build_features(keypoints, descriptors, size_then_response_order(keypoints), k, rgb.data(), width, height,
                   out.features);
    return 1;
}

int sift_store_photo_cpu(vexa_t *ctx, int index, SiftPhotoResult &result)
{
    pht_t &photo = ctx->pht[index];
    if (result.done) return 1;
    photo.width = result.width;
    photo.height = result.height;
    photo.channels = result.channels;
    photo.type = result.type;
    if (result.failed || result.features.empty()) {
        photo.nf = 0;
        return result.failed ? 0 : 1;
    }
    if (!sift_store_features(ctx, photo, result.features)) {
        std::fprintf(stderr, "SIFT extraction failed: cannot store the features of photo %d\n", photo.id);
        return 0;
    }
    vexa_update_photo(ctx, photo.id);
    return 1;
}

int sift_extract_photo_cpu(vexa_t *ctx, int index, SiftDetector &detector)
{
    if (!ctx || index < 0 || index >= ctx->npht || !detector.ok()) return 0;
    SiftPhotoResult result;
    if (!sift_compute_photo_cpu(ctx->pht[index], ctx->featcfg.nfeat, detector, result)) return 0;
    return sift_store_photo_cpu(ctx, index, result);
}

int sift_select_cuda_device(const vexa_t *ctx, int device_count, const CudaDeviceScore &score)
{
    if (device_count <= 0) return -1;
    if (ctx->featcfg.bestgpu >= 0) return ctx->featcfg.bestgpu < device_count ? ctx->featcfg.bestgpu : -1;
    int best = 0;
    bool found = false;
    uint64_t best_score = 0;
    for (int d = 0; d < device_count; ++d) {
        uint64_t s = 0;
        if (!score || !score(d, s)) continue;
        if (!found || s > best_score) {
            best = d;
            best_score = s;
            found = true;
        }
    }
    return best;
}

CudaDeviceScore sift_cuda_attribute_score(const CudaAttributeSource &attribute)
{
    return [attribute](int device, uint64_t &score) {
        int clock = 0, processors = 0;
        if (!attribute || !attribute(SiftDeviceAttribute::ClockRate, device, clock) ||
            !attribute(SiftDeviceAttribute::MultiprocessorCount, device, processors))
            return false;
        score = static_cast<uint64_t>(std::max(clock, 0)) * static_cast<uint64_t>(std::max(processors, 0));
        return true;
    };
}

int sift_select_cuda_device(const vexa_t *ctx, int device_count)
{
    const SiftCudaEngine *engine = sift_cuda_engine();
    if (!engine) return sift_select_cuda_device(ctx, device_count, nullptr);
    return sift_select_cuda_device(ctx, device_count, sift_cuda_attribute_score(engine->attribute));
}

}  // namespace varelto

extern "C" {

int32_t vexa_opencv_sift_feat_all(vexa_t *ctx)
{
    if (!ctx) {
        std::fprintf(stderr, "SIFT extraction rejected: null project\n");
        return 0;
    }
    if (ctx->npht <= 0 || !ctx->pht) return 0;
    // The features and the photo rows that count them are one save.
    varelto::SaveScope save_scope(ctx);
    vexa_begin_prog(ctx, ctx->npht, "Extracting feature point...");
    if (!varelto::feature_store_key_ok(ctx) || vexa_begin_export_fpt(ctx) != 1) {
        std::fprintf(stderr, "SIFT extraction failed: cannot open feature storage\n");
        vexa_end_prog(ctx);
        return 0;
    }
    vexa_begin_update_pair(ctx);

    // A device runs the GPU engine; without one (or without the CUDA
    // runtime) the CPU engine runs everywhere.
    const int device = varelto::sift_select_cuda_device(ctx, varelto::sift_cuda_device_count());
    try {
        // The photos' pyramids reuse the previous photos' buffers.
        const varelto::MatBufferScope buffers;
        if (device >= 0)
            varelto::run_gpu_engine(ctx, device);
        else
            varelto::run_cpu_engine(ctx);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "SIFT extraction failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "SIFT extraction failed: unknown error\n");
    }
    const bool cancelled = vexa_prog_cancelled(ctx) != 0;

    vexa_end_update_pair(ctx);
    vexa_end_export_fpt(ctx);
    vexa_export_photo(ctx);
    vexa_end_prog(ctx);
    return cancelled ? 0 : 1;
}

int32_t vexa_feat_all(vexa_t *ctx)
{
    return vexa_opencv_sift_feat_all(ctx);
}

}  // extern "C"
