/*
 * Runs one pyramid level of a view's patch match on a CUDA device, from the host side. It leases a
 * pooled instance, flattens cameras, images, rays, pixels and optional prior and neighbour depths
 * into that instance's vectors, then uploads them and queues scoring, propagation, filtering and
 * the copy back on one stream. The vectors have to stay untouched until the stream has been waited
 * for, as the launch works on pointers into them. The caller's depth map is written after success
 * alone, so a false return leaves it as it was.
 */
#include "dense/gpu/patch_match_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "dense/depthmap/map_pixels.h"
#include "dense/patchmatch/hypothesis_cost.h"
#include "dense/patchmatch/patch_score.h"
#include "dense/patchmatch/view_patch_match.h"
#include "dense/scene/projection.h"
#include "vexa/geometry.h"

namespace varelto::mvs::cuda {

namespace {

using Clock = std::chrono::steady_clock;

// Goes through nanoseconds so that fractions survive: 1500000 ns gives 1.5 ms.
double ms_between(Clock::time_point a, Clock::time_point b)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

// Cuts a text that does not fit but still terminates it; a null or zero-size buffer is simply
// skipped.
bool fail(char *error, int size, const char *text)
{
    if (error && size > 0) std::snprintf(error, size_t(size), "%s", text);
    return false;
}

// The events of an optional stream timing; off after any failure.
struct StreamTiming {
    // Six events bound five intervals of the stream. A failure here switches the timing off and
    // never fails the launch itself.
    const CudaRuntime &rt;
    void *events[6] = {};
    bool on = false;

