/*
 * Decides how many patch matches may run at once on each GPU and lends them out to threads.
 * Planning turns the scene and options into a memory estimate and a host limit, and configuring
 * the pool then creates the instances and their streams device by device. A thread acquires a
 * lease, works with its instance and stream, and gives the slot back by releasing the lease. Locks
 * are taken in the order pool mutex, then device mutex; releasing a lease takes only the device
 * mutex. Planning has to come before acquiring, since an unconfigured pool hands out empty leases.
 */
#include "dense/gpu/device_pool.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/util/system_memory.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"

namespace varelto::mvs::cuda {

namespace {

constexpr double kMiB = 1048576.0;
constexpr size_t kMinimumReserve = 268435456;  // 256 MiB stay free on every GPU

bool read_properties(int device, DeviceProperties &out)
{
    const CudaRuntime *rt = cuda_runtime();
    out = DeviceProperties{};
    return rt && rt->properties(device, out);
}

// Grows one device buffer to `bytes`; records the capacity in `unit`s.
template <typename T>
bool grow(T *&buffer, size_t &capacity, size_t count, size_t unit, char *error, int error_size)
{
    // Buffers only grow: with room for 500 elements, a request for 300 keeps the buffer as it is.
    // A count of 0 succeeds without allocating, so the pointer may still be null after success.
    if (count < 1 || (buffer && capacity >= count)) return true;
    const CudaRuntime *rt = cuda_runtime();
    auto fail = [&](const char *text) {
        if (error && error_size > 0) std::snprintf(error, size_t(error_size), "%s", text);
        return false;
    };
    if (!rt) return fail("no CUDA runtime in this engine");
    // The old buffer goes first, so the two sizes do not need to fit side by side; its contents
    // are lost. Clearing pointer and capacity here means that a failed allocation leaves an empty
    // buffer, which a later call can fill, and not a dangling one.
    if (buffer) {
        if (const char *e = rt->release(buffer)) return fail(e);
        buffer = nullptr;
        capacity = 0;
    }
    void *p = nullptr;
    if (const char *e = rt->allocate(&p, count * unit)) return fail(e);
    buffer = static_cast<T *>(p);
    capacity = count;
    return true;
}

std::string trim_space(const std::string &text)
{
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

}  // namespace

// Estimates the device bytes of one instance. With reference and image both 1000 × 800, 4
// neighbours and no geometric pass, the sum is 13,600,000 + 4,194,304 + 540 + 26,400,000 =
// 44,194,844 bytes. Sizes below 1 count as an area of 0, and the products are formed in 64 bits so
// that large images do not overflow.
size_t CudaDepthFootprint::instance_bytes() const
{
    const uint64_t a = (ref_width < 1 || ref_height < 1) ? 0 : uint64_t(ref_width) * uint64_t(ref_height);
    const uint64_t d = (image_width < 1 || image_height < 1) ? 0 : uint64_t(image_width) * uint64_t(image_height);
    const uint64_t m = std::max(a, d);
    const uint64_t f = uint64_t(std::max(0, neighbors));
    uint64_t total = m * (f + 13) + 4194304 + (f + 1) * 108 + 33 * a;
    // Per neighbour, one 4-byte offset, and per pixel of each neighbour a 4-byte depth and a
    // 1-byte valid flag. This follows the geometric buffers that ensure_buffers makes.
    if (geometric && a > 0 && f > 0) total += 4 * f + 4 * a * f + a * f;
    // Adds 15 % headroom and rounds up to a multiple of 256: 44,194,844 becomes 50,824,070 and
    // then 50,824,192.
    const uint64_t x = uint64_t(double(total) * 1.15);
    return size_t((x + 255) & ~uint64_t(255));
}

// Makes every device buffer large enough for the coming launch. The device is bound first because
// allocation and release act on the calling thread's current device. The chain stops at the first
// failure; buffers grown before it keep their new capacity, so a retry goes on from there.
// Negative counts are treated as 0.
bool PatchMatchInstance::ensure_buffers(int device, int camera_count, int pixel_count, int ray_bytes,
                                        int geometric_bytes, int geometric_offset_count, char *error, int error_size)
{
    if (!bind_cuda_device(device, error, error_size)) return false;
    const size_t pixels = size_t(std::max(0, pixel_count));
    // Ray and geometric sizes arrive in bytes, so their unit is 1, while cameras, pixels and
    // offsets are counted in elements. Geometric depths are 4-byte floats with one valid byte
    // each, hence a quarter of geometric_bytes for the flags: 4000 bytes of depths go with 1000
    // flags.
    return grow(d_cameras, camera_capacity, size_t(std::max(0, camera_count)), sizeof(DeviceCamera), error,
                error_size) &&
           grow(d_pixels, pixel_capacity, pixels, sizeof(DeviceDepthPixel), error, error_size) &&
           grow(d_rays, ray_capacity, size_t(std::max(0, ray_bytes)), 1, error, error_size) &&
           grow(d_geometric_depths, geometric_depth_capacity, size_t(std::max(0, geometric_bytes)), 1, error,
                error_size) &&
           grow(d_geometric_offsets, geometric_offset_capacity, size_t(std::max(0, geometric_offset_count)),
                sizeof(int), error, error_size) &&
           grow(d_prior_depths, prior_depth_capacity, pixels * 4, 1, error, error_size) &&
           grow(d_prior_valid, prior_valid_capacity, pixels, 1, error, error_size) &&
           (geometric_bytes < 1 || grow(d_geometric_valid, geometric_valid_capacity, size_t(geometric_bytes) / 4, 1,
                                        error, error_size));
}

// Drops the host vectors and frees the textures and device buffers, leaving an instance that
// ensure_buffers can fill again. The owning device must be current on the calling thread, which
// reset arranges before it calls this.
void PatchMatchInstance::release()
{
    cameras = {};
    neighbor_bytes = {};
    prior_valid = {};
    geometric_valid = {};
    neighbor_offsets = {};
    geometric_offsets = {};
    rays = {};
    prior_depths = {};
    geometric_depths = {};
    pixels = {};
    const CudaRuntime *rt = cuda_runtime();
    for (TextureSlot &slot : textures) {
        if (rt && (slot.array || slot.object)) rt->texture_release(slot);
        slot = TextureSlot{};
    }
    void *buffers[] = {d_texture_table, d_cameras,        d_pixels,           d_prior_depths,     d_prior_valid,
                       d_rays,          d_geometric_depths, d_geometric_valid, d_geometric_offsets};
    if (rt)
        for (void *b : buffers)
            if (b) rt->release(b);
    d_texture_table = nullptr;
    d_cameras = nullptr;
    d_pixels = nullptr;
    d_prior_depths = nullptr;
    d_prior_valid = nullptr;
    d_rays = nullptr;
    d_geometric_depths = nullptr;
    d_geometric_valid = nullptr;
    d_geometric_offsets = nullptr;
    // The capacities have to fall to 0 together with the pointers, as they describe buffers that
    // are gone.
    camera_capacity = pixel_capacity = prior_depth_capacity = prior_valid_capacity = ray_capacity =
        geometric_depth_capacity = geometric_valid_capacity = geometric_offset_capacity = 0;
}

// Tears down all slots of the device and builds the given number of new ones; a count of 0 only
// tears down. The vectors instances, streams and busy run in parallel, so one slot index is valid
// in all three. No slot may be in use, because its instance and stream are destroyed here.
void CudaDepthDevice::reset(int ordinal, int count)
{
    std::lock_guard<std::mutex> lock(mutex);
    count = std::max(0, count);
    const CudaRuntime *rt = cuda_runtime();
    bind_cuda_device(ordinal >= 0 ? ordinal : device);
    if (rt)
        for (void *s : streams)
            if (s) rt->stream_destroy(s);
    for (auto &inst : instances) inst->release();
    device = ordinal;
    instances.clear();
    streams.clear();
    busy.clear();
    for (int i = 0; i < count; ++i) {
        instances.push_back(std::make_unique<PatchMatchInstance>());
        // A stream that could not be created stays in the list as null; the slot is still lent
        // out, so users of a lease must expect a null stream.
        streams.push_back(rt ? rt->stream_create() : nullptr);
        busy.push_back(false);
    }
}

// Null for an empty lease, which is how a caller learns that it has to work without the GPU.
PatchMatchInstance *CudaDepthLease::instance() const
{
    if (empty() || size_t(instance_index) >= holder->instances.size()) return nullptr;
    return holder->instances[size_t(instance_index)].get();
}

void *CudaDepthLease::stream() const
{
    if (empty() || size_t(instance_index) >= holder->streams.size()) return nullptr;
    return holder->streams[size_t(instance_index)];
}

// Gives the slot back and empties the lease, so a second call does nothing. The calling thread
// ends up bound to the lease's device.
void CudaDepthLease::release()
{
    if (holder && instance_index >= 0 && size_t(instance_index) < holder->instances.size()) {
        bind_cuda_device(device);
        void *s = stream();
        const CudaRuntime *rt = cuda_runtime();
        // Work still queued on the stream uses the instance's buffers. It has to finish before the
        // slot is marked free, or the next holder would share them with it.
        if (s && rt) rt->stream_synchronize(s);
        {
            std::lock_guard<std::mutex> lock(holder->mutex);
            holder->busy[size_t(instance_index)] = false;
        }
        holder->released.notify_all();
        if (pool) pool->released_.notify_all();
    }
    instance_index = -1;
    holder = nullptr;
    pool = nullptr;
}

CudaDepthPool &CudaDepthPool::instance()
{
    static CudaDepthPool pool;
    return pool;
}

CudaDepthPool::~CudaDepthPool() = default;

// Replaces the whole pool. Leases point straight at the device objects destroyed here, so all of
// them must have been released first. Without a usable device the pool stays empty.
void CudaDepthPool::configure(const CudaDepthPoolConfig &config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &d : devices_) d->reset(d->device, 0);
    devices_.clear();
    next_ = 0;
    const std::vector<int> ids = parse_cuda_device_list(config.devices);
    if (ids.empty()) {
        std::fprintf(stderr, "CUDA depth pool: no usable GPU devices\n");
        return;
    }
    std::vector<int> capacity, count(ids.size(), 0);
    for (int id : ids) capacity.push_back(device_instance_capacity(id, config.instance_limit, config.footprint, 0));
    int total = 0;
    // Deals out instances one per device and round, until the limit is reached or no device has
    // room. With capacities 3 and 1 and a limit of 3, the first round gives 1 and 1, the second 2
    // and 1, and the total of 3 ends the loop.
    for (bool gave = true; gave && total < config.instance_limit;) {
        gave = false;
        for (size_t i = 0; i < ids.size() && total < config.instance_limit; ++i)
            if (count[i] < capacity[i]) {
                ++count[i];
                ++total;
                gave = true;
            }
    }
    int sum = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (count[i] <= 0) continue;
        auto d = std::make_unique<CudaDepthDevice>();
        d->reset(ids[i], count[i]);
        sum += count[i];
        devices_.push_back(std::move(d));
    }
    std::fprintf(stderr, "CUDA depth pool: %zu GPU(s), %d PatchMatch instance(s) total\n", devices_.size(), sum);
}

