// Marching cubes over signed distance grids: a dense float grid, a grid read
// through the caller's sampler, and a grid built from an oriented cloud.
//
// Vertices are welded by grid edge: every crossing is keyed by the Morton code
// of its edge's midpoint in half-voxel units (twice the lower node plus one on
// the edge's axis), so the cubes that share an edge share its vertex, and two
// edges never share one. A vertex keeps the position of its first crossing.

#include "vexa/mesh.h"

#include "mathlib/vexamath.h"
#include "mesh/heap/mesh_heap.h"
#include "mesh/marching_cubes/cube_tables.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace varelto::mesh {
namespace {

// The largest grid side: twice the last node plus one must fit the 16 bits
// per axis of a weld key.
constexpr int64_t kMaxSide = 32768;
// The largest grid built from a cloud, in nodes per axis.
constexpr int64_t kMaxCloudSide = 1024;

struct WeldRecord {
    uint64_t key;
    int32_t vertex;
};

void free_weld_record(void *record) { heap_free(record); }

// Appends n values to a growing int32-counted array (capacity grows to
// 2 * capacity + 3). False when out of memory or past the int32 range.
template <class T>
bool append(T *&array, int32_t &capacity, int32_t &count, const T *values, int n)
{
    if (count + static_cast<int64_t>(n) > capacity) {
        int64_t grown = 2 * static_cast<int64_t>(capacity) + 3;
        if (grown < count + static_cast<int64_t>(n)) grown = count + static_cast<int64_t>(n);
        if (grown > std::numeric_limits<int32_t>::max()) return false;
        auto *larger = static_cast<T *>(heap_grow(array, static_cast<uint64_t>(grown), sizeof(T)));
        if (!larger) return false;
        array = larger;
        capacity = static_cast<int32_t>(grown);
    }
    std::memcpy(array + count, values, sizeof(T) * n);
    count += n;
    return true;
}

// The vertex of a grid edge: the existing one, or p appended as a new one.
bool weld_vertex(MCM *mesh, uint64_t key, const double *p, int32_t *vertex)
{
    void *found = nullptr;
    if (treemap_get(mesh->weld, &key, &found) == VEXA_CONT_OK) {
        *vertex = static_cast<WeldRecord *>(found)->vertex;
        return true;
    }
    auto *record = static_cast<WeldRecord *>(heap_alloc(sizeof(WeldRecord)));
    if (!record) return false;
    if (!append(mesh->vertices, mesh->vertex_capacity, mesh->vertex_count, p, 3)) {
        heap_free(record);
        return false;
    }
    record->key = key;
    record->vertex = (mesh->vertex_count - 1) / 3;
    if (treemap_add(mesh->weld, &record->key, record) != VEXA_CONT_OK) {
        heap_free(record);
        mesh->vertex_count -= 3;
        return false;
    }
    *vertex = record->vertex;
    return true;
}

// The triangles of the cube with lower node (x, y, z), corner values v and
// cube index `cube`; node n lies at (n + shift) * spacing on every axis.
bool process_cube(MCM *mesh, int64_t x, int64_t y, int64_t z, const float *v, int cube, double spacing,
                  double shift)
{
    const uint16_t edges = kEdgeTable[cube];
    if (edges == 0) return true;
    double corner[8][3];
    for (int c = 0; c < 8; ++c) {
        corner[c][0] = (static_cast<double>(x + kCornerOffset[c][0]) + shift) * spacing;
        corner[c][1] = (static_cast<double>(y + kCornerOffset[c][1]) + shift) * spacing;
        corner[c][2] = (static_cast<double>(z + kCornerOffset[c][2]) + shift) * spacing;
    }
    double crossing[12][3];
    for (int e = 0; e < 12; ++e) {
        if (!(edges & (1u << e))) continue;
        const int a = kEdgeCorners[e][0], b = kEdgeCorners[e][1];
        interpolateEdge(corner[a], corner[b], v[a], v[b], crossing[e]);
    }
    // The rows use an edge up to three times: it is welded once per cube.
    int32_t edge_vertex[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const int8_t *row = kTriangleTable[cube].data();
    for (int i = 0; i < 16 && row[i] >= 0; ++i) {
        const int e = row[i];
        if (edge_vertex[e] < 0) {
            const int a = kEdgeCorners[e][0], b = kEdgeCorners[e][1];
            const uint64_t key =
                encode_morton3d(static_cast<uint32_t>(2 * x + kCornerOffset[a][0] + kCornerOffset[b][0]),
                                static_cast<uint32_t>(2 * y + kCornerOffset[a][1] + kCornerOffset[b][1]),
                                static_cast<uint32_t>(2 * z + kCornerOffset[a][2] + kCornerOffset[b][2]));
            if (!weld_vertex(mesh, key, crossing[e], &edge_vertex[e])) return false;
        }
        if (!append(mesh->indices, mesh->index_capacity, mesh->index_count, &edge_vertex[e], 1)) return false;
    }
    return true;
}

int cube_index(const float *v)
{
    int cube = 0;
    for (int c = 0; c < 8; ++c)
        if (v[c] < 0.0f) cube |= 1 << c;
    return cube;
}

bool has_nan(const float *v)
{
    for (int c = 0; c < 8; ++c)
        if (std::isnan(v[c])) return true;
    return false;
}

bool valid_grid(int32_t nx, int32_t ny, int32_t nz, double voxel_size)
{
    return nx >= 2 && ny >= 2 && nz >= 2 && nx <= kMaxSide && ny <= kMaxSide && nz <= kMaxSide &&
           std::isfinite(voxel_size) && voxel_size > 0.0;
}

MCM *discard(MCM *mesh)
{
    freeMCM(&mesh);
    return nullptr;
}

// Polygonises every cube of an nx * ny * nz grid whose corners `read` gives.
template <class Read>
MCM *polygonise(int32_t nx, int32_t ny, int32_t nz, double voxel_size, Read read)
{
    MCM *mesh = initMCM();
    if (!mesh) return nullptr;
    float v[8];
    for (int64_t x = 0; x + 1 < nx; ++x)
        for (int64_t y = 0; y + 1 < ny; ++y)
            for (int64_t z = 0; z + 1 < nz; ++z) {
                read(x, y, z, v);
                if (has_nan(v)) continue;
                if (!process_cube(mesh, x, y, z, v, cube_index(v), voxel_size, 0.0)) return discard(mesh);
            }
    return mesh;
}

// ---------------------------------------------------------------------------
// The grid of an oriented cloud

uint64_t cell_key(int64_t x, int64_t y, int64_t z)
{
    return encode_morton3d(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
}

struct CloudGrid {
    const double *points = nullptr;
    const double *normals = nullptr;
    treemap_t *cells = nullptr;  // cell key -> point index + 1 (first point of the cell)
    int64_t side = 0;            // nodes per axis; node i lies at (i - 1) * cell
    double cell = 0.0;

    // The point of cell (x, y, z), or -1.
    int64_t point_in(int64_t x, int64_t y, int64_t z) const
    {
        if (x < 0 || y < 0 || z < 0) return -1;
        const uint64_t key = cell_key(x, y, z);
        void *value = nullptr;
        if (treemap_get(cells, &key, &value) != VEXA_CONT_OK) return -1;
        return static_cast<int64_t>(reinterpret_cast<uintptr_t>(value)) - 1;
    }

    // The point nearest to the node of cell c within `reach` shells, or -1:
    // the cell's own point, else the nearest of the first shell holding any.
    int64_t nearest(const int64_t *c, const double *node, int reach) const
    {
        const int64_t own = point_in(c[0], c[1], c[2]);
        if (own >= 0) return own;
        for (int s = 1; s <= reach; ++s) {
            int64_t best = -1;
            double best_d2 = 0.0;
            for (int64_t dx = -s; dx <= s; ++dx)
                for (int64_t dy = -s; dy <= s; ++dy)
                    for (int64_t dz = -s; dz <= s; ++dz) {
                        if (dx != -s && dx != s && dy != -s && dy != s && dz != -s && dz != s) continue;
                        const int64_t p = point_in(c[0] + dx, c[1] + dy, c[2] + dz);
                        if (p < 0) continue;
                        const double *q = points + 3 * p;
                        const double d2 = (q[0] - node[0]) * (q[0] - node[0]) + (q[1] - node[1]) * (q[1] - node[1]) +
                                          (q[2] - node[2]) * (q[2] - node[2]);
                        if (best < 0 || d2 < best_d2) {
                            best = p;
                            best_d2 = d2;
                        }
                    }
            if (best >= 0) return best;
        }
        return -1;
    }
};

}  // namespace
}  // namespace varelto::mesh

using namespace varelto::mesh;

extern "C" {

MCM *initMCM(void)
{
    auto *mesh = static_cast<MCM *>(heap_alloc(sizeof(MCM)));
    if (!mesh) return nullptr;
    std::memset(mesh, 0, sizeof(MCM));
    mesh->weld = heap_new_map();
    if (!mesh->weld) {
        heap_free(mesh);
        return nullptr;
    }
    return mesh;
}

void freeMCM(MCM **mesh)
{
    if (!mesh || !*mesh) return;
    MCM *m = *mesh;
    heap_free(m->vertices);
    heap_free(m->indices);
    if (m->weld) {
        if (m->weld->count != 0) treemap_foreach_value(m->weld, free_weld_record);
        treemap_free(m->weld);
    }
    heap_free(m);
}

XYZ *initXYZ(int32_t count)
{
    if (count < 0) return nullptr;
    auto *cloud = static_cast<XYZ *>(heap_alloc(sizeof(XYZ)));
    if (!cloud) return nullptr;
    cloud->count = count;
    cloud->points = nullptr;
    cloud->normals = nullptr;
    if (count > 0) {
        cloud->points = static_cast<double *>(heap_alloc_array(3 * static_cast<uint64_t>(count), sizeof(double)));
        cloud->normals = static_cast<double *>(heap_alloc_array(3 * static_cast<uint64_t>(count), sizeof(double)));
        if (!cloud->points || !cloud->normals) {
            freeXYZ(&cloud);
            return nullptr;
        }
    }
    return cloud;
}

void freeXYZ(XYZ **cloud)
{
    if (!cloud || !*cloud) return;
    heap_free((*cloud)->points);
    heap_free((*cloud)->normals);
    heap_free(*cloud);
    *cloud = nullptr;
}

void interpolateEdge(const double *p1, const double *p2, float v1, float v2, double *out)
{
    if (std::fabs(v2 - v1) < 1e-8f) {
        for (int k = 0; k < 3; ++k) out[k] = 0.5 * (p1[k] + p2[k]);
        return;
    }
    const double t = (0.0 - static_cast<double>(v1)) / (static_cast<double>(v2) - static_cast<double>(v1));
    for (int k = 0; k < 3; ++k) out[k] = p1[k] + t * (p2[k] - p1[k]);
}

MCM *generateMeshFromTSDF(const float *values, int32_t nx, int32_t ny, int32_t nz, double voxel_size)
{
    if (!values || !valid_grid(nx, ny, nz, voxel_size)) return nullptr;
    const int64_t sx = nx, sxy = static_cast<int64_t>(nx) * ny;
    return polygonise(nx, ny, nz, voxel_size, [&](int64_t x, int64_t y, int64_t z, float *v) {
        for (int c = 0; c < 8; ++c)
            v[c] = values[(x + kCornerOffset[c][0]) + sx * (y + kCornerOffset[c][1]) + sxy * (z + kCornerOffset[c][2])];
    });
}

MCM *generateMeshFromTSDFSparse(int32_t nx, int32_t ny, int32_t nz, double voxel_size, mcm_sample_fn sample,
                                void *user)
{
    if (!sample || !valid_grid(nx, ny, nz, voxel_size)) return nullptr;
    return polygonise(nx, ny, nz, voxel_size, [&](int64_t x, int64_t y, int64_t z, float *v) {
        for (int c = 0; c < 8; ++c)
            v[c] = sample(user, static_cast<int32_t>(x + kCornerOffset[c][0]), static_cast<int32_t>(y + kCornerOffset[c][1]),
                          static_cast<int32_t>(z + kCornerOffset[c][2]));
    });
}

MCM *generateMeshFromXYZ(const XYZ *cloud, double a, double b)
{
    if (!cloud || cloud->count < 0 || (cloud->count > 0 && (!cloud->points || !cloud->normals))) return nullptr;
    const double cell = a * b;
    if (!std::isfinite(cell) || cell <= 0.0) return nullptr;
    // One node below the unit cube and one above it, so that the surface of a
    // cloud touching the cube's faces (every scaled cloud does) stays closed.
    const double cells = std::floor(1.0 / cell);
    if (!(cells + 3.0 <= static_cast<double>(kMaxCloudSide))) return nullptr;
    const int64_t n = cloud->count;
    for (int64_t i = 0; i < 3 * n; ++i)
        if (!std::isfinite(cloud->points[i])) return nullptr;
    if (n == 0) return initMCM();

    // 1. Scale into the unit cube when some coordinate lies outside it.
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = cloud->points[k];
    for (int64_t i = 1; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::fmin(lo[k], cloud->points[3 * i + k]);
            hi[k] = std::fmax(hi[k], cloud->points[3 * i + k]);
        }
    const double extent = std::fmax(hi[0] - lo[0], std::fmax(hi[1] - lo[1], hi[2] - lo[2]));
    bool outside = false;
    for (int k = 0; k < 3; ++k) outside = outside || lo[k] < 0.0 || hi[k] > 1.0;
    const bool scaled = extent > 0.0 && outside;

    CloudGrid grid;
    grid.cell = cell;
    grid.side = static_cast<int64_t>(cells) + 3;
    grid.normals = cloud->normals;
    double *copy = nullptr;
    float *values = nullptr;
    MCM *mesh = nullptr;
    bool ok = false;
    const int64_t side = grid.side;
    const uint64_t nodes = static_cast<uint64_t>(side) * side * side;

    if (scaled) {
        copy = static_cast<double *>(heap_alloc_array(3 * static_cast<uint64_t>(n), sizeof(double)));
        if (!copy) return nullptr;
        for (int64_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) copy[3 * i + k] = (cloud->points[3 * i + k] - lo[k]) / extent;
        grid.points = copy;
    } else {
        grid.points = cloud->points;
    }

    // 2. The grid of NaNs and the first point of every cell.
    values = static_cast<float *>(heap_alloc_array(nodes, sizeof(float)));
    grid.cells = heap_new_map();
    // Cell keys are stored in one array so the map can point at them.
    uint64_t *keys = static_cast<uint64_t *>(heap_alloc_array(static_cast<uint64_t>(n), sizeof(uint64_t)));
    int64_t *point_cell = static_cast<int64_t *>(heap_alloc_array(3 * static_cast<uint64_t>(n), sizeof(int64_t)));
    if (values && grid.cells && keys && point_cell) {
        for (uint64_t i = 0; i < nodes; ++i) values[i] = std::numeric_limits<float>::quiet_NaN();
        ok = true;
        for (int64_t i = 0; i < n && ok; ++i) {
            int64_t *c = point_cell + 3 * i;
            for (int k = 0; k < 3; ++k) c[k] = static_cast<int64_t>(std::floor(grid.points[3 * i + k] / cell + 0.5));
            // A cloud inside the unit cube may still reach past its cells.
            if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] > side - 2 || c[1] > side - 2 || c[2] > side - 2) {
                c[0] = -1;
                continue;
            }
            keys[i] = cell_key(c[0], c[1], c[2]);
            if (treemap_contains(grid.cells, &keys[i])) continue;
            ok = treemap_add(grid.cells, &keys[i], reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1))) ==
                 VEXA_CONT_OK;
        }
    }

    if (ok) {
        // 3.-4. Signed distances in a band around every point.
        const int band = a <= 0.0 ? 2 : static_cast<int>(std::fmin(8.0, std::fmax(2.0, std::ceil(2.0 / a))));
        const int reach = a <= 0.0 ? 4 : 2 * band;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t *c = point_cell + 3 * i;
            if (c[0] < 0) continue;
            for (int64_t x = c[0] + 1 - band; x <= c[0] + 1 + band; ++x) {
                if (x < 0 || x >= side) continue;
                for (int64_t y = c[1] + 1 - band; y <= c[1] + 1 + band; ++y) {
                    if (y < 0 || y >= side) continue;
                    for (int64_t z = c[2] + 1 - band; z <= c[2] + 1 + band; ++z) {
                        if (z < 0 || z >= side) continue;
                        float &value = values[x + side * (y + side * z)];
                        if (!std::isnan(value)) continue;
                        const double node[3] = {(x - 1) * cell, (y - 1) * cell, (z - 1) * cell};
                        const int64_t node_cell[3] = {x - 1, y - 1, z - 1};
                        const int64_t p = grid.nearest(node_cell, node, reach);
                        if (p < 0) continue;
                        const double *q = grid.points + 3 * p;
                        const double *nq = grid.normals + 3 * p;
                        value = static_cast<float>(nq[0] * (node[0] - q[0]) + nq[1] * (node[1] - q[1]) +
                                                   nq[2] * (node[2] - q[2]));
                    }
                }
            }
        }

        // 5. Polygonise with spacing a * b.
        mesh = initMCM();
        ok = mesh != nullptr;
        float v[8];
        for (int64_t x = 0; x + 1 < side && ok; ++x)
            for (int64_t y = 0; y + 1 < side && ok; ++y)
                for (int64_t z = 0; z + 1 < side && ok; ++z) {
                    for (int c = 0; c < 8; ++c)
                        v[c] = values[(x + kCornerOffset[c][0]) +
                                      side * ((y + kCornerOffset[c][1]) + side * (z + kCornerOffset[c][2]))];
                    if (has_nan(v)) continue;
                    ok = process_cube(mesh, x, y, z, v, cube_index(v), cell, -1.0);
                }

        // 6. Back into the cloud's frame.
        if (ok && scaled)
            for (int32_t i = 0; i < mesh->vertex_count; ++i) mesh->vertices[i] = mesh->vertices[i] * extent + lo[i % 3];
    }

    treemap_free(grid.cells);  // its keys and values are not records of their own
    heap_free(point_cell);
    heap_free(keys);
    heap_free(values);
    heap_free(copy);
    if (!ok) {
        freeMCM(&mesh);
        return nullptr;
    }
    return mesh;
}

}  // extern "C"