    StreamTiming(const CudaRuntime &runtime, bool wanted, void *stream) : rt(runtime)
    {
        if (!wanted) return;
        on = true;
        // Carries on after a failed creation; the destructor destroys whichever events exist, on
        // or off.
        for (void *&e : events)
            if (!(e = rt.event_create())) on = false;
        if (on) mark(0, stream);
    }
    ~StreamTiming()
    {
        for (void *e : events)
            if (e) rt.event_destroy(e);
    }
    void mark(int k, void *stream)
    {
        if (on && rt.event_record(events[k], stream)) on = false;
    }
    // Call it after the stream has been synchronised, because an interval can be read once both
    // its events have completed. The target is written as a whole, after the five readings have
    // succeeded.
    void read(PatchMatchTiming *timing)
    {
        if (!on || !timing) return;
        float t[5];
        // Interval k runs from event k to event k + 1, in the order upload, score, propagate,
        // filter, download.
        for (int k = 0; k < 5; ++k)
            if (rt.event_elapsed(t[k], events[k], events[k + 1])) return;
        *timing = {t[0], t[1], t[2], t[3], t[4], true};
    }
};

}  // namespace

// Narrows the scene's doubles to the floats of the device record. An image index out of range
// gives a default record instead of an error.
DeviceCamera make_device_camera(const Scene &scene, int image_index, const ImageLevel &level)
{
    DeviceCamera c;
    if (image_index < 0 || size_t(image_index) >= scene.images.size()) return c;
    const SceneImage &image = scene.images[size_t(image_index)];
    c.center_x = float(image.xs);
    c.center_y = float(image.ys);
    c.center_z = float(image.zs);
    double r[9];
    direction_cos(image.phi, image.omega, image.kapa, r);
    for (int k = 0; k < 9; ++k) c.r[k] = float(r[k]);
    // An image without a valid camera keeps default intrinsics, while its pose and sizes are still
    // filled in.
    if (image.camera_index >= 0 && size_t(image.camera_index) < scene.cameras.size()) {
        const cam_param_t &io = scene.cameras[size_t(image.camera_index)].io;
        c.fx = float(io.fx);
        c.fy = float(io.fy);
        c.cx = float(io.cx);
        c.cy = float(io.cy);
        c.k1 = float(io.k1);
        c.k2 = float(io.k2);
        c.k3 = float(io.k3);
        c.k4 = float(io.k4);
        c.p1 = float(io.p1);
        c.p2 = float(io.p2);
        c.type = int32_t(io.type);
    }
    // The intrinsics above are copied without rescaling to the level, so both the full image size
    // and the level size go along.
    c.image_width = image.width;
    c.image_height = image.height;
    c.level_width = level.width;
    c.level_height = level.height;
    return c;
}

// Narrows the normal to float; depth, cost and spare pass through as they are. `from_device_pixel`
// is the way back, so a new field has to be added to both.
DeviceDepthPixel to_device_pixel(const DepthPixel &p)
{
    DeviceDepthPixel d;
    d.depth = p.depth;
    d.nx = float(p.normal[0]);
    d.ny = float(p.normal[1]);
    d.nz = float(p.normal[2]);
    d.cost = p.cost;
    d.spare = p.spare;
    d.valid = p.valid ? 1 : 0;
    return d;
}

DepthPixel from_device_pixel(const DeviceDepthPixel &d)
{
    DepthPixel p;
    p.depth = d.depth;
    p.normal = {double(d.nx), double(d.ny), double(d.nz)};
    p.cost = d.cost;
    p.spare = d.spare;
    p.valid = d.valid != 0;
    return p;
}

// Writes three floats per map pixel, row by row. On bad input it returns without touching the
// output, so the caller has to clear a reused vector beforehand.
void compute_pixel_rays(const Scene &scene, int image_index, int width, int height, std::vector<float> *out)
{
    if (!out || width < 1 || height < 1 || image_index < 0 || size_t(image_index) >= scene.images.size()) return;
    const SceneImage &image = scene.images[size_t(image_index)];
    if (image.camera_index < 0 || size_t(image.camera_index) >= scene.cameras.size()) return;
    ViewCamera camera;
    make_view_camera(camera, scene.cameras[size_t(image.camera_index)], image);
    out->assign(size_t(width) * size_t(height) * 3, 0.0f);
    for (int i = 0; i < height; ++i)
        for (int j = 0; j < width; ++j) {
            // Rays are taken in coordinates of the full image, so the map position is converted
            // first; j is the column and i the row.
            const double p[2] = {map_to_image(j, width, image.width), map_to_image(i, height, image.height)};
            double o[3], d[3];
            // In a map 256 wide, row 2 and column 5 start at (2 × 256 + 5) × 3 = 1551.
            float *ray = out->data() + (size_t(i) * size_t(width) + size_t(j)) * 3;
            if (camera.ray(p, o, d)) {
                ray[0] = float(d[0]);
                ray[1] = float(d[1]);
                ray[2] = float(d[2]);
            } else {
                // A pixel whose ray cannot be computed gets the unit vector along z, not a zero
                // direction.
                ray[0] = 0;
                ray[1] = 0;
                ray[2] = 1;
            }
        }
}

// Lays out one depth plane and one validity plane per neighbour, back to back. A neighbour without
// a usable map keeps its place as zeros marked invalid, so plane k still belongs to neighbour k.
void gather_geometric_neighbors(const ViewPyramids &pyramids, const GeometricContext &context, int width,
                                int height, int neighbor_count, std::vector<float> *depths,
                                std::vector<uint8_t> *valid, std::vector<int> *offsets)
{
    const int n = std::min(neighbor_count, int(pyramids.neighbors.size()));
    if (!depths || !valid || !offsets || width < 1 || height < 1 || n < 1) return;
    const size_t plane = size_t(width) * size_t(height);
    depths->assign(size_t(n) * plane, 0.0f);
    valid->assign(size_t(n) * plane, 0);
    offsets->assign(size_t(n), 0);
    for (int k = 0; k < n; ++k) {
        // For a 256 × 192 map a plane has 49152 entries, so the neighbours start at 0, 49152,
        // 98304 and so on.
        const size_t offset = size_t(k) * plane;
        (*offsets)[size_t(k)] = int(offset);
        const ImagePyramidPtr &pyramid = pyramids.neighbors[size_t(k)];
        if (!pyramid) continue;
        const DepthMapView view = find_neighbor_depth_map(&context, pyramid->image_index);
        // A map of another size is left out and not resampled, since the loop below copies entry
        // by entry.
        if (!view.is_valid() || view.width != width || view.height != height) continue;
        for (size_t p = 0; p < plane; ++p) {
            float d = 0;
            bool ok = false;
            // Depths from the geometric arrays take precedence over the map's own pixels. Either
            // way an entry counts as valid just when its flag is set and the depth is above zero,
            // which also drops NaN.
            if (view.geometric) {
                d = view.geometric->depths[p];
                ok = view.geometric->valid[p] != 0;
            } else {
                d = view.map->pixels[p].depth;
                ok = view.map->pixels[p].valid;
            }
            (*depths)[offset + p] = d;
            (*valid)[offset + p] = (ok && d > 0) ? 1 : 0;
        }
    }
}

// A non-null context selects the geometric pass, which changes the iteration count, the filter
// threshold and the geometric fields together.
PatchMatchParams make_patch_match_params(const DepthMap &map, const DepthOptions &options, int level,
                                         int neighbor_count, const GeometricContext *context)
{
    const bool geometric = context != nullptr;
    PatchMatchParams p{};
    p.width = map.width;
    p.height = map.height;
    p.level = level;
    p.neighbor_count = neighbor_count;
    // The geometric pass runs once whatever the options say; otherwise zero or negative iterations
    // are raised to one.
    p.iterations = geometric ? 1 : std::max(1, options.iterations);
    p.depth_min = float(map.min_depth);
    p.depth_max = float(map.max_depth);
    p.min_depth_span = options.min_depth_span;
    // The floor keeps the span from collapsing when both depth limits are equal: limits of 10 and
    // 10 give min_depth_span.
    p.depth_span = std::max(p.depth_max - p.depth_min, p.min_depth_span);
    p.seed = patch_match_seed(map.id, options.random_seed, level);
    p.random_iterations = options.random_iterations;
    p.random_depth_ratio = options.random_depth_ratio;
    p.normal_azimuth_step_deg = options.normal_azimuth_step_deg;
    p.normal_polar_step_deg = options.normal_polar_step_deg;
    p.ncc_threshold_keep = options.ncc_threshold_keep;
    // The highest level index handed to the threshold: three pyramid levels give 2, one or none
    // gives 0, and the geometric pass uses 0.
    const int last = geometric ? 0 : (options.pyramid_levels >= 2 ? options.pyramid_levels - 1 : 0);
    p.filter_threshold =
        level_keep_threshold(options.ncc_threshold_keep, level, last, geometric, options.geometric_iterations);
    p.geometric = geometric ? 1 : 0;
    p.geometric_weight = geometric ? context->geometric_weight : 0.1f;
    p.geometric_tolerance = geometric ? context->geometric_depth_tolerance : 0.03f;
    p.geometric_width = geometric ? map.width : 0;
    p.geometric_height = geometric ? map.height : 0;
    p.view = map.id;
    // The launch fills this in on its own copy once the handle table is on the device.
    p.textures = nullptr;
    return p;
}

// Uploads the inputs, queues the kernels and blocks until the stream is done, with the result
// copied over in.pixels. params is taken by value because the texture table pointer is set on it
// here.
bool launch_patch_match(PatchMatchParams params, const PatchMatchLaunch &in, int device,
                        PatchMatchInstance &instance, void *stream, char *error, int error_size,
                        PatchMatchTiming *timing)
{
    // Reset before the first check, so a refused launch does not leave figures from an earlier
    // one.
    if (timing) *timing = PatchMatchTiming{};
    if (!in.cameras || in.camera_count <= 0 || !in.reference_bytes || in.reference_size == 0 || !in.pixels ||
        in.pixel_count <= 0 || !stream)
        return fail(error, error_size, "invalid launch args");
    const CudaRuntime *rt = cuda_runtime();
    if (!rt) return fail(error, error_size, "no CUDA runtime in this engine");
    // Byte counts of the device buffers are 32-bit: a larger level runs on
    // the processor.
    const uint64_t pixels = uint64_t(in.pixel_count);
    // The max stops a negative count from becoming a huge unsigned number. The products are formed
    // in 64 bits so they can be compared with the int limit before the casts below.
    const uint64_t ray_bytes = uint64_t(std::max(0, in.ray_count)) * 4;
    const uint64_t geometric_bytes =
        in.geometric_depths ? pixels * uint64_t(std::max(0, in.geometric_offset_count)) * 4 : 0;
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int>::max());
    if (pixels * sizeof(DeviceDepthPixel) > kMax || ray_bytes > kMax || geometric_bytes > kMax)
        return fail(error, error_size, "invalid launch args");
    // The instance writes its own error text, so it is passed on unchanged.
    if (!instance.ensure_buffers(device, in.camera_count, in.pixel_count, int(ray_bytes), int(geometric_bytes),
                                 in.geometric_offset_count, error, error_size))
        return false;
    if (const char *e = rt->set_device(device)) return fail(error, error_size, e);
    // The handle array below has this fixed size and instance.textures is indexed by the same
    // count, so the check must come before both.
    if (in.camera_count > kMaxTextureImages) return fail(error, error_size, "too many texture images");

