// Kernels of the mesh visibility rays: the walk of each ray, the offsets of
// the traced rays' crossings and their compaction into one list.

#include "dense/gpu/mesh_ray_walk.h"
#include "mvs_cuda_launch.h"

namespace varelto::mvs::cuda {

__global__ void trace_rays(const MeshRayPoint *points, const MeshRayCell *cells, const uint32_t *camera_facets,
                           const MeshRayRange *ranges, const MeshVisibilityRay *rays, int ray_count,
                           int crossing_capacity, MeshRayResult *results, uint32_t *slots)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= ray_count) return;
    const MeshVisibilityRay &ray = rays[i];
    results[i] = walk_mesh_ray(points, cells, camera_facets, ranges[ray.image_index], ray, crossing_capacity,
                               slots + size_t(i) * size_t(crossing_capacity));
}

// One thread: the running sum of the traced rays' crossings.
__global__ void record_offsets(MeshRayResult *results, int ray_count)
{
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    uint32_t offset = 0;
    for (int i = 0; i < ray_count; ++i) {
        results[i].offset = offset;
        if (results[i].status == kMeshRayTraced) offset += uint32_t(results[i].crossed_count);
    }
}

__global__ void compact_records(const MeshRayResult *results, int ray_count, int crossing_capacity,
                                const uint32_t *slots, uint32_t *ids)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= ray_count || results[i].status != kMeshRayTraced) return;
    const uint32_t *from = slots + size_t(i) * size_t(crossing_capacity);
    uint32_t *to = ids + results[i].offset;
    for (int k = 0; k < results[i].crossed_count; ++k) to[k] = from[k];
}

const char *launch_trace_rays(unsigned blocks, unsigned threads, const MeshRayPoint *points, const MeshRayCell *cells,
                              const uint32_t *camera_facets, const MeshRayRange *ranges, const MeshVisibilityRay *rays,
                              int ray_count, int crossing_capacity, MeshRayResult *results, uint32_t *slots,
                              void *stream)
{
    trace_rays<<<blocks, threads, 0, as_stream(stream)>>>(points, cells, camera_facets, ranges, rays, ray_count,
                                                          crossing_capacity, results, slots);
    return launch_error();
}

const char *launch_record_offsets(MeshRayResult *results, int ray_count, void *stream)
{
    record_offsets<<<1, 1, 0, as_stream(stream)>>>(results, ray_count);
    return launch_error();
}

const char *launch_compact_records(unsigned blocks, unsigned threads, const MeshRayResult *results, int ray_count,
                                   int crossing_capacity, const uint32_t *slots, uint32_t *ids, void *stream)
{
    compact_records<<<blocks, threads, 0, as_stream(stream)>>>(results, ray_count, crossing_capacity, slots, ids);
    return launch_error();
}

}  // namespace varelto::mvs::cuda
