#include "mesh/mesher/point_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace varelto::mvs {
namespace {

struct Box {
    double lo[3], hi[3];

    bool contains(const dpoint_t &p) const
    {
        return p.x >= lo[0] && p.x <= hi[0] && p.y >= lo[1] && p.y <= hi[1] && p.z >= lo[2] && p.z <= hi[2];
    }
    bool meets(const Box &o) const
    {
        for (int k = 0; k < 3; ++k)
            if (o.hi[k] < lo[k] || o.lo[k] > hi[k]) return false;
        return true;
    }
};

Box tile_box(const tile_t &t) { return {{t.minx, t.miny, t.minz}, {t.maxx, t.maxy, t.maxz}}; }

double coordinate(const dpoint_t &p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

// A voxel is told apart by its three indices; the classic spatial hash key
// only spreads them over the slots (distinct voxels may share it).
struct Voxel {
    int64_t ix, iy, iz;
    bool operator==(const Voxel &o) const { return ix == o.ix && iy == o.iy && iz == o.iz; }
};

uint64_t voxel_key(const Voxel &v)
{
    return (static_cast<uint64_t>(v.iz) * 83492791u) ^ (static_cast<uint64_t>(v.ix) * 73856093u) ^
           (static_cast<uint64_t>(v.iy) * 19349663u);
}

// Voxel -> output position, open addressing with linear probing: one flat
// array instead of a heap node per voxel.
class VoxelMap {
public:
    explicit VoxelMap(size_t expected) { rehash(capacity_for(std::max<size_t>(expected, 8))); }

    // The position stored for `v`, or `value` newly stored; `added` tells which.
    size_t find_or_add(const Voxel &v, size_t value, bool &added)
    {
        if (2 * (size_ + 1) > slots_.size()) rehash(slots_.size() * 2);
        for (size_t i = slot(v);; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (s.value == kEmpty) {
                s = {v, value};
                ++size_;
                added = true;
                return value;
            }
            if (s.voxel == v) {
                added = false;
                return s.value;
            }
        }
    }

private:
    static constexpr size_t kEmpty = ~size_t{0};
    struct Slot {
        Voxel voxel{0, 0, 0};
        size_t value = kEmpty;
    };
    static size_t capacity_for(size_t n)
    {
        size_t c = 16;
        while (c < 2 * n) c *= 2;
        return c;
    }
    size_t slot(const Voxel &v) const
    {
        // The spatial key, its bits mixed so that the low ones spread.
        return static_cast<size_t>((voxel_key(v) * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
    }
    void rehash(size_t capacity)
    {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        size_ = 0;
        for (const Slot &s : old) {
            if (s.value == kEmpty) continue;
            size_t i = slot(s.voxel);
            while (slots_[i].value != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
            ++size_;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

double score(const MeshPoint &p) { return p.support * 1000.0 + (p.target ? 1000000.0 : 0.0) + p.confidence; }

struct ViewLoad {
    std::unordered_map<int32_t, size_t> index;  // point id -> position, for the tile being read
    std::vector<MeshPoint> *points = nullptr;
    std::vector<char> *viewed = nullptr;
    int viewed_count = 0;
};

void add_view_row(const vexa_dpoint_view_t *row, uint64_t user)
{
    auto &load = *reinterpret_cast<ViewLoad *>(static_cast<uintptr_t>(user));
    const auto it = load.index.find(row->point_id);
    if (it == load.index.end()) return;
    MeshPoint &p = (*load.points)[it->second];
    p.support += 1;
    p.confidence += row->weight;
    if (row->image_index >= 0 && row->image_index <= 63) p.view_mask |= uint64_t{1} << row->image_index;
    if (row->image_index >= 0) p.views.push_back({row->image_index, row->weight});
    if (!(*load.viewed)[it->second]) {
        (*load.viewed)[it->second] = 1;
        ++load.viewed_count;
    }
}

}  // namespace

std::vector<MeshPoint> select_tile_points(vexa_t *ctx, int tile, const MeshOptions &options, int *source_tiles)
{
    if (source_tiles) *source_tiles = 0;
    std::vector<MeshPoint> out;
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return out;
    const Box own = tile_box(ctx->tile[tile]);
    Box wide = own;
    for (int k = 0; k < 3; ++k) {
        const double extent = own.hi[k] - own.lo[k];
        if (extent > 0) {
            wide.lo[k] -= extent * options.overlap;
            wide.hi[k] += extent * options.overlap;
        }
    }
    for (int t = 0; t < ctx->ntile; ++t) {
        const tile_t &source = ctx->tile[t];
        if (source.ndpt <= 0 || !source.dpt || !wide.meets(tile_box(source))) continue;
        if (source_tiles) ++*source_tiles;
        for (int k = 0; k < source.ndpt; ++k) {
            const dpoint_t &d = source.dpt[k];
            if (!wide.contains(d)) continue;
            MeshPoint p;
            p.point = &d;
            p.tile = t;
            p.id = d.id;
            p.support = d.support;
            p.confidence = std::max(d.support, 1);
            p.target = own.contains(d);
            out.push_back(std::move(p));
        }
    }
    return out;
}

std::array<int, 3> projection_axes(const std::vector<MeshPoint> &points)
{
    double sum[3] = {0, 0, 0};
    bool any = false;
    for (const MeshPoint &p : points) {
        if (!p.target || !p.point) continue;
        const dpoint_t &d = *p.point;
        if (d.nx * d.nx + d.ny * d.ny + d.nz * d.nz <= 1e-12) continue;
        sum[0] += d.nx;
        sum[1] += d.ny;
        sum[2] += d.nz;
        any = true;
    }
    if (!any) return {0, 1, 2};
    const double ax = std::fabs(sum[0]), ay = std::fabs(sum[1]), az = std::fabs(sum[2]);
    if (ax >= ay && ax >= az) return {1, 2, 0};
    if (ay >= ax && ay >= az) return {0, 2, 1};
    return {0, 1, 2};
}

double planar_spacing(const std::vector<MeshPoint> &points, const std::array<int, 3> &axes)
{
    if (points.empty()) return 0;
    double lo[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    double hi[2] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (const MeshPoint &p : points)
        for (int k = 0; k < 2; ++k) {
            const double c = coordinate(*p.point, axes[k]);
            lo[k] = std::min(lo[k], c);
            hi[k] = std::max(hi[k], c);
        }
    const double area = (hi[0] - lo[0]) * (hi[1] - lo[1]);
    return area > 0 ? std::sqrt(area / static_cast<double>(points.size())) : 0;
}

std::vector<MeshPoint> voxel_merge(const std::vector<MeshPoint> &points, const std::array<double, 3> &origin,
                                   const MeshOptions &options, double cell)
{
    const size_t n = points.size();
    const size_t target = static_cast<size_t>(std::max(options.max_points, 1));
    std::vector<MeshPoint> out;
    out.reserve(std::min(target, n));
    VoxelMap voxels(std::min(2 * target, n));
    for (const MeshPoint &p : points) {
        const Voxel v{static_cast<int64_t>(std::floor((p.point->x - origin[0]) / cell)),
                      static_cast<int64_t>(std::floor((p.point->y - origin[1]) / cell)),
                      static_cast<int64_t>(std::floor((p.point->z - origin[2]) / cell))};
        bool added = false;
        const size_t at = voxels.find_or_add(v, out.size(), added);
        if (added)
            out.push_back(p);
        else if (score(p) > score(out[at]))
            out[at] = p;
    }
    return out;
}

std::vector<MeshPoint> merge_points(const std::vector<MeshPoint> &points, const MeshOptions &options,
                                    double spacing, double *cell, std::vector<double> *cells_tried)
{
    if (cell) *cell = 0;
    if (cells_tried) cells_tried->clear();
    if (options.max_points <= 0 || points.size() <= static_cast<size_t>(options.max_points)) return points;
    std::array<double, 3> origin = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::max()};
    for (const MeshPoint &p : points) {
        origin[0] = std::min(origin[0], p.point->x);
        origin[1] = std::min(origin[1], p.point->y);
        origin[2] = std::min(origin[2], p.point->z);
    }
    double edge = std::max(spacing * std::max(options.merge_factor, 0.05), 1e-9);
    if (cells_tried) cells_tried->push_back(edge);
    std::vector<MeshPoint> out = voxel_merge(points, origin, options, edge);
    const double target = std::max(options.max_points, 1);
    for (int retry = 0; retry < 6 && out.size() > static_cast<size_t>(target); ++retry) {
        edge *= std::max(std::cbrt(static_cast<double>(out.size()) / target) * 1.05, 1.1);
        if (cells_tried) cells_tried->push_back(edge);
        out = voxel_merge(points, origin, options, edge);
    }
    if (cell) *cell = edge;
    return out;
}

int load_point_views(vexa_t *ctx, std::vector<MeshPoint> &points, int *view_rows, int *view_points)
{
    if (view_rows) *view_rows = 0;
    if (view_points) *view_points = 0;
    if (!ctx) return 0;
    // Per tile, the listed points; their view data starts over.
    std::vector<std::vector<size_t>> by_tile(static_cast<size_t>(std::max(ctx->ntile, 0)));
    std::vector<char> listed(points.size(), 0);
    for (size_t k = 0; k < points.size(); ++k) {
        MeshPoint &p = points[k];
        if (p.id <= 0 || p.tile < 0 || p.tile >= ctx->ntile) continue;  // left as they are
        by_tile[static_cast<size_t>(p.tile)].push_back(k);
        listed[k] = 1;
        p.support = 0;
        p.confidence = 0;
        p.view_mask = 0;
        p.views.clear();
    }
    std::vector<char> viewed(points.size(), 0);
    ViewLoad load;
    load.points = &points;
    load.viewed = &viewed;
    int rows = 0;
    for (int t = 0; t < ctx->ntile; ++t) {
        const auto &listed = by_tile[static_cast<size_t>(t)];
        if (listed.empty()) continue;
        load.index.clear();
        std::vector<int32_t> ids;
        ids.reserve(listed.size());
        for (size_t k : listed) {
            load.index.emplace(points[k].id, k);
            ids.push_back(points[k].id);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        int32_t n = 0;
        if (vexa_visit_dpt_views_selected(ctx, t, ids.data(), static_cast<int32_t>(ids.size()), add_view_row,
                                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&load)), &n))
            rows += n;
    }
    for (size_t k = 0; k < points.size(); ++k) {
        MeshPoint &p = points[k];
        if (!listed[k]) continue;
        if (p.support > 0) {
            std::stable_sort(p.views.begin(), p.views.end(),
                             [](const ViewWeight &a, const ViewWeight &b) { return a.view < b.view; });
        } else if (p.point) {
            p.support = p.point->support;
            p.confidence = std::max(p.point->support, 1);
        }
    }
    if (view_rows) *view_rows = rows;
    if (view_points) *view_points = load.viewed_count;
    return rows;
}

}  // namespace varelto::mvs
