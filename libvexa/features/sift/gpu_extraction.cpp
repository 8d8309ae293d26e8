// Feature extraction on a CUDA device: the host side of one photo and the
// GPU engine of a run. The device work itself is reached through the SIFT
// device table (cuda_engine.h).

#include "gpu_extraction.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "../cache/feature_cache.h"
#include "feature_extraction.h"
#include "vexa/cameras.h"

namespace varelto {

namespace {

// Turns photos into stored SIFT records with the help of a CUDA device table. A run sizes its
// worker pool from memory figures and starts threads that claim photo indices from one atomic
// counter. For each photo a worker loads the gray raster, has the device detect points, picks a
// spread subset, converts it to records and stores them. Detection and selection run without the
// lock, while storing, photo fields and progress steps are serialised by it. A device failure sets
// a shared flag that stops the workers, and the photos not marked handled then go to the CPU
// callback after the join.
constexpr int kGridColumns = 16;
constexpr int kGridRows = 12;
constexpr int kSpreadLimit = 1024;

float squared_distance(const SiftPoint &a, const SiftPoint &b)
{
    const float dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// Strength order: a clearly larger peak magnitude first; within 1e-6 of each
// other, the larger scale first.
bool stronger(const SiftPoint &a, const SiftPoint &b)
{
    // Magnitudes are compared, so a peak of -5 ranks level with one of 5 and the scale decides.
    const double pa = std::fabs(a.peak), pb = std::fabs(b.peak);
    if (pa > pb + 1e-6) return true;
    if (pb > pa + 1e-6) return false;
    return a.scale > b.scale;
}

// The progress step of a photo, under the workers' lock.
void step_locked(vexa_t *ctx, std::mutex &lock)
{
    std::lock_guard<std::mutex> guard(lock);
    vexa_step_prog(ctx, nullptr);
}

}  // namespace

int sift_gpu_feature_target(const vexa_t *ctx) { return ctx->featcfg.nfeat >= 1 ? ctx->featcfg.nfeat : 8000; }

int32_t sift_gpu_point_capacity(int features)
{
    // The test comes before the multiplication because doubling 2^30 would already overflow a
    // 32-bit int.
    return features >= (1 << 30) ? INT32_MAX : 2 * features;
}

int sift_gpu_octave_count(int width, int height)
{
    int s = std::max(std::min(width, height), 1);
    int c = 1;
    // Counts halvings until the side drops below 32. A side of 256 goes 128, 64, 32, 16 and leaves
    // c at 5, so the result is 4; 255 goes 127, 63, 31 and gives 3. Zero or negative sizes start
    // at 1 and end at the minimum of 3.
    while (s >= 32 && c < 8) {
        ++c;
        s /= 2;
    }
    return std::max(3, std::min(c - 1, 6));
}

float sift_gpu_start_threshold(double peak_threshold)
{
    double p = peak_threshold;
    // Written as a negated comparison so that NaN takes the default too, along with zero and
    // negative values.
    if (!(p > 1e-6)) return 3.0f;
    if (p <= 1.0) p *= 25.0;
    return static_cast<float>(std::max(std::min(p, 10.0), 1.0));
}

bool sift_gpu_next_threshold(float &t)
{
    if (t <= 0.5f) return false;
    const float next = std::max(t * 0.5f, 0.5f);
    // For a finite t above 0.5 the halved value is smaller, so this stops only an infinite t,
    // which halving leaves unchanged.
    if (next >= t) return false;
    t = next;
    return true;
}

std::vector<float> sift_gpu_threshold_schedule(double peak_threshold)
{
    std::vector<float> out;
    float t = std::max(sift_gpu_start_threshold(peak_threshold), 0.5f);
    // The size is tested before the threshold is advanced, so a start of 10 ends after 0.625 and
    // does not reach 0.5.
    do out.push_back(t);
    while (out.size() < 5 && sift_gpu_next_threshold(t));
    return out;
}

int sift_gpu_attempt_target(int features)
{
    // The unsigned cast turns a negative count into a huge one, which therefore yields 16384,
    // while 0 stays 0.
    return static_cast<unsigned>(features) < 16384u ? features : 16384;
}

bool sift_point_is_valid(const SiftPoint &p, int width, int height)
{
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    if (p.x < 0.0f || p.y < 0.0f || p.x >= static_cast<float>(width) || p.y >= static_cast<float>(height))
        return false;
    // One entry above the tolerance is enough. A NaN entry fails the comparison and so does not
    // make a descriptor count as non-zero.
    for (float v : p.data)
        if (std::fabs(v) > 1e-12f) return true;
    return false;
}

std::vector<int32_t> sift_select_spread_points(const SiftPointSet &set, int width, int height, int target)
{
    std::vector<int32_t> selected;
    if (!set.h_data || set.count <= 0 || width <= 0 || height <= 0 || target <= 0) return selected;
    const SiftPoint *pts = set.h_data;

    std::vector<int32_t> valid;
    std::vector<std::vector<int32_t>> cells(kGridColumns * kGridRows);
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    for (int32_t i = 0; i < set.count; ++i) {
        const SiftPoint &p = pts[i];
        if (!sift_point_is_valid(p, width, height)) continue;
        valid.push_back(i);
        // The literals 16 and 12 here must match the grid constants. On a 1600 pixel width, x =
        // 799 gives 7.99 and column 7. The minimum keeps a quotient that rounds up to the edge
        // inside the grid.
        const int gx = std::min(static_cast<int>(p.x * 16.0f / fw), kGridColumns - 1);
        const int gy = std::min(static_cast<int>(p.y * 12.0f / fh), kGridRows - 1);
        cells[gy * kGridColumns + gx].push_back(i);
    }
    if (valid.empty()) return selected;

    const int K = std::min<int64_t>(target, static_cast<int64_t>(valid.size()));
    // The distance tests scan the whole selection for each candidate, so they apply only to the
    // first 1024 picks; anything beyond that is filled without them in phase 4.
    const int Kc = std::min(K, kSpreadLimit);
    // About three quarters of Kc, rounded so that small targets still get a share: Kc = 1 gives 1,
    // 5 gives 4 and 1024 gives 768.
    const int quota = (Kc + 1) * 3 / 4;

    // The tolerance of the strength order is not transitive: a merge sort
    // stays within its ranges whatever the comparisons answer.
    auto by_strength = [pts](int32_t a, int32_t b) { return stronger(pts[a], pts[b]); };
    std::vector<int> order;  // non-empty cells, strongest first point first
    for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
        if (cells[c].empty()) continue;
        std::stable_sort(cells[c].begin(), cells[c].end(), by_strength);
        order.push_back(c);
    }
    // Must follow the sorting of the cells, since it reads the first entry of each as its
    // strongest point. Empty cells were left out, so that entry exists. Equal magnitudes keep
    // row-by-row cell order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return std::fabs(pts[cells[a][0]].peak) > std::fabs(pts[cells[b][0]].peak);
    });
    std::stable_sort(valid.begin(), valid.end(), by_strength);

    // The distance shrinks as more points are wanted, with a floor of 4 pixels. For 4000 x 3000
    // and Kc = 1024 it is 0.35 * sqrt(11718.75), about 37.9 pixels.
    const float r = std::max(0.35f * std::sqrt(fw * fh / static_cast<float>(std::max(Kc, 1))), 4.0f);
    // Indexed by position in the point set, not in the valid list, so that the cell phases and the
    // best-first phases share it.
    std::vector<char> taken(static_cast<size_t>(set.count), 0);
    auto select = [&](int32_t i) {
        taken[static_cast<size_t>(i)] = 1;
        selected.push_back(i);
    };
    auto clear_of = [&](int32_t i, float r2) {
        for (int32_t s : selected)
            if (squared_distance(pts[i], pts[s]) < r2) return false;
        return true;
    };

    // Phase 1: round robin over the cells, keeping the minimum distance.
    std::vector<size_t> cursor(cells.size(), 0);
    const float r2 = r * r;
    while (static_cast<int>(selected.size()) < quota) {
        bool any = false;
        for (int c : order) {
            if (static_cast<int>(selected.size()) >= quota) break;
            std::vector<int32_t> &cell = cells[c];
            // Takes at most one point per cell and pass. A rejected point can be skipped for good
            // in this phase, because the selection only grows and the point stays too close.
            while (cursor[c] < cell.size()) {
                const int32_t i = cell[cursor[c]++];
                if (clear_of(i, r2)) {
                    select(i);
                    any = true;
                    break;
                }
            }
        }
        // A pass that selects nothing has run every cell to its end, so the quota cannot be met
        // and the loop must stop.
        if (!any) break;
    }
    // Phase 2: best first with half the distance.
    const float half2 = (r * 0.5f) * (r * 0.5f);
    for (int32_t i : valid) {
        if (static_cast<int>(selected.size()) >= Kc) break;
        if (!taken[static_cast<size_t>(i)] && clear_of(i, half2)) select(i);
    }
    // Phase 3: best first.
    for (int32_t i : valid) {
        // With no distance test left, this phase brings the selection to exactly Kc, which is no
        // larger than the number of valid points.
        if (static_cast<int>(selected.size()) >= Kc) break;
        if (!taken[static_cast<size_t>(i)]) select(i);
    }
    // Phase 4: fill round robin up to K.
    std::fill(cursor.begin(), cursor.end(), 0);
    // Does work only when K exceeds 1024. The cursors start over because phase 1 moved them past
    // points it rejected for distance, and those are candidates again.
    while (static_cast<int>(selected.size()) < K) {
        bool any = false;
        for (int c : order) {
            if (static_cast<int>(selected.size()) >= K) break;
            std::vector<int32_t> &cell = cells[c];
            while (cursor[c] < cell.size() && taken[static_cast<size_t>(cell[cursor[c]])]) ++cursor[c];
            if (cursor[c] < cell.size()) {
                select(cell[cursor[c]++]);
                any = true;
            }
        }
        if (!any) break;
    }
    return selected;
}

