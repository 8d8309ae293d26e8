// Dense points of a tile from the final depth maps: every sample of every
// cluster's reference view that falls into the tile goes into the voxel of
// its cell; the voxels seen often enough become points.

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/store/project_key.h"
#include "mathlib/vexamath.h"
#include "vexa/densestore.h"

namespace varelto::densestore {
namespace {

// A voxel map with its accumulators, released together.
class VoxelMap {
public:
    VoxelMap()
    {
        if (treemap_new(treemap_compare_u64, &map_) != VEXA_CONT_OK) map_ = nullptr;
    }
    ~VoxelMap()
    {
        if (!map_) return;
        treemap_foreach_value(map_, safe_free);
        treemap_free(map_);
    }
    VoxelMap(const VoxelMap &) = delete;
    VoxelMap &operator=(const VoxelMap &) = delete;
    treemap_t *get() const { return map_; }

private:
    treemap_t *map_ = nullptr;
};

// The accumulator of `key`, created zeroed when missing; NULL without memory.
vexa_voxel_t *voxel_of(treemap_t *map, uint64_t key)
{
    void *found = nullptr;
    if (treemap_get(map, &key, &found) == VEXA_CONT_OK) return static_cast<vexa_voxel_t *>(found);
    auto *v = static_cast<vexa_voxel_t *>(safe_calloc(1, sizeof(vexa_voxel_t)));
    if (!v) return nullptr;
    v->key = key;
    if (treemap_add(map, &v->key, v) != VEXA_CONT_OK) {
        safe_free(v);
        return nullptr;
    }
    return v;
}

void add_into(vexa_voxel_t &to, const vexa_voxel_t &from)
{
    to.x += from.x;
    to.y += from.y;
    to.z += from.z;
    to.nx += from.nx;
    to.ny += from.ny;
    to.nz += from.nz;
    to.red += from.red;
    to.green += from.green;
    to.blue += from.blue;
    to.samples += from.samples;
}

// Whether a cluster's box (grid coordinates) overlaps the tile's unit cube.
bool reaches(const cluster_t &c, const tile_t &t)
{
    return c.minx <= t.ix + 1 && t.ix <= c.maxx && c.miny <= t.iy + 1 && t.iy <= c.maxy && c.minz <= t.iz + 1 &&
           t.iz <= c.maxz;
}

// The tile index of a grid coordinate, compared on its low 16 bits.
bool same_tile(float g, int32_t index)
{
    const double f = std::floor(static_cast<double>(g));
    if (!(f > -2147483648.0 && f < 2147483647.0)) return false;
    return (static_cast<uint32_t>(static_cast<int32_t>(f)) & 0xffffu) == (static_cast<uint32_t>(index) & 0xffffu);
}

}  // namespace
}  // namespace varelto::densestore

using namespace varelto::densestore;