// Blocks until some slot is free and moves the lease onto it, returning whatever the lease held
// before. The pool mutex is held except while waiting, so threads search one at a time and
// configure cannot swap the devices during a search.
CudaDepthLease &CudaDepthPool::acquire(CudaDepthLease &lease)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto any_free = [this] {
        for (auto &d : devices_) {
            std::lock_guard<std::mutex> device_lock(d->mutex);
            if (std::find(d->busy.begin(), d->busy.end(), false) != d->busy.end()) return true;
        }
        return false;
    };
    for (;;) {
        const size_t count = devices_.size();
        bool any_instance = false;
        for (size_t k = 0; k < count; ++k) {
            const size_t index = (k + next_) % count;
            CudaDepthDevice &d = *devices_[index];
            std::unique_lock<std::mutex> device_lock(d.mutex);
            if (d.instances.empty()) continue;
            any_instance = true;
            auto it = std::find(d.busy.begin(), d.busy.end(), false);
            if (it == d.busy.end()) continue;
            bind_cuda_device(d.device);
            *it = true;
            const int slot = int(it - d.busy.begin());
            // The lease may still hold a slot of this same device, and its release locks the
            // device mutex; keeping the lock would deadlock. The slot is already marked busy, so
            // no other thread can take it meanwhile.
            device_lock.unlock();
            lease.release();
            lease.instance_index = slot;
            lease.device = d.device;
            lease.holder = &d;
            lease.pool = this;
            // The next search starts at the following device, which spreads leases over the GPUs:
            // with two devices, a slot on device index 1 sets the start back to 0.
            next_ = (index + 1) % count;
            // Releasing the old lease may have bound the thread to another device, so the binding
            // is made again.
            bind_cuda_device(d.device);
            return lease;
        }
        // No instance anywhere: nothing would ever be released, so the
        // caller gets an empty lease and runs on the processor.
        if (!any_instance) {
            lease.release();
            return lease;
        }
        // A release notifies without holding the pool mutex, so its signal can fall between the
        // check and the wait. The 5 ms timeout bounds the delay this can cause.
        released_.wait_for(lock, std::chrono::milliseconds(5), any_free);
    }
}