    StreamTiming clock(*rt, timing != nullptr, stream);
    // Image 0 is the reference and image i the neighbour i − 1, the same order as the cameras. A
    // neighbour without bytes or an offset is refused by its index.
    for (int i = 0; i < in.camera_count; ++i) {
        const DeviceCamera &cam = in.cameras[i];
        const uint8_t *bytes = in.reference_bytes;
        if (i > 0) {
            bytes = (in.neighbor_bytes && in.neighbor_offsets && i - 1 < in.offset_count)
                        ? in.neighbor_bytes + in.neighbor_offsets[i - 1]
                        : nullptr;
        }
        if (!bytes || cam.level_width < 1 || cam.level_height < 1) {
            char text[64];
            std::snprintf(text, sizeof text, "invalid texture image %d", i);
            return fail(error, error_size, text);
        }
        if (const char *e = rt->texture_upload(instance.textures[i], bytes, cam.level_width, cam.level_height,
                                               stream))
            return fail(error, error_size, e);
    }
    // Allocated once per instance at the largest size, so later launches with more images can
    // reuse it.
    if (!instance.d_texture_table) {
        void *table = nullptr;
        if (const char *e = rt->allocate(&table, kMaxTextureImages * sizeof(unsigned long long)))
            return fail(error, error_size, e);
        instance.d_texture_table = static_cast<unsigned long long *>(table);
    }
    unsigned long long handles[kMaxTextureImages] = {};
    // Collected after the uploads above, and sent again with each launch, so the table matches the
    // textures now in the instance.
    for (int i = 0; i < in.camera_count; ++i) handles[i] = instance.textures[i].object;
    // From here e carries the first failure: the uploads after it are skipped, and the check ahead
    // of the kernels reports it.
    const char *e = rt->upload(instance.d_texture_table, handles, size_t(in.camera_count) * sizeof handles[0], stream);
    params.textures = instance.d_texture_table;