uint8_t sift_gpu_descriptor_byte(float value)
{
    const double v = std::round(512.0 * static_cast<double>(value));
    // Both range tests must precede the cast, since converting NaN or an out-of-range double to a
    // byte is undefined. For example 0.1 gives 51.2 and is stored as 51, while 0.5 gives 256 and
    // is stored as 255.
    if (!(v > 0.0)) return 0;  // also NaN
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v);
}

std::vector<fpt_t> sift_gpu_features(const SiftPointSet &set, const std::vector<int32_t> &indices,
                                     const uint8_t *rgb, int width, int height)
{
    // Records start zeroed, which is what leaves the colour black when there is no raster. The
    // indices must lie within the point set, as they are not checked here.
    std::vector<fpt_t> out(indices.size(), fpt_t{});
    for (size_t k = 0; k < indices.size(); ++k) {
        const SiftPoint &p = set.h_data[indices[k]];
        fpt_t &f = out[k];
        f.id = static_cast<int32_t>(k) + 1;
        f.u = p.x;
        f.v = p.y;
        for (int j = 0; j < 128; ++j) f.desc[j] = sift_gpu_descriptor_byte(p.data[j]);
        if (rgb && width > 0 && height > 0) {
            const int x = sift_pixel_index(f.u, width), y = sift_pixel_index(f.v, height);
            const uint8_t *px = rgb + (static_cast<size_t>(y) * width + x) * 3;
            f.red = px[0];
            f.green = px[1];
            f.blue = px[2];
        }
    }
    return out;
}

