/*
 * Keeps a tetrahedral mesh on one CUDA device and traces batches of rays through it. Preparation
 * checks the mesh indices on the host, picks a device and uploads the arrays; tracing launches the
 * rays in chunks into fixed-size slots, packs the used slots into one list and copies that back.
 * Both share the workspace, whose non-null stream marks it as taken: preparation refuses a
 * workspace that has one, tracing refuses one without. Failures return false with a text, and the
 * calling thread gets its own device back.
 */
#include "dense/gpu/mesh_visibility.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "dense/gpu/cuda_runtime.h"
#include "dense/gpu/device_pool.h"

namespace varelto::mvs::cuda {

struct MeshVisibilityWorkspace {
    int device = -1;
    // These stay zero until preparation has fully succeeded, so a workspace whose upload failed
    // refuses a non-empty batch.
    int ray_capacity = 0, crossing_capacity = 0, cell_count = 0, range_count = 0;
    int launch_chunk = 1024;
    void *stream = nullptr;
    MeshRayPoint *points = nullptr;
    MeshRayCell *cells = nullptr;
    uint32_t *camera_facets = nullptr;
    MeshRayRange *ranges = nullptr;
    MeshVisibilityRay *rays = nullptr;
    MeshRayResult *results = nullptr;
    // Ray i owns the entries from i × crossing_capacity up to the next ray's, whether it fills
    // them or not.
    uint32_t *slots = nullptr;
    uint32_t *compacted = nullptr;
};

namespace {

bool fail(std::string *error, const char *text)
{
    if (error) *error = text;
    return false;
}

// Gives the calling thread its device back when the call ends.
class DeviceRestore {
public:
    // Construct it before the first set_device of a scope, because the device to return to is read
    // here.
    explicit DeviceRestore(const CudaRuntime &rt) : rt_(rt), device_(rt.current_device()) {}
    ~DeviceRestore()
    {
        if (device_ >= 0) rt_.set_device(device_);
    }

private:
    const CudaRuntime &rt_;
    int device_;
};

std::string trim_blanks(const std::string &text)
{
    const char *blank = " \t\r\n";
    const size_t b = text.find_first_not_of(blank);
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(blank) - b + 1);
}

// The ordinals a selection text names; false for a malformed token (an
// empty one included).
bool requested_devices(const std::string &text, std::vector<int> *out)
{
    out->clear();
    if (text.empty() || text == "auto" || text == "-1") return true;
    size_t start = 0;
    for (;;) {
        // The min turns npos into the text's length, so the last token ends where the text does.
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string token = text.substr(start, comma - start);
        const char *begin = token.c_str();
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(begin, &end, 10);
        // An empty token stops strtol at its start, which is how "1,,0" fails. ERANGE and the
        // upper bound together keep v inside int whatever the width of long.
        if (end == begin || errno == ERANGE || v < 0 || v > 2147483647L) return false;
        for (; *end; ++end)
            if (!std::isspace(static_cast<unsigned char>(*end))) return false;
        out->push_back(int(v));
        // A trailing comma does not end the loop here: after "1," start equals the length, and the
        // next round finds an empty token and refuses the text.
        if (comma >= text.size()) return true;
        start = comma + 1;
    }
}

// An empty vector still asks for one element. The pointer is stored before the upload, so a failed
// copy leaves a buffer that destroying the workspace can release.
template <typename T>
const char *allocate_upload(const CudaRuntime &rt, T *&buffer, const std::vector<T> &data, void *stream)
{
    void *p = nullptr;
    if (const char *e = rt.allocate(&p, std::max<size_t>(1, data.size()) * sizeof(T))) return e;
    buffer = static_cast<T *>(p);
    return data.empty() ? nullptr : rt.upload(buffer, data.data(), data.size() * sizeof(T), stream);
}

template <typename T>
const char *allocate(const CudaRuntime &rt, T *&buffer, size_t count)
{
    void *p = nullptr;
    if (const char *e = rt.allocate(&p, count * sizeof(T))) return e;
    buffer = static_cast<T *>(p);
    return nullptr;
}

}  // namespace

MeshVisibilityWorkspace *create_mesh_visibility_workspace() { return new MeshVisibilityWorkspace(); }

int mesh_visibility_workspace_device(const MeshVisibilityWorkspace *workspace)
{
    return workspace ? workspace->device : -1;
}