    PatchMatchBuffers b;
    b.cameras = instance.d_cameras;
    b.pixels = instance.d_pixels;
    if (!e) e = rt->upload(instance.d_cameras, in.cameras, size_t(in.camera_count) * sizeof(DeviceCamera), stream);
    if (!e) e = rt->upload(instance.d_pixels, in.pixels, pixels * sizeof(DeviceDepthPixel), stream);
    // Depth and validity go together or not at all, four bytes and one byte per pixel. The
    // pointers in b are set just beside their upload.
    if (!e && in.prior_depths && in.prior_valid) {
        e = rt->upload(instance.d_prior_depths, in.prior_depths, pixels * 4, stream);
        if (!e) e = rt->upload(instance.d_prior_valid, in.prior_valid, pixels, stream);
        b.prior_depths = instance.d_prior_depths;
        b.prior_valid = instance.d_prior_valid;
    }
    if (!e && in.rays && in.ray_count > 0) {
        e = rt->upload(instance.d_rays, in.rays, ray_bytes, stream);
        b.rays = instance.d_rays;
    }
    if (!e && params.geometric && in.geometric_depths && in.geometric_valid && in.geometric_offsets &&
        in.geometric_offset_count > 0) {
        e = rt->upload(instance.d_geometric_depths, in.geometric_depths, geometric_bytes, stream);
        // Validity is one byte where a depth is a four-byte float, hence the division by 4.
        if (!e) e = rt->upload(instance.d_geometric_valid, in.geometric_valid, geometric_bytes / 4, stream);
        if (!e)
            e = rt->upload(instance.d_geometric_offsets, in.geometric_offsets,
                           size_t(in.geometric_offset_count) * sizeof(int), stream);
        b.geometric_depths = instance.d_geometric_depths;
        b.geometric_valid = instance.d_geometric_valid;
        b.geometric_offsets = instance.d_geometric_offsets;
    }
    if (e) return fail(error, error_size, e);

