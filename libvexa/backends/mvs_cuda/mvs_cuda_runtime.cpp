// The dense-matching device table: the CUDA runtime calls the host code
// needs and the kernel launches of the four dense CUDA sources.

#include "mvs_cuda_launch.h"

namespace varelto::mvs::cuda {

namespace {

// A failing query gives -1, which a caller can tell from a count of 0.
int device_count()
{
    int n = 0;
    if (launch_error(cudaGetDeviceCount(&n))) return -1;
    return n;
}

// Makes two queries, but only a failure of the first one returns false, and then out is left
// untouched.
bool properties(int device, DeviceProperties &out)
{
    cudaDeviceProp prop;
    if (launch_error(cudaGetDeviceProperties(&prop, device))) return false;
    out.major = prop.major;
    out.minor = prop.minor;
    out.multiprocessors = prop.multiProcessorCount;
    out.total_memory = prop.totalGlobalMem;
    // The property record no longer carries the clock rate.
    int clock = 0;
    // A clock rate that cannot be read does not reject the device: it is reported as 0 kHz and the
    // other properties stay valid.
    if (launch_error(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, device))) clock = 0;
    out.clock_khz = clock;
    return true;
}

// The choice holds for the calling host thread only, so each thread that needs a particular device
// has to make it itself.
const char *set_device(int device) { return launch_error(cudaSetDevice(device)); }

int current_device()
{
    int d = -1;
    if (launch_error(cudaGetDevice(&d))) return -1;
    return d;
}

const char *memory_info(size_t &free_bytes, size_t &total_bytes)
{
    return launch_error(cudaMemGetInfo(&free_bytes, &total_bytes));
}

void *stream_create()
{
    cudaStream_t s = nullptr;
    // Work in a stream made with this flag does not wait implicitly for the default stream. Null
    // means failure; passed on as a stream it would select the default one.
    if (launch_error(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking))) return nullptr;
    return s;
}

// The error text is dropped, but going through launch_error still clears the last error, so it
// cannot surface in the check of a later launch.
void stream_destroy(void *s) { launch_error(cudaStreamDestroy(as_stream(s))); }

const char *stream_synchronize(void *s) { return launch_error(cudaStreamSynchronize(as_stream(s))); }

const char *allocate(void **p, size_t bytes) { return launch_error(cudaMalloc(p, bytes)); }

const char *release(void *p) { return launch_error(cudaFree(p)); }

// The copy may still be running on return, so a page-locked host buffer must stay unchanged until
// the stream has been synchronised.
const char *upload(void *d, const void *h, size_t n, void *s)
{
    return launch_error(cudaMemcpyAsync(d, h, n, cudaMemcpyHostToDevice, as_stream(s)));
}

// The host bytes can be relied on only after stream_synchronize on the same stream.
const char *download(void *h, const void *d, size_t n, void *s)
{
    return launch_error(cudaMemcpyAsync(h, d, n, cudaMemcpyDeviceToHost, as_stream(s)));
}

// The value goes into every byte, not every element: v = 1 turns a 32-bit integer into 0x01010101,
// which is 16843009, while 0 gives 0 and -1 gives -1.
const char *fill(void *d, int v, size_t n, void *s) { return launch_error(cudaMemsetAsync(d, v, n, as_stream(s))); }

void *event_create()
{
    cudaEvent_t e = nullptr;
    if (launch_error(cudaEventCreate(&e))) return nullptr;
    return e;
}

void event_destroy(void *e) { launch_error(cudaEventDestroy(static_cast<cudaEvent_t>(e))); }

// The event marks when the stream's earlier work is finished, not the moment of this call.
const char *event_record(void *e, void *s)
{
    return launch_error(cudaEventRecord(static_cast<cudaEvent_t>(e), as_stream(s)));
}

// Measures from a to b. Both events must have been recorded and reached by the device, otherwise
// the runtime's error text comes back.
const char *event_elapsed(float &ms, void *a, void *b)
{
    return launch_error(cudaEventElapsedTime(&ms, static_cast<cudaEvent_t>(a), static_cast<cudaEvent_t>(b)));
}

}  // namespace

const CudaRuntime *builtin_cuda_runtime()
{
    // Built once, on the first call, and guarded by the language against concurrent first calls;
    // the returned pointer stays valid until static objects are destroyed at exit.
    static const CudaRuntime table = [] {
        CudaRuntime t{};
        t.device_count = device_count;
        t.properties = properties;
        t.set_device = set_device;
        t.current_device = current_device;
        t.memory_info = memory_info;
        t.stream_create = stream_create;
        t.stream_destroy = stream_destroy;
        t.stream_synchronize = stream_synchronize;
        t.allocate = allocate;
        t.release = release;
        t.upload = upload;
        t.download = download;
        t.fill = fill;
        t.event_create = event_create;
        t.event_destroy = event_destroy;
        t.event_record = event_record;
        t.event_elapsed = event_elapsed;
        t.texture_upload = upload_texture;
        t.texture_release = release_texture;
        t.score_pixels = launch_score_pixels;
        t.propagate = launch_propagate;
        t.filter_planes = launch_filter_planes;
        t.trace_rays = launch_trace_rays;
        t.record_offsets = launch_record_offsets;
        t.compact_records = launch_compact_records;
        t.raster_initialize = launch_raster_initialize;
        t.raster_triangles = launch_raster_triangles;
        t.raster_finish = launch_raster_finish;
        t.grayscale = launch_grayscale;
        t.magnitude = launch_magnitude;
        t.gaussian = launch_gaussian;
        t.correct = launch_correct;
        t.init_owners = launch_init_owners;
        t.select_face = launch_select_face;
        t.apply_color = launch_apply_color;
        return t;
    }();
    return &table;
}

}  // namespace varelto::mvs::cuda