// Accepts null, unprepared and half-prepared workspaces. The stream is drained before the buffers
// go, since queued work may still use them; without a runtime just the host struct is freed.
void destroy_mesh_visibility_workspace(MeshVisibilityWorkspace *ws)
{
    if (!ws) return;
    if (const CudaRuntime *rt = cuda_runtime()) {
        DeviceRestore restore(*rt);
        if (ws->device >= 0) rt->set_device(ws->device);
        if (ws->stream) rt->stream_synchronize(ws->stream);
        void *buffers[] = {ws->points, ws->cells, ws->camera_facets, ws->ranges,
                           ws->rays,   ws->results, ws->slots,       ws->compacted};
        for (void *b : buffers)
            if (b) rt->release(b);
        if (ws->stream) rt->stream_destroy(ws->stream);
    }
    delete ws;
}

bool prepare_mesh_visibility_workspace(MeshVisibilityWorkspace *ws, const std::vector<MeshRayPoint> &points,
                                       const std::vector<MeshRayCell> &cells,
                                       const std::vector<uint32_t> &camera_facets,
                                       const std::vector<MeshRayRange> &ranges, const std::string &devices,
                                       int ray_capacity, int crossing_capacity, std::string *error)
{
    // The cell limit keeps facet ids in 32 bits: the last cell is 1073741822, and cell × 4 + 3
    // stays below 2^32. A workspace that already has a stream is refused here too.
    if (!ws || ws->stream || points.empty() || cells.empty() || ranges.empty() || ray_capacity < 1 ||
        ray_capacity > 8192 || crossing_capacity < 1 || crossing_capacity > 4096 || cells.size() > 1073741823u ||
        points.size() > 2147483647u || ranges.size() > 2147483647u)
        return fail(error, "invalid mesh workspace");
    const int64_t point_count = int64_t(points.size()), cell_count = int64_t(cells.size());
    // A vertex may be −1, the mark of an infinite cell, but a neighbour must exist and a mirror
    // must name one of its four facets.
    for (const MeshRayCell &c : cells)
        for (int i = 0; i < 4; ++i)
            if (c.vertex[i] < -1 || c.vertex[i] >= point_count || c.neighbor[i] < 0 ||
                c.neighbor[i] >= cell_count || c.mirror[i] < 0 || c.mirror[i] > 3)
                return fail(error, "invalid mesh topology");
    for (uint32_t id : camera_facets)
        if (int64_t(id / 4) >= cell_count) return fail(error, "invalid camera facet");
    // The sum is taken in 64 bits so that a large offset plus count cannot wrap past the check.
    // With four facets, offset 3 and count 2 end at 5 and are refused.
    for (const MeshRayRange &r : ranges)
        if (r.offset < 0 || r.count < 0 || int64_t(r.offset) + r.count > int64_t(camera_facets.size()))
            return fail(error, "invalid camera facet range");

    const std::string text = trim_blanks(devices);
    if (text == "cpu" || text == "none" || text == "-2") return fail(error, "CPU selected");
    std::vector<int> requested;
    if (!requested_devices(text, &requested)) return fail(error, "invalid CUDA device selection");
    const std::vector<int> usable = parse_cuda_device_list(text);
    if (usable.empty()) return fail(error, "no selected CUDA device");
    // An empty request means automatic choice and accepts whichever device comes first. A named
    // list must contain the first usable device, otherwise the work would run on a device nobody
    // asked for.
    if (!requested.empty() && std::find(requested.begin(), requested.end(), usable[0]) == requested.end())
        return fail(error, "no requested CUDA device is available");
    ws->device = usable[0];

    const CudaRuntime *rt = cuda_runtime();
    if (!rt) return fail(error, "no selected CUDA device");
    DeviceRestore restore(*rt);
    if (rt->set_device(ws->device)) return fail(error, "cannot bind selected CUDA device");
    DeviceProperties props;
    if (!rt->properties(ws->device, props)) return fail(error, "cannot inspect selected CUDA device");
    ws->launch_chunk = props.major <= 5 ? 256 : 1024;

    // Eight bytes per crossing are the two uint32 arrays, slots and compacted; a point takes 24
    // bytes and a cell 48. With 8192 rays and 4096 crossings the ray part alone is 269451264
    // bytes, about 257 MiB.
    const uint64_t need = uint64_t(ray_capacity) * (8 * uint64_t(crossing_capacity) + 124) +
                          4 * (uint64_t(camera_facets.size()) + 2 * uint64_t(ranges.size()) +
                               6 * uint64_t(points.size()) + 12 * uint64_t(cells.size()));
    size_t free_bytes = 0, total_bytes = 0;
    if (rt->memory_info(free_bytes, total_bytes) || need > free_bytes / 2)
        return fail(error, "mesh workspace exceeds half of available VRAM");
    // From here on a second preparation is refused, even if an upload below fails; what was
    // allocated by then is released with the workspace.
    ws->stream = rt->stream_create();
    if (!ws->stream) return fail(error, "cannot create mesh CUDA stream");

    const size_t slots = size_t(ray_capacity) * size_t(crossing_capacity);
    const char *e = allocate_upload(*rt, ws->points, points, ws->stream);
    if (!e) e = allocate_upload(*rt, ws->cells, cells, ws->stream);
    if (!e) e = allocate_upload(*rt, ws->camera_facets, camera_facets, ws->stream);
    if (!e) e = allocate_upload(*rt, ws->ranges, ranges, ws->stream);
    if (!e) e = allocate(*rt, ws->rays, size_t(ray_capacity));
    if (!e) e = allocate(*rt, ws->results, size_t(ray_capacity));
    if (!e) e = allocate(*rt, ws->slots, slots);
    if (!e) e = allocate(*rt, ws->compacted, slots);
    // Wait before returning, because the caller may drop the host vectors as soon as this call
    // ends.
    if (!e) e = rt->stream_synchronize(ws->stream);
    if (e) return fail(error, "mesh CUDA allocation/upload failed");
    ws->ray_capacity = ray_capacity;
    ws->crossing_capacity = crossing_capacity;
    ws->cell_count = int(cells.size());
    ws->range_count = int(ranges.size());
    return true;
}