uint64_t sift_gpu_scratch_floats(int width, int height, int octaves)
{
    uint64_t total = 0;
    int64_t w = width, h = height;
    for (int level = 0; level <= octaves; ++level) {
        // Each row is padded to a multiple of 128 floats, so a 100 x 80 level takes 128 * 80 =
        // 10240 and its 50 x 40 half takes 128 * 40 = 5120. The loop covers one level more than
        // the octave count.
        total += static_cast<uint64_t>(h) * static_cast<uint64_t>((w + 127) / 128 * 128);
        w /= 2;
        h /= 2;
    }
    return total;
}

int sift_extraction_worker_limit(uint64_t free_device, uint64_t available_host, int features, int max_width,
                                 int max_height, int photos, unsigned hardware_threads)
{
    const uint64_t f = static_cast<uint64_t>(std::max(features, 0));
    const uint64_t area = static_cast<uint64_t>(std::max(max_width, 0)) * static_cast<uint64_t>(std::max(max_height, 0));
    // The constant term keeps this divisor above zero even for empty inputs; the host share has
    // none, hence its own zero test below. An available host figure of 0 means unknown and sets no
    // bound.
    uint64_t bound = free_device / (f * 2048 + area * 82 + uint64_t{128000000});
    const uint64_t host_share = f * 1312 + area * 30;
    if (available_host != 0 && host_share != 0) bound = std::min(bound, available_host / host_share);
    const uint64_t cap = std::min<uint64_t>(std::max(photos, 1), std::max(hardware_threads, 1u));
    return static_cast<int>(std::max<uint64_t>(1, std::min(cap, bound)));
}