extern "C" {

void tile_add_dpt(vexa_t *ctx, const tile_t *tile, const dense_image_t *image, treemap_t *map, mutex_t *mutex)
{
    if (!ctx || !tile || !image || !map || !image->depth || image->width <= 0 || image->height <= 0) return;
    if (!(ctx->res > 0) || ctx->unit <= 0) return;
    float P[12], Rt[9];
    if (!ComposeInverseProjectionMatrix(image->K, image->R, image->T, P)) return;
    Mat33Transpose(image->R, Rt);
    const double edge = static_cast<double>(ctx->unit) * ctx->res;
    const double origin[3] = {ctx->minx, ctx->miny, ctx->minz};
    const double tile_min[3] = {tile->minx, tile->miny, tile->minz};
    const int32_t tile_index[3] = {tile->ix, tile->iy, tile->iz};
    const int64_t n = static_cast<int64_t>(image->width) * image->height;
    const int64_t last_cell = ctx->unit - 1;
    for (int32_t y = 0; y < image->height; ++y)
        for (int32_t x = 0; x < image->width; ++x) {
            const int64_t i = static_cast<int64_t>(y) * image->width + x;
            const float d = image->depth[i];
            if (!(d >= 1e-6f)) continue;
            const float v[4] = {static_cast<float>(x) * d, static_cast<float>(y) * d, d, 1.0f};
            float G[3];
            Mat34DotVec4(P, v, G);
            if (!same_tile(G[0], tile_index[0]) || !same_tile(G[1], tile_index[1]) ||
                !same_tile(G[2], tile_index[2]))
                continue;
            float normal[3] = {0, 0, 0};
            if (image->normal) {
                const float nv[3] = {image->normal[i], image->normal[n + i], image->normal[2 * n + i]};
                Mat33DotVec3(Rt, nv, normal);
            }
            double X[3];
            uint32_t cell[3];
            for (int k = 0; k < 3; ++k) {
                X[k] = G[k] * edge + origin[k];
                // Rounding may put a sample of the tile a hair outside its
                // cells: it belongs to the border cell.
                const double c = std::floor((X[k] - tile_min[k]) / ctx->res);
                cell[k] = static_cast<uint32_t>(std::clamp<double>(c, 0.0, static_cast<double>(last_cell)));
            }
            const uint64_t key = encode_morton3d(cell[0] & 0xffffu, cell[1] & 0xffffu, cell[2]);
            const uint8_t *rgb = image->color ? image->color + 3 * i : nullptr;
            if (mutex) mutex_lock(mutex);
            if (vexa_voxel_t *acc = voxel_of(map, key)) {
                acc->x += X[0];
                acc->y += X[1];
                acc->z += X[2];
                acc->nx += normal[0];
                acc->ny += normal[1];
                acc->nz += normal[2];
                if (rgb) {
                    acc->red += rgb[0];
                    acc->green += rgb[1];
                    acc->blue += rgb[2];
                }
                acc->samples += 1;
            }
            if (mutex) mutex_unlock(mutex);
        }
}

int32_t vexa_gen_dpt(vexa_t *ctx, int32_t tile)
{
    if (!ctx || tile < 0 || tile >= ctx->ntile || !ctx->tile) return 0;
    const tile_t &t = ctx->tile[tile];
    const int level = ctx->featcfg.level;
    const int threads = std::max(1, omp_get_max_threads());

    // One read connection to the final depth file per worker (one-file
    // layout); in the folder layout every view opens its own file.
    std::vector<sqlite3 *> conns(static_cast<size_t>(threads), nullptr);
    if (!varelto::folder_layout(ctx))
        for (sqlite3 *&c : conns) c = vexa_open_depth_read_connection(ctx, 1);

    // One map per worker, merged in key order afterwards: no lock per sample.
    std::vector<VoxelMap> maps(static_cast<size_t>(threads));
    const int nc = ctx->cluster ? ctx->ncluster : 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int k = 0; k < nc; ++k) {
        const cluster_t &c = ctx->cluster[k];
        if (!reaches(c, t)) continue;
        const int w = omp_get_thread_num();
        if (!maps[static_cast<size_t>(w)].get()) continue;
        dense_image_t view{};
        load_matched_image(ctx, c.id, &view, level, conns[static_cast<size_t>(w)]);
        tile_add_dpt(ctx, &t, &view, maps[static_cast<size_t>(w)].get(), nullptr);
        vexa_free_dense_image(&view);
    }
    for (sqlite3 *c : conns) vexa_close_depth_read_connection(c);

    treemap_t *all = maps[0].get();
    if (!all) return 0;
    for (size_t w = 1; w < maps.size(); ++w) {
        if (!maps[w].get()) continue;
        treemap_iter_t it;
        treemap_entry_t e;
        treemap_iter_init(&it, maps[w].get());
        while (treemap_iter_next(&it, &e) == VEXA_CONT_OK) {
            const auto *from = static_cast<const vexa_voxel_t *>(e.value);
            if (vexa_voxel_t *to = voxel_of(all, from->key)) add_into(*to, *from);
        }
    }

    const int32_t minimg = std::max(1, ctx->featcfg.minimg);
    int32_t made = 0;
    if (all->count > 0 && all->count <= INT32_MAX &&
        vexa_reserve_dpt(ctx, tile, static_cast<int32_t>(all->count))) {
        treemap_iter_t it;
        treemap_entry_t e;
        treemap_iter_init(&it, all);
        while (treemap_iter_next(&it, &e) == VEXA_CONT_OK) {
            const auto &v = *static_cast<const vexa_voxel_t *>(e.value);
            if (v.samples < minimg) continue;
            const double s = v.samples;
            dpoint_t p{};
            p.x = v.x / s;
            p.y = v.y / s;
            p.z = v.z / s;
            double normal[3] = {v.nx, v.ny, v.nz};
            vector_normalize(normal);
            p.nx = normal[0];
            p.ny = normal[1];
            p.nz = normal[2];
            p.red = static_cast<uint8_t>(std::floor(v.red / s));
            p.green = static_cast<uint8_t>(std::floor(v.green / s));
            p.blue = static_cast<uint8_t>(std::floor(v.blue / s));
            p.code = v.key;
            p.level = 0;
            p.support = v.samples;
            if (vexa_insert_dpt(ctx, tile, &p)) ++made;
        }
    }
    maps.clear();
    vexa_export_dpt(ctx, tile);
    vexa_free_dpt(ctx, tile);
    return made;
}

}  // extern "C"