    // Older GPUs take short launches of four rows.
    DeviceProperties props;
    // If the properties cannot be read, the device is treated as a newer one and gets full-height
    // launches.
    const bool small = rt->properties(device, props) && props.major <= 5;
    const unsigned block_y = small ? 4 : 16;
    const int chunk = small ? 4 : params.height;
    // Builds the launch that covers the rows from first on, rounding up to whole blocks. At 256 ×
    // 192 a full-height launch is 16 × 12 blocks; with four-row chunks it is 16 × 1, repeated 48
    // times. At height 10 the last chunk has two rows and still takes a whole block.
    auto rows = [&](int first) {
        LaunchShape s;
        s.block_x = 16;
        s.block_y = block_y;
        s.grid_x = unsigned((params.width + 15) / 16);
        s.grid_y = unsigned((std::min(chunk, params.height - first) + int(block_y) - 1) / int(block_y));
        return s;
    };
    // Launch errors surface at the copy back.
    clock.mark(1, stream);
    // Without scoring, the costs uploaded with the pixels are what propagation starts from.
    if (in.score)
        for (int r = 0; r < params.height; r += chunk) rt->score_pixels(rows(r), params, b, r, stream);
    clock.mark(2, stream);
    // The rows of one colour are all queued before the other colour begins, and the stream keeps
    // that order. The count comes from the launch record, not from params.
    for (int it = 0; it < in.iterations; ++it)
        for (int colour = 0; colour < 2; ++colour)
            for (int r = 0; r < params.height; r += chunk) rt->propagate(rows(r), params, b, it, colour, r, stream);
    clock.mark(3, stream);
    // A threshold of zero or less turns the filter off. It runs as one launch over the full
    // height, even where the passes above were split into rows.
    if (params.filter_threshold > 0) {
        LaunchShape s;
        s.block_x = 16;
        s.block_y = block_y;
        s.grid_x = unsigned((params.width + 15) / 16);
        s.grid_y = unsigned((params.height + int(block_y) - 1) / int(block_y));
        rt->filter_planes(s, params, b.pixels, params.filter_threshold, stream);
    }
    clock.mark(4, stream);
    e = rt->download(in.pixels, instance.d_pixels, pixels * sizeof(DeviceDepthPixel), stream);
    clock.mark(5, stream);
    // Waits even when the copy could not be queued, so that the stream is not left working on host
    // arrays the caller will reuse. The earlier error is kept if there are two.
    if (const char *s = rt->stream_synchronize(stream); !e) e = s;
    if (e) return fail(error, error_size, e);
    clock.read(timing);
    return true;
}

