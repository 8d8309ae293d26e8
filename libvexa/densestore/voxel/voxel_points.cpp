// Dense points of a tile from the final depth maps: every sample of every
// cluster's reference view that falls into the tile goes into the voxel of
// its cell; the voxels seen often enough become points.

#include "voxel_points.h"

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

// Adds one sample (project point, normal, colour or NULL) to a voxel.
void accumulate(vexa_voxel_t &v, const double X[3], const float n[3], const uint8_t *rgb)
{
    v.x += X[0];
    v.y += X[1];
    v.z += X[2];
    v.nx += n[0];
    v.ny += n[1];
    v.nz += n[2];
    if (rgb) {
        v.red += rgb[0];
        v.green += rgb[1];
        v.blue += rgb[2];
    }
    v.samples += 1;
}

void merge(vexa_voxel_t &to, const vexa_voxel_t &from)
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

// The tile index of a grid coordinate, compared on its low 16 bits.
bool same_tile(float g, int32_t index)
{
    const double f = std::floor(static_cast<double>(g));
    if (!(f > -2147483648.0 && f < 2147483647.0)) return false;
    return (static_cast<uint32_t>(static_cast<int32_t>(f)) & 0xffffu) == (static_cast<uint32_t>(index) & 0xffffu);
}

// Calls sink(key, X, normal, rgb or NULL) for every sample of the view that
// falls into the tile: its project point, its normal in the grid frame and
// the Morton key of its cell.
template <class Sink>
void for_each_sample(const vexa_t *ctx, const tile_t &tile, const dense_image_t &image, Sink &&sink)
{
    if (!image.depth || image.width <= 0 || image.height <= 0) return;
    if (!(ctx->res > 0) || ctx->unit <= 0) return;
    float P[12], Rt[9];
    if (!ComposeInverseProjectionMatrix(image.K, image.R, image.T, P)) return;
    Mat33Transpose(image.R, Rt);
    const double edge = static_cast<double>(ctx->unit) * ctx->res;
    const double origin[3] = {ctx->minx, ctx->miny, ctx->minz};
    const double tile_min[3] = {tile.minx, tile.miny, tile.minz};
    const int32_t tile_index[3] = {tile.ix, tile.iy, tile.iz};
    const int64_t n = static_cast<int64_t>(image.width) * image.height;
    const double last_cell = ctx->unit - 1;
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            const int64_t i = static_cast<int64_t>(y) * image.width + x;
            const float d = image.depth[i];
            if (!(d >= 1e-6f)) continue;
            const float v[4] = {static_cast<float>(x) * d, static_cast<float>(y) * d, d, 1.0f};
            float G[3];
            Mat34DotVec4(P, v, G);
            if (!same_tile(G[0], tile_index[0]) || !same_tile(G[1], tile_index[1]) ||
                !same_tile(G[2], tile_index[2]))
                continue;
            float normal[3] = {0, 0, 0};
            if (image.normal) {
                const float nv[3] = {image.normal[i], image.normal[n + i], image.normal[2 * n + i]};
                Mat33DotVec3(Rt, nv, normal);
            }
            double X[3];
            uint32_t cell[3];
            for (int k = 0; k < 3; ++k) {
                X[k] = G[k] * edge + origin[k];
                // Rounding may put a sample of the tile a hair outside its
                // cells: it belongs to the border cell.
                const double c = std::floor((X[k] - tile_min[k]) / ctx->res);
                cell[k] = static_cast<uint32_t>(std::clamp(c, 0.0, last_cell));
            }
            sink(encode_morton3d(cell[0] & 0xffffu, cell[1] & 0xffffu, cell[2]), X, normal,
                 image.color ? image.color + 3 * i : nullptr);
        }
}

// Voxels by key in one open-addressed table (keys are 48-bit Morton codes,
// so the all-ones key marks a free entry); one allocation for all cells.
class VoxelMap {
public:
    vexa_voxel_t &operator[](uint64_t key)
    {
        if (2 * (used_ + 1) > table_.size()) grow();
        const size_t mask = table_.size() - 1;
        for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            vexa_voxel_t &v = table_[i];
            if (v.key == key) return v;
            if (v.key == kFree) {
                v.key = key;
                ++used_;
                return v;
            }
        }
    }
    size_t size() const { return used_; }
    template <class Fn>
    void for_each(Fn &&fn) const
    {
        for (const vexa_voxel_t &v : table_)
            if (v.key != kFree) fn(v);
    }
    void clear()
    {
        std::vector<vexa_voxel_t>().swap(table_);
        used_ = 0;
    }