int CudaDepthPool::instance_count()
{
    // The pool mutex is enough to read the instance lists, since configure holds it while it
    // changes them.
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto &d : devices_) n += int(d->instances.size());
    return n;
}

std::vector<std::pair<int, int>> CudaDepthPool::device_instances()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<int, int>> out;
    for (auto &d : devices_) out.emplace_back(d->device, int(d->instances.size()));
    return out;
}

void configure_cuda_depth_pool(const CudaDepthPoolConfig &config) { CudaDepthPool::instance().configure(config); }

// Returns how many instances fit on a device, from 1 up to the host limit. It still answers 1 when
// the memory cannot be queried or is too small for one instance, so a listed device is not dropped
// here. The thread stays bound to the device.
int device_instance_capacity(int device, int host_limit, const CudaDepthFootprint &footprint, size_t reserve)
{
    host_limit = std::max(1, host_limit);
    DeviceProperties props;
    const bool have_props = read_properties(device, props);
    const size_t inst = footprint.instance_bytes();
    if (inst == 0) return 1;
    size_t free_bytes = 0, total_bytes = 0;
    const CudaRuntime *rt = cuda_runtime();
    if (!bind_cuda_device(device) || !rt || rt->memory_info(free_bytes, total_bytes)) {
        std::fprintf(stderr, "CUDA depth: unable to query memory on device %d, using 1 instance\n", device);
        return 1;
    }
    reserve = std::max(reserve, kMinimumReserve);
    // Also keeps the unsigned subtraction below from wrapping when less than the reserve is free.
    if (free_bytes <= reserve + inst) {
        std::fprintf(stderr, "CUDA depth device %d: free %.1f MB, one instance needs ~%.1f MB (reserve %.1f MB)\n",
                     device, double(free_bytes) / kMiB, double(inst) / kMiB, double(reserve) / kMiB);
        return 1;
    }
    // With 8192 MiB free, a reserve of 256 MiB and 1000 MiB per instance, 7936 / 1000 gives 7
    // instances; a host limit of 4 then cuts that to 4.
    const size_t memory_limit = (free_bytes - reserve) / inst;
    const int capacity = int(std::max<size_t>(1, std::min(memory_limit, size_t(host_limit))));
    std::fprintf(stderr,
                 "CUDA depth device %d (sm_%d%d) memory: total=%.1f MB free=%.1f MB reserve=%.1f MB "
                 "estimated_instance=%.1f MB host_limit=%d memory_limit=%zu capacity=%d\n",
                 device, have_props ? props.major : 0, have_props ? props.minor : 0, double(total_bytes) / kMiB,
                 double(free_bytes) / kMiB, double(reserve) / kMiB, double(inst) / kMiB, host_limit, memory_limit,
                 capacity);
    return capacity;
}

