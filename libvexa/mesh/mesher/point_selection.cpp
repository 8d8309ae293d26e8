/*
 * Collects the dense points in and around one tile, thins them to a size limit and attaches their
 * view rows. A selection borrows pointers into the context's tile arrays, so those arrays must
 * stay in place while it is in use. The axes found from the normals give the plane for the mean
 * point spacing, and that spacing sets the first voxel edge of the thinning. Thinning runs on a
 * presorted sweep or, where that cannot serve, on a hash table; both must keep the same points in
 * the same order. Loading views rewrites support and confidence, which the thinning scores read,
 * so the order of those two steps affects which points survive.
 */
#include "mesh/mesher/point_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <unordered_map>

namespace varelto::mvs {
namespace {

// Closed on both ends: a point on a face is inside, so a point on a face shared by two tiles lies
// in both boxes.
struct Box {
    double lo[3], hi[3];

    bool contains(const dpoint_t &p) const
    {
        return p.x >= lo[0] && p.x <= hi[0] && p.y >= lo[1] && p.y <= hi[1] && p.z >= lo[2] && p.z <= hi[2];
    }
    bool meets(const Box &o) const
    {
        // One axis with a gap is enough to part the boxes. The strict comparisons let boxes that
        // merely touch count as meeting.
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

// The casts to unsigned make negative indices wrap in a defined way before they are multiplied.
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
        // Grows before probing, even if the voxel turns out to be present. At least half the slots
        // thus stay empty, which is what ends the probe loop below. With 16 slots, the first call
        // after eight voxels are stored doubles the table to 32.
        if (2 * (size_ + 1) > slots_.size()) rehash(slots_.size() * 2);
        for (size_t i = slot(v);; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            // The value itself marks an empty slot, so a caller must not store kEmpty as a
            // position.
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
        // Stays a power of two, since slot() and the probing wrap with a mask instead of a
        // remainder. 8 expected voxels give 16 slots, 9 give 32.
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
        // The fresh empty slots move in and the old ones are held here for reinsertion. mask_ must
        // be set before slot() is called below, as a voxel's place depends on it.
        old.swap(slots_);
        mask_ = capacity - 1;
        size_ = 0;
        for (const Slot &s : old) {
            if (s.value == kEmpty) continue;
            // Stored voxels are distinct, so the first empty slot will do and no comparison is
            // needed.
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

// The target bonus weighs as much as 1000 of support. A target with support 1 and confidence 1
// scores 1,001,001 and beats a non-target with support and confidence 900, at 900,900.
double score(const MeshPoint &p) { return p.support * 1000.0 + (p.target ? 1000000.0 : 0.0) + p.confidence; }

// The repeated thinning of merge_points: the points are sorted once along
// their widest axis, so that for any voxel edge the points of one voxel lie
// in one run of equal index along that axis. A pass then walks the sorted
// coordinates in order and tells the voxels of a run apart in a small table
// that stays in cache, instead of looking up every point in a table of the
// size of the whole set. A voxel is still told apart by its three indices,
// computed as voxel_merge computes them.
class SweepThinning {
public:
    // False when the sweep cannot stand in for voxel_merge: a coordinate or a
    // score that is not finite, or more points than 32-bit positions hold.
    bool prepare(const std::vector<MeshPoint> &points, const std::array<double, 3> &origin)
    {
        const size_t n = points.size();
        // The largest 32-bit value is kNone, the mark for no winner, so it must not occur as a
        // point's position.
        if (n >= std::numeric_limits<uint32_t>::max()) return false;
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k) lo[k] = std::numeric_limits<double>::max(), hi[k] = std::numeric_limits<double>::lowest();
        std::vector<double> scores(n);
        for (size_t i = 0; i < n; ++i) {
            const dpoint_t &d = *points[i].point;
            const double c[3] = {d.x, d.y, d.z};
            for (int k = 0; k < 3; ++k) {
                if (!std::isfinite(c[k])) return false;
                lo[k] = std::min(lo[k], c[k]);
                hi[k] = std::max(hi[k], c[k]);
            }
            scores[i] = score(points[i]);
            // The sweep meets points in another order than the input. A NaN score would make the
            // winner depend on that order, as it compares false with everything.
            if (!std::isfinite(scores[i])) return false;
        }
        axis_ = 0;
        // The widest axis cuts the cloud into more and shorter runs, which keeps the sweep's table
        // small. On a tie the lower axis stays.
        for (int k = 1; k < 3; ++k)
            if (hi[k] - lo[k] > hi[axis_] - lo[axis_]) axis_ = k;
        // Measured from the origin, not from the lowest coordinate. merge_points passes the
        // minimum corner as origin, so indices start at 0 and usable() has just the upper end to
        // check.
        for (int k = 0; k < 3; ++k) extent_[k] = hi[k] - origin[k];
        origin_ = origin;

        std::vector<std::pair<double, uint32_t>> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = {coordinate(*points[i].point, axis_), static_cast<uint32_t>(i)};
        // Equal coordinates fall back to the input position, so the order is the same on each run.
        std::sort(order.begin(), order.end());
        // The two remaining axes in ascending order: axis 0 leaves 1 and 2, axis 1 leaves 0 and 2,
        // axis 2 leaves 0 and 1. sweep() picks its origins by the same rule, and the two must
        // agree.
        const int b = axis_ == 0 ? 1 : 0, c = axis_ == 2 ? 1 : 2;
        sorted_.resize(n);
        for (size_t k = 0; k < n; ++k) {
            const uint32_t i = order[k].second;
            const dpoint_t &d = *points[i].point;
            sorted_[k] = {order[k].first, coordinate(d, b), coordinate(d, c), scores[i], i};
        }
        return true;
    }

    // False when an index at this edge would not fit in 64 bits.
    bool usable(double cell) const
    {
        // 4e18 stays well below the 64-bit limit of about 9.2e18, so the casts after floor are in
        // range. The negated test also turns down a NaN quotient.
        for (double e : extent_)
            if (!(e / cell < 4e18)) return false;
        return true;
    }

    // The number of voxels voxel_merge would keep.
    size_t count(double cell) { return sweep(cell, false); }

    // What voxel_merge keeps, in its order: the voxels by their first point,
    // each with its first point of the highest score.
    std::vector<MeshPoint> keep(const std::vector<MeshPoint> &points, double cell)
    {
        // Indexed by the first input point of a voxel and holding its best one, so reading it
        // front to back gives the voxels in input order. If points 0 and 2 share a voxel that 2
        // wins and point 1 is alone, it holds 2, 1, kNone and the output is points 2, 1.
        winner_.assign(points.size(), kNone);
        const size_t voxels = sweep(cell, true);
        std::vector<MeshPoint> out;
        out.reserve(voxels);
        for (uint32_t w : winner_)
            if (w != kNone) out.push_back(points[w]);
        return out;
    }

private:
    static constexpr uint32_t kNone = ~uint32_t{0};
    struct Point {
        double a, b, c;  // the sweep axis first, then the other two in axis order
        double score;
        uint32_t index;  // in the input
    };
    // A slot belongs to the current run if its stamp matches. The sweep axis index is not stored
    // because the whole run shares it. `first`, `best` and `score` are kept up to date just when
    // sweep() is asked to keep points.
    struct Slot {
        int64_t ib, ic;
        uint32_t stamp;
        uint32_t first, best;
        double score;
    };

    size_t sweep(double cell, bool keep)
    {
        const double oa = origin_[axis_], ob = origin_[axis_ == 0 ? 1 : 0], oc = origin_[axis_ == 2 ? 1 : 2];
        const size_t n = sorted_.size();
        size_t voxels = 0;
        for (size_t start = 0; start < n;) {
            // Subtract, divide and floor exactly as voxel_merge does; a rearranged formula could
            // round a point on a voxel face into the neighbouring voxel. As the coordinates are
            // sorted, the index never falls, so a voxel cannot reappear in a later run.
            const int64_t ia = static_cast<int64_t>(std::floor((sorted_[start].a - oa) / cell));
            size_t end = start + 1;
            while (end < n && static_cast<int64_t>(std::floor((sorted_[end].a - oa) / cell)) == ia) ++end;
            // Must come before the stamp is raised, because it may clear the stamps and restart
            // the counter. The stamp used here is therefore at least 1, and 0 marks a slot not yet
            // used.
            const uint64_t mask = table_for(end - start);
            const uint32_t stamp = ++stamp_;
            for (size_t k = start; k < end; ++k) {
                const Point &p = sorted_[k];
                const int64_t ib = static_cast<int64_t>(std::floor((p.b - ob) / cell));
                const int64_t ic = static_cast<int64_t>(std::floor((p.c - oc) / cell));
                // The hash picks just the starting slot; the two stored indices decide whether the
                // voxel is the same.
                uint64_t h = (static_cast<uint64_t>(ib) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(ic);
                h *= 0xC2B2AE3D27D4EB4Full;
                for (uint64_t i = (h ^ (h >> 29)) & mask;; i = (i + 1) & mask) {
                    Slot &s = table_[i];
                    // A slot with an older stamp counts as empty and is taken over, which saves
                    // clearing the table between runs.
                    if (s.stamp != stamp) {
                        s = {ib, ic, stamp, p.index, p.index, p.score};
                        ++voxels;
                        break;
                    }
                    if (s.ib == ib && s.ic == ic) {
                        if (keep) {
                            // Points arrive by coordinate, not by input position, so the lowest
                            // position is tracked by hand and equal scores go to the lower one. If
                            // point 7 comes before point 3 with the same score, both `first` and
                            // `best` end at 3, as in a pass over the input.
                            s.first = std::min(s.first, p.index);
                            if (p.score > s.score || (p.score == s.score && p.index < s.best)) {
                                s.best = p.index;
                                s.score = p.score;
                            }
                        }
                        break;
                    }
                }
            }
            // Written out before the next run reuses the slots. The scan covers the slots this run
            // could reach, and the stamp leaves out older entries among them.
            if (keep)
                for (size_t i = 0; i <= mask; ++i)
                    if (table_[i].stamp == stamp) winner_[table_[i].first] = table_[i].best;
            start = end;
        }
        return voxels;
    }

    // At least twice the run's size in slots; returns the mask of the slots
    // in use. Stamps tell this run's slots from older ones.
    uint64_t table_for(size_t run)
    {
        // A run of 9 points gets 32 slots, so probing finds a free one even if each point has its
        // own voxel. The table does not shrink; a short run uses just its front part through the
        // smaller mask.
        size_t size = 16;
        while (size < 2 * run) size *= 2;
        if (size > table_.size()) {
            table_.assign(size, Slot{0, 0, 0, 0, 0, 0});
            stamp_ = 0;
        }
        // One more increment would wrap to 0, the mark of unused slots, and make them look taken.
        if (stamp_ == std::numeric_limits<uint32_t>::max()) {
            for (Slot &s : table_) s.stamp = 0;
            stamp_ = 0;
        }
        return size - 1;
    }

    int axis_ = 0;
    std::array<double, 3> origin_{}, extent_{};
    std::vector<Point> sorted_;
    std::vector<Slot> table_;
    std::vector<uint32_t> winner_;
    uint32_t stamp_ = 0;
};

// State handed to add_view_row through the store's 64-bit user value. `index` is refilled for each
// tile, while `viewed` and `viewed_count` run on over the tiles.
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
    // A row with a negative image index still counts for support and confidence, though it enters
    // neither the mask nor the views.
    p.support += 1;
    p.confidence += row->weight;
    // The mask has 64 bits, and shifting by 64 or more would be undefined. An index such as 70 is
    // therefore found just in `views`.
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
        // Taken from the tile's own box. With an overlap of 0.2, x from 10 to 20 widens to 8 to
        // 22; a flat axis stays as it is.
        const double extent = own.hi[k] - own.lo[k];
        if (extent > 0) {
            wide.lo[k] -= extent * options.overlap;
            wide.hi[k] += extent * options.overlap;
        }
    }
    for (int t = 0; t < ctx->ntile; ++t) {
        const tile_t &source = ctx->tile[t];
        // Tiles without points in memory are passed over and not counted. A tile that meets the
        // widened box counts even if none of its points lie inside.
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
            // Decided by position, not by source tile: a neighbour's point on the shared face is a
            // target too.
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
        // Normals shorter than about 1e-6 have no usable direction. If no target has a better one,
        // the result is the (x, y) plane.
        if (d.nx * d.nx + d.ny * d.ny + d.nz * d.nz <= 1e-12) continue;
        sum[0] += d.nx;
        sum[1] += d.ny;
        sum[2] += d.nz;
        any = true;
    }
    if (!any) return {0, 1, 2};
    // Absolute values are taken after summing, so opposite normals cancel: (1, 0, 0), (-1, 0, 0)
    // and (0, 0, 0.1) give z. Ties go to x, then y.
    const double ax = std::fabs(sum[0]), ay = std::fabs(sum[1]), az = std::fabs(sum[2]);
    if (ax >= ay && ax >= az) return {1, 2, 0};
    if (ay >= ax && ay >= az) return {0, 2, 1};
    return {0, 1, 2};
}

double planar_spacing(const std::vector<MeshPoint> &points, const std::array<int, 3> &axes)
{
    // Without points the bounds would keep their start values, and their differences would
    // overflow to an infinite area.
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
    // 100 points over a 10 by 10 rectangle give 1. Points on a line along u or v have no area and
    // give 0, which merge_points replaces by its smallest edge.
    return area > 0 ? std::sqrt(area / static_cast<double>(points.size())) : 0;
}

std::vector<MeshPoint> voxel_merge(const std::vector<MeshPoint> &points, const std::array<double, 3> &origin,
                                   const MeshOptions &options, double cell)
{
    const size_t n = points.size();
    // Used just to size the output and the table; the result may hold more points than this.
    const size_t target = static_cast<size_t>(std::max(options.max_points, 1));
    std::vector<MeshPoint> out;
    out.reserve(std::min(target, n));
    VoxelMap voxels(std::min(2 * target, n));
    for (const MeshPoint &p : points) {
        const Voxel v{static_cast<int64_t>(std::floor((p.point->x - origin[0]) / cell)),
                      static_cast<int64_t>(std::floor((p.point->y - origin[1]) / cell)),
                      static_cast<int64_t>(std::floor((p.point->z - origin[2]) / cell))};
        bool added = false;
        // The current output size is the position a new voxel's point is about to take, so the
        // append below must follow directly.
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
    // Also covers an empty selection, so there is at least one point from here on and the origin
    // below is a real minimum corner.
    if (options.max_points <= 0 || points.size() <= static_cast<size_t>(options.max_points)) return points;
    std::array<double, 3> origin = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::max()};
    for (const MeshPoint &p : points) {
        origin[0] = std::min(origin[0], p.point->x);
        origin[1] = std::min(origin[1], p.point->y);
        origin[2] = std::min(origin[2], p.point->z);
    }
    SweepThinning sweep;
    // Sorting does not depend on the voxel edge, so one preparation serves all passes.
    const bool swept = sweep.prepare(points, origin);
    // The passes before the last need only the number of voxels.
    auto voxels = [&](double edge) {
        return swept && sweep.usable(edge) ? sweep.count(edge) : voxel_merge(points, origin, options, edge).size();
    };
    // The two floors keep the edge positive, as it is a divisor later: a spacing of 0 gives 1e-9.
    double edge = std::max(spacing * std::max(options.merge_factor, 0.05), 1e-9);
    if (cells_tried) cells_tried->push_back(edge);
    size_t kept = voxels(edge);
    const double target = std::max(options.max_points, 1);
    for (int retry = 0; retry < 6 && kept > static_cast<size_t>(target); ++retry) {
        // The cube root treats the count as falling with the voxel's volume, and 5 percent is
        // added to land below the target. 8000 voxels for a target of 1000 give a factor of 2.1;
        // 1100 would give about 1.08 and are raised to 1.1, so the edge keeps growing noticeably.
        edge *= std::max(std::cbrt(static_cast<double>(kept) / target) * 1.05, 1.1);
        if (cells_tried) cells_tried->push_back(edge);
        kept = voxels(edge);
    }
    // Uses the edge of the last count, so the number of points returned equals `kept`. After six
    // retries that may still exceed the limit.
    std::vector<MeshPoint> out =
        swept && sweep.usable(edge) ? sweep.keep(points, edge) : voxel_merge(points, origin, options, edge);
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
        // Such points stay out of `listed`, so the closing loop does not touch them either.
        if (p.id <= 0 || p.tile < 0 || p.tile >= ctx->ntile) continue;  // left as they are
        by_tile[static_cast<size_t>(p.tile)].push_back(k);
        listed[k] = 1;
        // Rows are added on top of these fields, so clearing them first keeps a repeated load from
        // counting rows twice.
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
        // Hides the outer `listed` flags: here it is the positions in `points` that belong to tile
        // t.
        const auto &listed = by_tile[static_cast<size_t>(t)];
        if (listed.empty()) continue;
        // Ids can repeat from tile to tile, so entries of the previous tile would send rows to the
        // wrong points.
        load.index.clear();
        std::vector<int32_t> ids;
        ids.reserve(listed.size());
        for (size_t k : listed) {
            // If a tile and id occur twice in the selection, emplace keeps the first position. The
            // rows go there, and the later copy gets its stored support back.
            load.index.emplace(points[k].id, k);
            ids.push_back(points[k].id);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        int32_t n = 0;
        // A tile whose read does not succeed adds nothing to the row count; its points without
        // rows fall back to their stored support below.
        if (vexa_visit_dpt_views_selected(ctx, t, ids.data(), static_cast<int32_t>(ids.size()), add_view_row,
                                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&load)), &n))
            rows += n;
    }
    for (size_t k = 0; k < points.size(); ++k) {
        MeshPoint &p = points[k];
        if (!listed[k]) continue;
        // Support was reset to 0 and grows by one per row, so a positive value means rows were
        // found. The stable sort keeps rows of the same view in the order they were read.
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