int32_t sift_match_worker_limit(uint64_t free_device, uint64_t available_host, int max_features,
                                unsigned hardware_threads, int32_t requested)
{
    const uint64_t nf = static_cast<uint64_t>(std::max(max_features, 1));
    uint64_t limit = free_device / 2 / (nf * 1152 + uint64_t{16777216});
    // Unlike in the extraction limit, a host figure of 0 does bound the result here: it drives the
    // limit to 0, which the last line raises to one worker.
    limit = std::min<uint64_t>(limit, available_host / 4 / (nf * 1984 + uint64_t{33554432}));
    limit = std::min<uint64_t>(limit, std::max(hardware_threads, 1u));
    limit = std::min<uint64_t>(limit, static_cast<uint64_t>(std::max(requested, 1)));
    return static_cast<int32_t>(std::max<uint64_t>(limit, 1));
}

// The flags are sized here once, since a vector of atomics cannot grow later. The context must not
// be null, as its photo count is read at once.
SiftCudaRun::SiftCudaRun(vexa_t *c, int d) : ctx(c), device(d), handled(static_cast<size_t>(std::max(c->npht, 0))) {}

// Writes the probed sizes into the photo records without a lock, so it has to run before the
// workers start. Photos that already have features are skipped, and a failed probe falls back on
// the recorded size.
int sift_cuda_extraction_workers(vexa_t *ctx, int device)
{
    int max_w = 1, max_h = 1;
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        if (p.nf >= 1) continue;
        int w = p.width, h = p.height;
        int pw = 0, ph = 0;
        if (vexa_probe_image_size(p.path, &pw, &ph) == 1 && pw > 0 && ph > 0) {
            p.width = w = pw;
            p.height = h = ph;
        }
        // Width and height are maximised separately, so 4000 x 3000 and 3000 x 4000 photos
        // together are budgeted as 4000 x 4000.
        if (w > 0) max_w = std::max(max_w, w);
        if (h > 0) max_h = std::max(max_h, h);
    }
    uint64_t free_device = 0, total = 0;
    const SiftCudaEngine *engine = sift_cuda_engine();
    // No engine or a failed query counts as no free memory, which still yields one worker. If the
    // device cannot be bound, that worker raises the failure flag and the CPU takes over.
    if (!engine || !engine->set_device(device) || !engine->memory_info(free_device, total)) free_device = 0;
    return sift_extraction_worker_limit(free_device, sift_available_memory(), sift_gpu_feature_target(ctx), max_w,
                                        max_h, ctx->npht, std::thread::hardware_concurrency());
}