private:
    static constexpr uint64_t kFree = ~uint64_t{0};
    static size_t hash(uint64_t key) { return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 20); }
    void grow()
    {
        std::vector<vexa_voxel_t> old;
        old.swap(table_);
        vexa_voxel_t free_entry{};
        free_entry.key = kFree;
        table_.assign(std::max<size_t>(size_t{1} << 16, 2 * old.size()), free_entry);
        used_ = 0;
        for (const vexa_voxel_t &v : old)
            if (v.key != kFree) (*this)[v.key] = v;
    }
    std::vector<vexa_voxel_t> table_;
    size_t used_ = 0;
};

// One worker's read connection to the final depth file, opened on first
// use (one-file layout only) and closed with the worker's slot.
struct WorkerSlot {
    VoxelMap voxels;
    sqlite3 *db = nullptr;
    bool opened = false;
    WorkerSlot() = default;
    WorkerSlot(const WorkerSlot &) = delete;
    WorkerSlot &operator=(const WorkerSlot &) = delete;
    ~WorkerSlot() { vexa_close_depth_read_connection(db); }
    sqlite3 *connection(vexa_t *ctx)
    {
        if (!opened && !folder_layout(ctx)) db = vexa_open_depth_read_connection(ctx, 1);
        opened = true;
        return db;
    }
};

}  // namespace

bool cluster_reaches_tile(const cluster_t &c, const tile_t &t)
{
    return c.minx <= t.ix + 1 && t.ix <= c.maxx && c.miny <= t.iy + 1 && t.iy <= c.maxy && c.minz <= t.iz + 1 &&
           t.iz <= c.maxz;
}

}  // namespace varelto::densestore

using namespace varelto::densestore;

extern "C" {

void tile_add_dpt(vexa_t *ctx, const tile_t *tile, const dense_image_t *image, treemap_t *map, mutex_t *mutex)
{
    if (!ctx || !tile || !image || !map) return;
    for_each_sample(ctx, *tile, *image, [&](uint64_t key, const double X[3], const float n[3], const uint8_t *rgb) {
        if (mutex) mutex_lock(mutex);
        void *found = nullptr;
        auto *v = static_cast<vexa_voxel_t *>(treemap_get(map, &key, &found) == VEXA_CONT_OK ? found : nullptr);
        if (!v && (v = static_cast<vexa_voxel_t *>(safe_calloc(1, sizeof(vexa_voxel_t))))) {
            v->key = key;
            if (treemap_add(map, &v->key, v) != VEXA_CONT_OK) {
                safe_free(v);
                v = nullptr;
            }
        }
        if (v) accumulate(*v, X, n, rgb);
        if (mutex) mutex_unlock(mutex);
    });
}

int32_t vexa_gen_dpt(vexa_t *ctx, int32_t tile)
{
    if (!ctx || tile < 0 || tile >= ctx->ntile || !ctx->tile) return 0;
    const tile_t &t = ctx->tile[tile];
    const int level = ctx->featcfg.level;
    const int threads = std::max(1, omp_get_max_threads());

    // One voxel map per worker, merged afterwards: no lock per sample. Each
    // worker reads the final maps through a connection of its own.
    std::vector<WorkerSlot> workers(static_cast<size_t>(threads));
    const int nc = ctx->cluster ? ctx->ncluster : 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int k = 0; k < nc; ++k) {
        const cluster_t &c = ctx->cluster[k];
        if (!cluster_reaches_tile(c, t)) continue;
        WorkerSlot &w = workers[static_cast<size_t>(omp_get_thread_num())];
        dense_image_t view{};
        load_matched_image(ctx, c.id, &view, level, w.connection(ctx));
        for_each_sample(ctx, t, view, [&w](uint64_t key, const double X[3], const float n[3], const uint8_t *rgb) {
            accumulate(w.voxels[key], X, n, rgb);
        });
        vexa_free_dense_image(&view);
    }

    // The voxels in ascending key order.
    VoxelMap &all = workers[0].voxels;
    for (size_t i = 1; i < workers.size(); ++i) {
        workers[i].voxels.for_each([&all](const vexa_voxel_t &v) { merge(all[v.key], v); });
        workers[i].voxels.clear();
    }
    std::vector<const vexa_voxel_t *> order;
    order.reserve(all.size());
    all.for_each([&order](const vexa_voxel_t &v) { order.push_back(&v); });
    std::sort(order.begin(), order.end(), [](const vexa_voxel_t *a, const vexa_voxel_t *b) { return a->key < b->key; });

    const int32_t minimg = std::max(1, ctx->featcfg.minimg);
    int32_t made = 0;
    if (!order.empty() && order.size() <= INT32_MAX &&
        vexa_reserve_dpt(ctx, tile, static_cast<int32_t>(order.size()))) {
        for (const vexa_voxel_t *vp : order) {
            const vexa_voxel_t &v = *vp;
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
    workers.clear();
    vexa_export_dpt(ctx, tile);
    vexa_free_dpt(ctx, tile);
    return made;
}

}  // extern "C"