// A refused batch leaves both outputs as they were. Once the device work has begun, a failure can
// leave results filled with defaults or partly written.
bool trace_mesh_rays(MeshVisibilityWorkspace *ws, const std::vector<MeshVisibilityRay> &rays,
                     std::vector<MeshRayResult> *results, std::vector<uint32_t> *crossed, std::string *error)
{
    if (!ws || !ws->stream || !results || !crossed || rays.size() > size_t(ws->ray_capacity))
        return fail(error, "invalid mesh ray batch");
    if (rays.empty()) {
        results->clear();
        crossed->clear();
        return true;
    }
    for (const MeshVisibilityRay &r : rays)
        if (r.image_index < 0 || r.image_index >= ws->range_count || r.end_cell < -1 || r.end_cell >= ws->cell_count)
            return fail(error, "invalid mesh ray indices");
    const CudaRuntime *rt = cuda_runtime();
    if (!rt) return fail(error, "no CUDA runtime in this engine");
    results->assign(rays.size(), MeshRayResult{});
    DeviceRestore restore(*rt);
    if (const char *e = rt->set_device(ws->device)) return fail(error, e);
    const int count = int(rays.size());
    const char *e = rt->upload(ws->rays, rays.data(), rays.size() * sizeof(MeshVisibilityRay), ws->stream);
    // With 2500 rays and chunks of 1024 the launches start at 0, 1024 and 2048; the last has 452
    // rays, rounded up to 8 blocks of 64. Shifting the pointers by g keeps ray i's result and
    // slots at index i of the whole batch.
    for (int g = 0; !e && g < count; g += ws->launch_chunk) {
        const int chunk = std::min(ws->launch_chunk, count - g);
        e = rt->trace_rays(unsigned((chunk + 63) / 64), 64, ws->points, ws->cells, ws->camera_facets, ws->ranges,
                           ws->rays + g, chunk, ws->crossing_capacity, ws->results + g,
                           ws->slots + size_t(g) * size_t(ws->crossing_capacity), ws->stream);
    }
    // Offsets need the counts of the whole batch, so this comes after the last chunk, and
    // compaction in turn needs the offsets.
    if (!e) e = rt->record_offsets(ws->results, count, ws->stream);
    if (!e)
        e = rt->compact_records(unsigned((count + 63) / 64), 64, ws->results, count, ws->crossing_capacity, ws->slots,
                                ws->compacted, ws->stream);
    if (!e) e = rt->download(results->data(), ws->results, rays.size() * sizeof(MeshRayResult), ws->stream);
    if (!e) e = rt->stream_synchronize(ws->stream);
    if (e) return fail(error, e);
    // The last ray's offset plus its own count is the length of the packed list; a ray that was
    // not traced contributes nothing. The results must have arrived first, hence the wait above.
    const MeshRayResult &last = results->back();
    const int64_t total = int64_t(last.offset) + (last.status == kMeshRayTraced ? last.crossed_count : 0);
    // Checked before the resize, so a corrupt offset cannot ask for a huge vector or a copy beyond
    // the compacted buffer.
    if (total < 0 || total > int64_t(count) * ws->crossing_capacity)
        return fail(error, "invalid compacted mesh crossing count");
    crossed->resize(size_t(total));
    if (total > 0) e = rt->download(crossed->data(), ws->compacted, size_t(total) * sizeof(uint32_t), ws->stream);
    if (!e) e = rt->stream_synchronize(ws->stream);
    if (e) return fail(error, e);
    return true;
}

}  // namespace varelto::mvs::cuda