int sift_extract_photo_cuda(vexa_t *ctx, int index, int device, std::mutex &lock)
{
    const SiftCudaEngine *engine = sift_cuda_engine();
    if (!engine) throw SiftCudaError("no CUDA runtime in this engine");
    pht_t &photo = ctx->pht[index];
    // Returns without a progress step; the worker loop steps for such photos itself and does not
    // call in here.
    if (photo.nf > 0) return 1;

    SiftImageRecord image;
    std::vector<uint8_t> gray;
    if (!sift_load_gray(photo, image, gray)) {
        step_locked(ctx, lock);
        return 0;
    }
    const int width = image.get()->width, height = image.get()->height;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    // Missing colour does not fail the photo: the cleared buffer is passed on as null.
    if (vexa_get_image_color(image.get(), rgb.data()) != 1) rgb.clear();
    const std::vector<float> raster(gray.begin(), gray.end());

    const int features = sift_gpu_feature_target(ctx);
    SiftPointSet points{};
    // Releases the point set on every way out, including an exception from detection or selection.
    // It is declared before the lock guard below, so the lock is dropped before the release runs.
    struct Release {
        const SiftCudaEngine *engine;
        SiftPointSet &points;
        ~Release() { engine->release_points(points); }
    } release{engine, points};
    engine->detect_photo(device, raster.data(), width, height, features, ctx->featcfg.peakThreshold, points);
    const std::vector<int32_t> indices = sift_select_spread_points(points, width, height, features);
    std::vector<fpt_t> records =
        sift_gpu_features(points, indices, rgb.empty() ? nullptr : rgb.data(), width, height);

    // Taken only after the device work and the selection, so that photos overlap across workers
    // and just the shared updates wait for each other.
    std::lock_guard<std::mutex> guard(lock);
    photo.width = width;
    photo.height = height;
    photo.channels = image.get()->channels;
    photo.type = image.get()->depth;
    if (!sift_store_features(ctx, photo, records))
        std::fprintf(stderr, "SIFT extraction failed: cannot store the features of photo %d\n", photo.id);
    vexa_update_photo(ctx, photo.id);
    vexa_step_prog(ctx, nullptr);
    return 1;
}

void sift_cuda_extraction_worker(SiftCudaRun &run)
{
    vexa_t *ctx = run.ctx;
    // An exception leaving a thread function would terminate the process, so each one is caught
    // here and becomes the failure flag. The other workers finish their current photo and stop at
    // their next loop test.
    try {
        const SiftCudaEngine *engine = sift_cuda_engine();
        if (!engine || !engine->set_device(run.device)) throw SiftCudaError("cannot bind the CUDA device");
        while (!run.failed.load() && !vexa_prog_cancelled(ctx)) {
            // The atomic increment hands each index to one worker. The counter may run past the
            // photo count, which the next test catches.
            const int32_t i = run.next.fetch_add(1);
            if (i >= ctx->npht) break;
            if (ctx->pht[i].nf < 1)
                sift_extract_photo_cuda(ctx, i, run.device, run.lock);
            else
                step_locked(ctx, run.lock);
            // Set only after the photo went through. If extraction throws, the flag stays false
            // and the CPU pass picks the photo up.
            run.handled[static_cast<size_t>(i)] = true;
        }
    } catch (...) {
        run.failed = true;
    }
}

bool sift_run_cuda_engine(vexa_t *ctx, int device, const std::function<void(int)> &cpu_fallback)
{
    SiftCudaRun run(ctx, device);
    const int n = sift_cuda_extraction_workers(ctx, device);
    std::vector<std::thread> workers;
    try {
        // Starting a thread can throw. Catching it here lets the threads already running reach the
        // join; destroying them unjoined would terminate the process.
        for (int k = 0; k < n; ++k) workers.emplace_back(sift_cuda_extraction_worker, std::ref(run));
    } catch (const std::exception &) {
        // Fewer workers than planned still finish the run; none means the CPU.
        if (workers.empty()) run.failed = true;
    }
    // The workers hold a reference to the local run state, so they must end before it goes away
    // and before its flags are read for the fallback.
    for (std::thread &t : workers) t.join();
    // A cancelled run without a device failure also returns true, even though some photos may
    // remain unhandled.
    if (!run.failed) return true;

    std::fprintf(stderr, "SIFT extraction: the GPU engine failed; the remaining photos are extracted on the CPU\n");
    for (int i = 0; i < ctx->npht; ++i) {
        if (vexa_prog_cancelled(ctx)) break;
        if (!run.handled[static_cast<size_t>(i)]) cpu_fallback(i);
    }
    return false;
}

}  // namespace varelto