// Returns false when there is nothing to run on, when no instance is available or when the launch
// fails. A launch failure is also printed to stderr.
bool run_cuda_patch_match(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids,
                          DepthMap *map, const DepthOptions &options, int level, const DepthMap *prior,
                          const GeometricContext *context, bool score)
{
    if (!map || map->pixels.empty() || !pyramids.reference) return false;
    const ImageLevel &ref_level = pyramids.reference->level(level);
    if (ref_level.empty()) return false;
    // At least one neighbour is used even if the view lists none, but never more than there are
    // pyramids: 0 listed with 3 pyramids gives 1, 5 listed gives 3.
    const int n = std::min(std::max<int>(1, int(view.neighbors.size())), int(pyramids.neighbors.size()));
    if (n < 1) return false;
    // An empty context is treated as none, so the code below can test the pointer alone.
    if (context && !context->present()) context = nullptr;

    const Clock::time_point t0 = Clock::now();
    CudaDepthLease lease;
    CudaDepthPool::instance().acquire(lease);
    PatchMatchInstance *inst = lease.instance();
    if (!inst) return false;
    const Clock::time_point t1 = Clock::now();

    inst->cameras.assign(size_t(n) + 1, DeviceCamera{});
    // Instances are reused, and the code below appends to these vectors, so leftovers of an
    // earlier view would shift the data. Clearing keeps their capacity.
    inst->neighbor_bytes.clear();
    inst->neighbor_offsets.clear();
    inst->rays.clear();
    inst->pixels.clear();
    inst->prior_depths.clear();
    inst->prior_valid.clear();
    inst->geometric_depths.clear();
    inst->geometric_valid.clear();
    inst->geometric_offsets.clear();
    inst->cameras[0] = make_device_camera(scene, pyramids.reference->image_index, ref_level);
    // This first pass rejects a missing neighbour before the second one dereferences it, and sums
    // the sizes so the byte vector is allocated once.
    size_t total = 0;
    for (int k = 0; k < n; ++k) {
        if (!pyramids.neighbors[size_t(k)]) return false;
        total += pyramids.neighbors[size_t(k)]->level(level).pixels.size();
    }
    inst->neighbor_bytes.reserve(total);
    size_t offset = 0;
    for (int k = 0; k < n; ++k) {
        const ImagePyramid &pyramid = *pyramids.neighbors[size_t(k)];
        const ImageLevel &nl = pyramid.level(level);
        if (nl.empty() || offset > size_t(std::numeric_limits<int>::max())) return false;
        inst->cameras[size_t(k) + 1] = make_device_camera(scene, pyramid.image_index, nl);
        inst->neighbor_offsets.push_back(int(offset));
        inst->neighbor_bytes.insert(inst->neighbor_bytes.end(), nl.pixels.begin(), nl.pixels.end());
        // Advances by width × height, so a level must hold exactly one byte per pixel for the
        // offsets to match the appended data. Neighbours of 128 × 96 start at 0, 12288 and 24576.
        offset += size_t(nl.width) * size_t(nl.height);
    }
    compute_pixel_rays(scene, pyramids.reference->image_index, map->width, map->height, &inst->rays);
    inst->pixels.reserve(map->pixels.size());
    for (const DepthPixel &p : map->pixels) inst->pixels.push_back(to_device_pixel(p));

    PatchMatchLaunch in;
    // A prior of another size is silently ignored, not rescaled.
    if (prior && prior->width == map->width && prior->height == map->height &&
        prior->pixels.size() == map->pixels.size()) {
        for (const DepthPixel &p : prior->pixels) {
            inst->prior_depths.push_back(p.depth);
            inst->prior_valid.push_back(p.valid ? 1 : 0);
        }
        in.prior_depths = inst->prior_depths.data();
        in.prior_valid = inst->prior_valid.data();
    }
    if (context) {
        gather_geometric_neighbors(pyramids, *context, map->width, map->height, n, &inst->geometric_depths,
                                   &inst->geometric_valid, &inst->geometric_offsets);
        // Still empty if the gathering refused its input; the launch then gets no geometric
        // arrays.
        if (!inst->geometric_depths.empty()) {
            in.geometric_depths = inst->geometric_depths.data();
            in.geometric_valid = inst->geometric_valid.data();
            in.geometric_offsets = inst->geometric_offsets.data();
            in.geometric_offset_count = int(inst->geometric_offsets.size());
        }
    }
    const PatchMatchParams params = make_patch_match_params(*map, options, level, n, context);
    in.cameras = inst->cameras.data();
    in.camera_count = n + 1;
    in.reference_bytes = ref_level.pixels.data();
    in.reference_size = ref_level.pixels.size();
    in.neighbor_bytes = inst->neighbor_bytes.data();
    in.neighbor_size = inst->neighbor_bytes.size();
    in.neighbor_offsets = inst->neighbor_offsets.data();
    in.offset_count = int(inst->neighbor_offsets.size());
    in.pixels = inst->pixels.data();
    // A count too large for int becomes 0, which the launch refuses as an invalid argument.
    in.pixel_count = map->pixels.size() > size_t(std::numeric_limits<int>::max()) ? 0 : int(map->pixels.size());
    // No rays were written if the image has no valid camera; a null pointer makes the launch skip
    // that upload.
    in.rays = inst->rays.empty() ? nullptr : inst->rays.data();
    in.ray_count = int(std::min(inst->rays.size(), size_t(std::numeric_limits<int>::max())));
    in.score = score;
    in.iterations = params.iterations;

    char error[256] = {};
    PatchMatchTiming timing;
    const Clock::time_point t2 = Clock::now();
    // Stream timing is requested in geometric passes alone, the only ones whose timing line is
    // printed.
    const bool ok = launch_patch_match(params, in, lease.device, *inst, lease.stream(), error, sizeof error,
                                       context ? &timing : nullptr);
    const Clock::time_point t3 = Clock::now();
    if (!ok) {
        if (context)
            std::fprintf(stderr,
                         "CUDA patchmatch FAILED phase=geometric pass=%d/%d view=%d device=%d level=%d geo=%d: %s\n",
                         context->pass + 1, options.geometric_iterations, map->id, lease.device, level,
                         params.geometric, error);
        else
            std::fprintf(stderr, "CUDA patchmatch FAILED phase=initial view=%d device=%d level=%d geo=%d: %s\n",
                         map->id, lease.device, level, params.geometric, error);
        return false;
    }
    // The launch has copied its result into inst->pixels, in the order in which the map's pixels
    // were packed.
    for (size_t i = 0; i < map->pixels.size(); ++i) map->pixels[i] = from_device_pixel(inst->pixels[i]);
    if (context) {
        const Clock::time_point t4 = Clock::now();
        // The host figures split the time into waiting for the lease, packing, launching and
        // unpacking. With stream_valid=0 the stream figures were not measured.
        std::fprintf(stderr,
                     "CUDA patchmatch timing phase=geometric pass=%d/%d view=%d device=%d size=%dx%d neighbors=%d "
                     "host_ms=(wait=%.3f prepare=%.3f launch=%.3f unpack=%.3f total=%.3f) stream_valid=%d "
                     "stream_ms=(upload=%.3f score=%.3f propagate=%.3f filter=%.3f download=%.3f)\n",
                     context->pass + 1, options.geometric_iterations, map->id, lease.device, map->width,
                     map->height, n, ms_between(t0, t1), ms_between(t1, t2), ms_between(t2, t3), ms_between(t3, t4),
                     ms_between(t0, t4), timing.valid ? 1 : 0, double(timing.upload), double(timing.score),
                     double(timing.propagate), double(timing.filter), double(timing.download));
    }
    return true;
}

}  // namespace varelto::mvs::cuda