// Turns the device option into ordinals, in the order given and without duplicates: with two
// devices, "1,0,1" gives 1 and 0. If no entry of a list is usable, the best device is taken
// instead, so only the explicit processor settings, or a machine with no device to offer, give an
// empty result.
std::vector<int> parse_cuda_device_list(const std::string &text)
{
    const int count = cuda_device_count();
    if (count <= 0) return {};
    const std::string t = trim_space(text);
    auto best = [] {
        const int b = select_best_cuda_device();
        return b >= 0 ? std::vector<int>{b} : std::vector<int>{};
    };
    if (t.empty() || t == "-1" || t == "auto") return best();
    if (t == "-2" || t == "cpu" || t == "none") return {};
    std::vector<int> ids;
    size_t start = 0;
    // The test includes t.size() so that a trailing comma yields one last empty token, which is
    // skipped. After the last token, start is size + 1 and the loop ends.
    while (start <= t.size()) {
        const size_t comma = std::min(t.find(',', start), t.size());
        const std::string token = t.substr(start, comma - start);
        start = comma + 1;
        if (token.empty()) continue;
        const int id = std::atoi(token.c_str());
        DeviceProperties props;
        if (id < 0 || id >= count || !read_properties(id, props) || props.major <= 0) {
            std::fprintf(stderr, "CUDA depth: skipping invalid device id %d\n", id);
            continue;
        }
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids.empty() ? best() : ids;
}

// Scores a device as clock times multiprocessors plus its memory in MiB: 1,500,000 kHz × 20 + 8192
// = 30,008,192, so memory mostly separates devices of equal speed. Ties keep the lower ordinal.
// Returns −1 without devices, and 0 when none of them reports its properties.
int select_best_cuda_device()
{
    const int count = cuda_device_count();
    if (count <= 0) return -1;
    int best = 0;
    bool found = false;
    int64_t best_score = 0;
    for (int d = 0; d < count; ++d) {
        DeviceProperties props;
        if (!read_properties(d, props)) continue;
        // 64-bit, so that large devices cannot wrap into a low score.
        const int64_t score =
            int64_t(props.clock_khz) * props.multiprocessors + int64_t(props.total_memory / 1048576);
        if (!found || score > best_score) {
            best = d;
            best_score = score;
            found = true;
        }
    }
    return best;
}

// Bounds the workers by host memory and by useful parallelism. Half of the available memory, less
// the caches, is shared among workers: 32 GiB available, 4 GiB of cache and 3 GiB per worker give
// (16 − 4) / 3 = 4. References and processors cap that further. The early return avoids a division
// by zero and an unsigned wrap.
int cuda_depth_host_limit(uint64_t available, uint64_t cache_bytes, uint64_t worker_bytes, size_t references,
                          unsigned cpus)
{
    if (worker_bytes == 0 || available / 2 <= cache_bytes) return 1;
    const uint64_t by_memory = (available / 2 - cache_bytes) / worker_bytes;
    const uint64_t by_work = std::min<uint64_t>(std::max<size_t>(1, references), std::max(1u, cpus));
    return int(std::max<uint64_t>(1, std::min(by_memory, by_work)));
}

bool probe_cuda_depth_devices()
{
    const int count = cuda_device_count();
    if (count <= 0) {
        std::fprintf(stderr, "CUDA depth: no CUDA devices found\n");
        return false;
    }
    DeviceProperties props;
    if (!read_properties(0, props)) return false;
    bind_cuda_device(0);
    return true;
}

bool cuda_depth_available()
{
    // Probed once per process; a table installed after the first call does not change the answer.
    static const bool available = probe_cuda_depth_devices();
    return available;
}

// Sizes the pool for the largest view of the scene, so that any instance can take any view. It
// reconfigures the shared pool, so it must run before workers acquire leases and not while some
// are held.
void plan_cuda_depth_workers(const Scene &scene, const DepthOptions &options)
{
    CudaDepthPoolConfig config;
    config.instance_limit = 1;
    config.devices = options.cuda_devices;
    const int step = std::max(1, options.sample_step);
    CudaDepthFootprint &fp = config.footprint;
    fp.ref_width = fp.ref_height = 0;
    for (const ReferenceView &view : scene.reference_views) {
        if (view.image_index < 0 || size_t(view.image_index) >= scene.images.size()) continue;
        const SceneImage &image = scene.images[size_t(view.image_index)];
        // Width and height are maximised separately, so the box may exceed every single view: at
        // step 1, views of 4000 × 3000 and 3000 × 4000 are planned as 4000 × 4000.
        fp.ref_width = std::max(fp.ref_width, std::max(1, image.width / step));
        fp.ref_height = std::max(fp.ref_height, std::max(1, image.height / step));
    }
    fp.image_width = fp.ref_width;
    fp.image_height = fp.ref_height;
    fp.neighbors = std::max(1, options.max_neighbors);
    fp.geometric = options.geometric_iterations > 0 ? 1 : 0;

    // Stays 0 when the system memory cannot be read, which brings the host limit down to 1.
    uint64_t available = 0;
    if (const auto memory = read_system_memory())
        available = std::min(memory->available_physical, memory->available_commit);

    uint64_t max_pixels = 0;
    for (const SceneImage &image : scene.images)
        max_pixels = std::max(max_pixels, uint64_t(std::max(0, image.width)) * uint64_t(std::max(0, image.height)));
    uint64_t max_neighbors_used = 0;
    for (const ReferenceView &view : scene.reference_views) {
        uint64_t n = view.neighbors.size();
        if (options.max_neighbors > 0) n = std::min<uint64_t>(n, uint64_t(options.max_neighbors));
        max_neighbors_used = std::max(max_neighbors_used, n);
    }
    const uint64_t ref_pixels = uint64_t(fp.ref_width) * uint64_t(fp.ref_height);
    // 5 bytes per pixel and neighbour: a 4-byte depth and its 1-byte valid flag.
    const uint64_t geometric_bytes = fp.geometric ? ref_pixels * max_neighbors_used * 5 : 0;
    uint64_t worker_bytes = fp.instance_bytes() +
                            ref_pixels * (uint64_t(fp.neighbors) + 1 + 194 + 2 * max_neighbors_used) +
                            16 * max_pixels + geometric_bytes;
    // A quarter on top as headroom, so an estimate of 800 MiB is budgeted as 1000 MiB.
    worker_bytes += worker_bytes / 4;
    const uint64_t cache_bytes =
        (uint64_t(std::max(1, options.image_cache_mb)) +
         (fp.geometric ? uint64_t(std::max(0, options.geometric_cache_mb)) : 0)) * 1048576;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const size_t references = scene.reference_views.size();
    const int limit = cuda_depth_host_limit(available, cache_bytes, worker_bytes, references, cpus);
    std::fprintf(stderr,
                 "CUDA depth host budget: available=%.1f MB cache=%.1f MB estimated_worker=%.1f MB cpus=%u "
                 "references=%zu limit=%d\n",
                 double(available) / kMiB, double(cache_bytes) / kMiB, double(worker_bytes) / kMiB, cpus, references,
                 limit);
    config.instance_limit = limit;
    configure_cuda_depth_pool(config);
}

int cuda_depth_worker_count() { return CudaDepthPool::instance().instance_count(); }

}  // namespace varelto::mvs::cuda
