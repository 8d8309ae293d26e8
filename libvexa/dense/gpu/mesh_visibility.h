// Camera-to-point rays walked through the mesher's tetrahedralisation on a
// GPU: a workspace holds one tile's tetrahedra on the device and traces
// batches of rays, returning per ray an outcome and its crossed facets.
// Errors come back as text for the caller to print; nothing is printed here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dense/gpu/device_records.h"

namespace varelto::mvs::cuda {

struct MeshVisibilityWorkspace;

MeshVisibilityWorkspace *create_mesh_visibility_workspace();
void destroy_mesh_visibility_workspace(MeshVisibilityWorkspace *workspace);
// The chosen device, −1 before preparation.
int mesh_visibility_workspace_device(const MeshVisibilityWorkspace *workspace);

// Chooses the device from `devices` (a device selection text), checks and
// uploads the tetrahedralisation and sizes the ray buffers (ray capacity
// 1 … 8192, crossing capacity 1 … 4096). A workspace is prepared once.
bool prepare_mesh_visibility_workspace(MeshVisibilityWorkspace *workspace, const std::vector<MeshRayPoint> &points,
                                       const std::vector<MeshRayCell> &cells,
                                       const std::vector<uint32_t> &camera_facets,
                                       const std::vector<MeshRayRange> &ranges, const std::string &devices,
                                       int ray_capacity, int crossing_capacity, std::string *error);

// Traces at most the ray capacity of rays. `crossed` receives the crossed
// facet ids (cell × 4 + facet) of the traced rays, in ray order, each ray's
// at its result's offset.
bool trace_mesh_rays(MeshVisibilityWorkspace *workspace, const std::vector<MeshVisibilityRay> &rays,
                     std::vector<MeshRayResult> *results, std::vector<uint32_t> *crossed, std::string *error);

}  // namespace varelto::mvs::cuda
