// Greedy projection triangulation of an oriented point cloud.
//
// The cloud is thinned to one point per grid cell; a fringe of triangles then
// grows from seed triangles. At every fringe point R the neighbours found by a
// scan of the grid's cubic shells are projected into R's tangent plane, those
// that cannot be joined are hidden (by state, distance, normal deviation and
// the fringe edges around them), the rest are sorted by angle, and the ring
// between R's two fringe neighbours is connected into triangles.
//
// Neighbour slot 0 holds the point itself; slots the search leaves empty hold
// index -1 at an infinite distance. Cells are keyed by their full 48-bit
// Morton code, relative to the cloud's lowest cell.

#include "vexa/mesh.h"

#include "mathlib/vexamath.h"
#include "mesh/heap/mesh_heap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace varelto::mesh {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Two to the power of 16, so a cell coordinate fits a uint16_t and three of them fill the 48 bits
// of a key.
constexpr int64_t kCellsPerAxis = 65536;

// An array from the mesh heap, freed with its owner.
template <class T>
class HeapArray {
public:
    HeapArray() = default;
    ~HeapArray() { heap_free(data_); }
    HeapArray(const HeapArray &) = delete;
    HeapArray &operator=(const HeapArray &) = delete;
    // Drops the earlier array with its contents. A count of 0 still asks for one element, so a
    // null result means failure and not an empty array.
    bool allocate(uint64_t count)
    {
        heap_free(data_);
        data_ = static_cast<T *>(heap_alloc_array(count ? count : 1, sizeof(T)));
        return data_ != nullptr;
    }
    T &operator[](int64_t i) { return data_[i]; }
    const T &operator[](int64_t i) const { return data_[i]; }
    T *get() { return data_; }
    T *release()
    {
        T *p = data_;
        data_ = nullptr;
        return p;
    }

private:
    T *data_ = nullptr;
};

// Serves the grid map as key and value at once: the map is given the address of `key` and of the
// record, so a record must stay where it is while the map lives.
struct CellRecord {
    uint64_t key;
    int32_t index;  // kept point index
};

struct Vec2 {
    double x, y;
};

// Whether X is visible from Q across the segment S1-S2: the intersection of
// the lines Q-X and S1-S2 must lie strictly between Q and X and strictly
// inside the segment to hide X.
bool visible_2d(Vec2 X, Vec2 S1, Vec2 S2, Vec2 Q = {0.0, 0.0})
{
    // From Q to Q there is no line that a segment could cut.
    if (X.x == Q.x && X.y == Q.y) return true;
    Vec2 I;
    if (S1.x == S2.x && S1.y == S2.y) {
        I = S1;
    } else {
        const double dx1 = X.x - Q.x, dy1 = X.y - Q.y;
        const double dx2 = S2.x - S1.x, dy2 = S2.y - S1.y;
        const double det = dx1 * dy2 - dy1 * dx2;
        if (det == 0.0) return true;  // parallel lines never meet
        // Solves for the point Q + t (X - Q) on the line through the segment. With Q = (0,0), X =
        // (4,0), S1 = (2,-1), S2 = (2,1): det = 8, t = 4 / 8 = 0.5, I = (2,0). It lies between Q
        // and X and inside the segment, so X is hidden.
        const double t = ((S1.x - Q.x) * dy2 - (S1.y - Q.y) * dx2) / det;
        I = {Q.x + t * dx1, Q.y + t * dy1};
    }
    // Strict at both ends, so a segment that merely touches X or Q, as an edge ending there does,
    // hides nothing. The ends may come in either order.
    auto strictly_between = [](double a, double b, double v) { return (a < v && v < b) || (b < v && v < a); };
    const bool on_ray =
        X.x != Q.x ? strictly_between(Q.x, X.x, I.x) : strictly_between(Q.y, X.y, I.y);
    if (!on_ray) return true;
    if (S1.x == S2.x && S1.y == S2.y) return false;
    const bool in_segment =
        S1.x != S2.x ? strictly_between(S1.x, S2.x, I.x) : strictly_between(S1.y, S2.y, I.y);
    return !in_segment;
}

// Triangles per undirected edge, in an open-addressing table on the mesh heap.
class EdgeUses {
public:
    ~EdgeUses() { heap_free(slots_); }
    // Picks a power of two that holds twice the edges: 30 edges go 16, 32, 64. It must succeed
    // before uses() or add() is called, since both probe the table without checking that it
    // exists.
    bool reserve(uint64_t edges)
    {
        uint64_t cap = 16;
        while (cap < 2 * edges) cap *= 2;
        return rehash(cap);
    }
    // The count of edge a-b, or 0.
    int uses(int32_t a, int32_t b) const
    {
        const uint64_t key = pack(a, b);
        // The mask works as a modulo because the capacity is a power of two. The walk ends because
        // add() keeps at least half of the slots empty.
        for (uint64_t i = hash(key) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i].key == kEmpty) return 0;
            if (slots_[i].key == key) return slots_[i].count;
        }
    }
    bool add(int32_t a, int32_t b)
    {
        // Grows before probing, so that a free slot exists and the table stays at most half full.
        // Returns false, with the old table intact, when the memory cannot be had.
        if (2 * (size_ + 1) > capacity_ && !rehash(2 * capacity_)) return false;
        const uint64_t key = pack(a, b);
        uint64_t i = hash(key) & (capacity_ - 1);
        while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & (capacity_ - 1);
        if (slots_[i].key == kEmpty) {
            slots_[i].key = key;
            slots_[i].count = 0;
            ++size_;
        }
        ++slots_[i].count;
        return true;
    }

private:
    struct Slot {
        uint64_t key;
        int32_t count;
    };
    // Cannot clash with an edge of real points: indices are not negative, so the top bit of either
    // half of a packed key is 0.
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    static uint64_t pack(int32_t a, int32_t b)
    {
        // Smaller index first, so a-b and b-a share one count.
        const uint32_t lo = static_cast<uint32_t>(std::min(a, b)), hi = static_cast<uint32_t>(std::max(a, b));
        return (static_cast<uint64_t>(hi) << 32) | lo;
    }
    static uint64_t hash(uint64_t k)
    {
        // The upper index sits in the high half of the key, while the table looks at the low bits
        // only. The shifts bring the high half down, or edges with the same lower index would pile
        // up.
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return k;
    }
    bool rehash(uint64_t capacity)
    {
        // The new table is allocated before the old one is touched, so a failure leaves the counts
        // usable.
        auto *fresh = static_cast<Slot *>(heap_alloc_array(capacity, sizeof(Slot)));
        if (!fresh) return false;
        for (uint64_t i = 0; i < capacity; ++i) fresh[i].key = kEmpty;
        Slot *old = slots_;
        const uint64_t old_capacity = capacity_;
        slots_ = fresh;
        capacity_ = capacity;
        size_ = 0;
        for (uint64_t i = 0; i < old_capacity; ++i)
            if (old[i].key != kEmpty) {
                // Positions depend on the capacity, so each entry is placed anew. The keys are
                // known to differ, so the search is just for an empty slot.
                uint64_t j = hash(old[i].key) & (capacity_ - 1);
                while (slots_[j].key != kEmpty) j = (j + 1) & (capacity_ - 1);
                slots_[j] = old[i];
                ++size_;
            }
        heap_free(old);
        return true;
    }
    Slot *slots_ = nullptr;
    uint64_t capacity_ = 0, size_ = 0;
};

// One run over one cloud. The per-point arrays (state, links, source, part), the queue and the
// triangle list live in the context, the scratch arrays here. seed() and process_fringe() both
// begin with search() and project_frame(), which fill the slots and the plane that the helpers
// then read, so these results hold for one point at a time. The counters start at 0 and are not
// reset, so an object serves a single run.
class Triangulation {
public:
    Triangulation(greedy_projection_t *ctx, XYZ *cloud) : g_(ctx), cloud_(cloud) {}
    ~Triangulation() { release_work(); }

    int32_t run();

private:
    // Set-up
    bool thin();
    bool allocate_work();
    void release_work();

    // Geometry
    const double *point(int32_t i) const { return cloud_->points + 3 * static_cast<int64_t>(i); }
    const double *normal(int32_t i) const { return cloud_->normals + 3 * static_cast<int64_t>(i); }
    void search(int32_t i);
    double nearest_dist2() const;
    void project_frame(int32_t r, bool single_precision);
    Vec2 to_plane(int32_t i) const;

    // Steps
    void seed(int32_t r);
    void process_fringe(int32_t r);
    bool add_triangle(int32_t a, int32_t b, int32_t c);
    bool add_fringe_point(int32_t v, int32_t source);
    void close_at_r(int32_t first, int32_t second);
    void replace_link(int32_t point, int32_t from, int32_t to);
    void retarget_link(int32_t point, int32_t from, int32_t to);
    void connect_point(int32_t c, int32_t p, int32_t n, int32_t after_n, Vec2 uc, Vec2 up, Vec2 un);
    void join(int32_t c, int32_t x, int32_t y, int32_t other);
    bool sorted_is_fringe_of_r(int pos) const;

    greedy_projection_t *g_;
    XYZ *cloud_;
    // Set when an array cannot grow. Most callers ignore the helpers' return values; the loops of
    // run() and process_fringe() look at this flag instead.
    bool failed_ = false;
    int32_t kept_ = 0;
    int32_t k_ = 0;          // neighbour slots
    int64_t shells_ = 0;     // search radius / cell size, truncated
    double dist_limit_ = 0;  // squared search radius
    int32_t parts_ = 0;

    EdgeUses edge_uses_;
    // One per input point, pointed into by the grid map; it must outlive the map and not be
    // reallocated.
    HeapArray<CellRecord> records_;
    HeapArray<uint16_t> cells_;  // 3 per kept point, relative to the lowest cell
    HeapArray<int32_t> nn_index_;
    HeapArray<double> nn_dist2_;
    // Plane positions by neighbour slot, not by sorted position: after the sort they are reached
    // through the entry's `slot`.
    HeapArray<Vec2> uv_;
    HeapArray<Vec2> edge_first_, edge_second_;
    // The slot of the neighbour whose two fringe edges are stored at the same place in edge_first_
    // and edge_second_.
    HeapArray<int32_t> edge_owner_;
    // Positions in the sorted angle list, in ring order.
    HeapArray<int32_t> ring_;
    // step_, sharp_ and gap_ at m describe the wedge between ring members m and m + 1; drop_ at m
    // is about member m itself.
    HeapArray<double> step_;
    HeapArray<uint8_t> sharp_, gap_, drop_;
};

// ---------------------------------------------------------------------------
// Set-up

bool Triangulation::thin()
{
    const int32_t n = cloud_->count;
    const double cell = g_->cell_size;
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            // Rounds to the nearest cell, so cells are centred on multiples of the cell size: with
            // size 1, both 1.6 and 2.4 fall into cell 2.
            const double c = std::floor(point(i)[k] / cell + 0.5);
            // Up to this size a double still holds whole numbers exactly, so the differences taken
            // below are exact. NaN and infinite coordinates are refused here too.
            if (!std::isfinite(c) || std::fabs(c) > 4.0e15) return false;
            if (i == 0 || c < lo[k]) lo[k] = c;
            if (i == 0 || c > hi[k]) hi[k] = c;
        }
    // Each extent must stay below 65536 cells, which lets the relative coordinates fit 16 bits.
    for (int k = 0; k < 3; ++k)
        if (hi[k] - lo[k] >= static_cast<double>(kCellsPerAxis)) return false;

    HeapArray<int32_t> keep;
    HeapArray<uint16_t> cells;
    if (!records_.allocate(n) || !keep.allocate(n) || !cells.allocate(3 * static_cast<uint64_t>(n))) return false;
    g_->grid = heap_new_map();
    if (!g_->grid) return false;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = static_cast<uint32_t>(std::floor(point(i)[k] / cell + 0.5) - lo[k]);
        records_[i].key = encode_morton3d(c[0], c[1], c[2]);
        keep[i] = -1;
        // The first point of a cell in input order is kept; later ones keep -1 in `keep` and are
        // left out.
        if (treemap_contains(g_->grid, &records_[i].key)) continue;
        records_[i].index = kept_;
        // The map gets pointers into records_, not into the loop's local variables.
        if (treemap_add(g_->grid, &records_[i].key, &records_[i]) != VEXA_CONT_OK) return false;
        keep[i] = kept_;
        for (int k = 0; k < 3; ++k) cells[3 * static_cast<int64_t>(kept_) + k] = static_cast<uint16_t>(c[k]);
        ++kept_;
    }
    if (!allocate_work()) return false;
    // Only now that nothing can fail any more are the caller's arrays rewritten.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t to = keep[i];
        // Kept points are numbered in input order, so `to` never exceeds i and a move overwrites
        // no point that is still to be read. Points 0, 2, 5 kept: 2 moves to 1, then 5 to 2.
        if (to < 0 || to == i) continue;
        std::memmove(cloud_->points + 3 * static_cast<int64_t>(to), point(i), 3 * sizeof(double));
        std::memmove(cloud_->normals + 3 * static_cast<int64_t>(to), normal(i), 3 * sizeof(double));
    }
    std::memcpy(cells_.get(), cells.get(), 3 * sizeof(uint16_t) * static_cast<size_t>(kept_));
    g_->kept_points = kept_;
    return true;
}

bool Triangulation::allocate_work()
{
    const uint64_t m = static_cast<uint64_t>(kept_);
    const uint64_t k = static_cast<uint64_t>(k_);
    // The triangle list starts with six entries per point and its size is an int32_t, so larger
    // clouds are refused before the casts below.
    if (6 * m > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    g_->part = static_cast<int32_t *>(heap_alloc_array(m, sizeof(int32_t)));
    g_->state = static_cast<int32_t *>(heap_alloc_array(m, sizeof(int32_t)));
    g_->source = static_cast<int32_t *>(heap_alloc_array(m, sizeof(int32_t)));
    g_->first_fringe = static_cast<int32_t *>(heap_alloc_array(m, sizeof(int32_t)));
    g_->second_fringe = static_cast<int32_t *>(heap_alloc_array(m, sizeof(int32_t)));
    // Room for two triangles per point, about what a closed surface needs; add_triangle grows the
    // list if more come.
    g_->triangle_capacity = static_cast<int32_t>(std::max<uint64_t>(6 * m, 3));
    g_->triangles = static_cast<int32_t *>(heap_alloc_array(static_cast<uint64_t>(g_->triangle_capacity), sizeof(int32_t)));
    g_->queue_capacity = static_cast<int32_t>(std::max<uint64_t>(2 * m, 1));
    g_->queue = static_cast<int32_t *>(heap_alloc_array(static_cast<uint64_t>(g_->queue_capacity), sizeof(int32_t)));
    g_->angles = static_cast<greedy_angle_t *>(heap_alloc_array(k, sizeof(greedy_angle_t)));
    if (!g_->part || !g_->state || !g_->source || !g_->first_fringe || !g_->second_fringe || !g_->triangles ||
        !g_->queue || !g_->angles)
        return false;
    if (!edge_uses_.reserve(3 * m) || !cells_.allocate(3 * m) || !nn_index_.allocate(k) || !nn_dist2_.allocate(k) || !uv_.allocate(k) ||
        !edge_first_.allocate(k) || !edge_second_.allocate(k) || !edge_owner_.allocate(k) || !ring_.allocate(k) ||
        !step_.allocate(k) || !sharp_.allocate(k) || !gap_.allocate(k) || !drop_.allocate(k))
        return false;
    // With no links, no source and the free state, a point can become a seed or be picked up by a
    // fringe.
    for (uint64_t i = 0; i < m; ++i) {
        g_->part[i] = -1;
        g_->state[i] = GREEDY_FREE;
        g_->source[i] = -1;
        g_->first_fringe[i] = -1;
        g_->second_fringe[i] = -1;
    }
    g_->triangle_count = 0;
    g_->queue_count = 0;
    return true;
}

// Frees what a run needs in the context but not the triangle list, which goes to the caller. The
// pointers are cleared so that another release or run does not meet them again. Called by the
// destructor before the members go, so the map is freed while its records still exist.
void Triangulation::release_work()
{
    heap_free(g_->part);
    heap_free(g_->state);
    heap_free(g_->source);
    heap_free(g_->first_fringe);
    heap_free(g_->second_fringe);
    heap_free(g_->queue);
    heap_free(g_->angles);
    g_->part = g_->state = g_->source = g_->first_fringe = g_->second_fringe = g_->queue = nullptr;
    g_->angles = nullptr;
    g_->queue_count = g_->queue_capacity = 0;
    treemap_free(g_->grid);  // the records live in records_
    g_->grid = nullptr;
}

// ---------------------------------------------------------------------------
// Geometry

void Triangulation::search(int32_t i)
{
    // Clears the slots of the previous search. The callers depend on the filled ones coming first,
    // without holes.
    for (int32_t s = 0; s < k_; ++s) {
        nn_index_[s] = -1;
        nn_dist2_[s] = std::numeric_limits<double>::infinity();
    }
    nn_index_[0] = i;
    nn_dist2_[0] = 0.0;
    int32_t filled = 1;
    // Shells run from 1 to shells_ - 1, so a radius under two cells finds no neighbour besides the
    // point itself.
    if (shells_ < 2 || filled >= k_) return;
    const int64_t cx = cells_[3 * static_cast<int64_t>(i)], cy = cells_[3 * static_cast<int64_t>(i) + 1],
                  cz = cells_[3 * static_cast<int64_t>(i) + 2];
    const double *pi = point(i);
    // Adds the point of cell (x, y, z); true once every slot is filled.
    auto visit = [&](int64_t x, int64_t y, int64_t z) {
        // Cells outside the grid would give keys that belong to other cells, so they are skipped
        // before encoding.
        if (x < 0 || y < 0 || z < 0 || x >= kCellsPerAxis || y >= kCellsPerAxis || z >= kCellsPerAxis) return false;
        const uint64_t key = encode_morton3d(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
        void *value = nullptr;
        if (treemap_get(g_->grid, &key, &value) != VEXA_CONT_OK) return false;
        const int32_t j = static_cast<CellRecord *>(value)->index;
        double d[3];
        vector_sub(point(j), pi, d);
        nn_index_[filled] = j;
        nn_dist2_[filled] = vector_norm2(d);
        return ++filled >= k_;
    };
    // Shell s is the surface of a cube of side 2s + 1. For s = 1 the x faces give 2 * 9 cells, the
    // y faces 2 * 3 and the z faces 2 * 1: 26, the whole cube of 27 without its centre. Stopping
    // at k_ filled slots means that the last shell may be read in part.
    for (int64_t s = 1; s < shells_; ++s) {
        // The two x faces, then the y and z faces without the cells already seen.
        for (int64_t x : {cx - s, cx + s})
            for (int64_t y = cy - s; y <= cy + s; ++y)
                for (int64_t z = cz - s; z <= cz + s; ++z)
                    if (visit(x, y, z)) return;
        for (int64_t y : {cy - s, cy + s})
            for (int64_t x = cx - s + 1; x <= cx + s - 1; ++x)
                for (int64_t z = cz - s; z <= cz + s; ++z)
                    if (visit(x, y, z)) return;
        for (int64_t z : {cz - s, cz + s})
            for (int64_t y = cy - s + 1; y <= cy + s - 1; ++y)
                for (int64_t x = cx - s + 1; x <= cx + s - 1; ++x)
                    if (visit(x, y, z)) return;
    }
}

// The squared distance of the nearest neighbour found: the slots follow the
// shells, so slot 1 is only the nearest within its shell.
double Triangulation::nearest_dist2() const
{
    double d = std::numeric_limits<double>::infinity();
    // The first empty slot ends the list. Without neighbours the result is infinite, and the
    // callers' minimum falls back to the search radius.
    for (int32_t s = 1; s < k_ && nn_index_[s] >= 0; ++s) d = std::min(d, nn_dist2_[s]);
    return d;
}

// Sets the plane that to_plane() uses until the next call, with r at its origin. u and v are
// perpendicular to n, so an offset along n has no part in the plane coordinates; rounding d to
// single precision therefore shifts `projected` along the normal only.
void Triangulation::project_frame(int32_t r, bool single_precision)
{
    const double *n = normal(r);
    const double *p = point(r);
    vector_unit_orthogonal(n, g_->u);
    vector_cross(n, g_->u, g_->v);
    double d = vector_dot(n, p);
    if (single_precision) d = static_cast<double>(static_cast<float>(d));
    for (int k = 0; k < 3; ++k) g_->projected[k] = p[k] - d * n[k];
}

Vec2 Triangulation::to_plane(int32_t i) const
{
    // A missing link maps to the origin, the place of the current point.
    if (i < 0) return {0.0, 0.0};
    double d[3];
    vector_sub(point(i), g_->projected, d);
    return {vector_dot(d, g_->u), vector_dot(d, g_->v)};
}

// ---------------------------------------------------------------------------
// Output and fringe bookkeeping

bool Triangulation::add_triangle(int32_t a, int32_t b, int32_t c)
{
    // A safeguard of the surface: an edge that two triangles share already
    // takes no third one (the fringe bookkeeping can go stale where fans of
    // different points meet), and a triangle needs three distinct points.
    if (a == b || b == c || a == c || edge_uses_.uses(a, b) >= 2 || edge_uses_.uses(b, c) >= 2 ||
        edge_uses_.uses(c, a) >= 2)
        return true;
    // Counted before the triangle is stored. The result true also covers a refused triangle, and
    // callers update their links either way; false means that memory or the index range ran out.
    if (!edge_uses_.add(a, b) || !edge_uses_.add(b, c) || !edge_uses_.add(c, a)) return failed_ = true, false;
    if (g_->consistent_ordering) {
        double ab[3], ac[3], cross[3];
        vector_sub(point(a), point(b), ab);
        vector_sub(point(a), point(c), ac);
        vector_cross(ab, ac, cross);
        // Turns the triangle so that its winding agrees with a's normal. For a = (0,0,0), b =
        // (1,0,0), c = (0,1,0) the cross product is (0,0,1): with a normal pointing up the order
        // stays, with one pointing down it becomes a, c, b.
        if (!(vector_dot(normal(a), cross) > 0.0)) std::swap(b, c);
    }
    if (g_->triangle_count + 3 > g_->triangle_capacity) {
        // The + 3 makes room for this triangle even where a fifth more would not: a capacity of 3
        // grows to 7, and 6 are needed.
        const int64_t grown = static_cast<int64_t>((static_cast<int64_t>(g_->triangle_capacity) + 3) * 1.2);
        if (grown > std::numeric_limits<int32_t>::max()) return failed_ = true, false;
        auto *larger = static_cast<int32_t *>(heap_grow(g_->triangles, static_cast<uint64_t>(grown), sizeof(int32_t)));
        if (!larger) return failed_ = true, false;
        g_->triangles = larger;
        g_->triangle_capacity = static_cast<int32_t>(grown);
    }
    int32_t *t = g_->triangles + g_->triangle_count;
    t[0] = a;
    t[1] = b;
    t[2] = c;
    g_->triangle_count += 3;
    return true;
}

// Queues v and records which point brought it to the fringe; the source later tells which side of
// v is triangulated. v may be queued repeatedly, since run() looks at its state when it takes it
// out. The source must have its part number already.
bool Triangulation::add_fringe_point(int32_t v, int32_t source)
{
    if (g_->queue_count >= g_->queue_capacity) {
        const int64_t grown = static_cast<int64_t>((static_cast<int64_t>(g_->queue_capacity) + 1) * 1.2);
        if (grown > std::numeric_limits<int32_t>::max()) return failed_ = true, false;
        auto *larger = static_cast<int32_t *>(heap_grow(g_->queue, static_cast<uint64_t>(grown), sizeof(int32_t)));
        if (!larger) return failed_ = true, false;
        g_->queue = larger;
        g_->queue_capacity = static_cast<int32_t>(grown);
    }
    g_->source[v] = source;
    g_->part[v] = g_->part[source];
    g_->queue[g_->queue_count++] = v;
    return true;
}

// The fringe link of `point` that was `from` becomes `to`; a point whose two
// links then agree is completed.
void Triangulation::replace_link(int32_t point, int32_t from, int32_t to)
{
    if (point < 0) return;
    int32_t *first = g_->first_fringe + point, *second = g_->second_fringe + point;
    if (*first == from)
        *first = to;
    else if (*second == from)
        *second = to;
    else
        return;
    // Both links naming one point means that no open wedge is left.
    if (*first == *second) g_->state[point] = GREEDY_COMPLETED;
}

// The fringe link of `point` that was `from` (else its second) becomes `to`.
void Triangulation::retarget_link(int32_t point, int32_t from, int32_t to)
{
    if (g_->first_fringe[point] == from)
        g_->first_fringe[point] = to;
    else
        g_->second_fringe[point] = to;
}

// R is closed by the triangle of its two remaining neighbours.
void Triangulation::close_at_r(int32_t first, int32_t second)
{
    const int32_t r = g_->current;
    g_->state[r] = GREEDY_COMPLETED;
    add_triangle(first, second, r);
    // R lay between the two and is now covered, so they become each other's fringe neighbour. If
    // `first` was linked to `second` on its other side as well, its links now agree and
    // replace_link completes it.
    replace_link(first, r, second);
    replace_link(second, r, first);
}

// ---------------------------------------------------------------------------
// The main loop

void Triangulation::seed(int32_t r)
{
    g_->current = r;
    // Takes the point out of the free ones before anything else. If no seed triangle is found it
    // stays in this state, hidden from its neighbours and passed over by run().
    g_->state[r] = GREEDY_NONE;
    g_->part[r] = parts_++;
    search(r);
    project_frame(r, false);
    // Neighbours may be at most mu times as far as the nearest one, and within the radius. With mu
    // = 16 and the nearest at 2, the limit is 256 * 4 = 1024, a distance of 32.
    const double limit = std::min(dist_limit_, g_->mu * g_->mu * nearest_dist2());
    greedy_angle_t *angles = g_->angles;
    angles[0] = {0.0, -1, 0, 0};
    int32_t edges = 0;
    for (int32_t i = 1; i < k_; ++i) {
        const int32_t j = nn_index_[i];
        angles[i] = {0.0, j, i, 0};
        if (j < 0) continue;
        const int32_t st = g_->state[j];
        angles[i].visible = !(st == GREEDY_BOUNDARY || st == GREEDY_COMPLETED || st == GREEDY_NONE ||
                              nn_dist2_[i] > limit);
        uv_[i] = to_plane(j);
        angles[i].angle = std::atan2(uv_[i].y, uv_[i].x);
        // Fringe and boundary points border existing triangles, so their two edges can block the
        // view. There is at most one entry per slot, which the arrays have room for.
        if (st == GREEDY_FRINGE || st == GREEDY_BOUNDARY) {
            edge_owner_[edges] = i;
            edge_first_[edges] = to_plane(g_->first_fringe[j]);
            edge_second_[edges] = to_plane(g_->second_fringe[j]);
            ++edges;
        }
    }
    for (int32_t i = 1; i < k_; ++i) {
        if (!angles[i].visible) continue;
        for (int32_t e = 0; e < edges && angles[i].visible; ++e) {
            const int32_t owner = edge_owner_[e];
            // A neighbour's own edges start at the neighbour and cannot stand in front of it.
            if (owner == i) continue;
            if (!visible_2d(uv_[i], uv_[owner], edge_first_[e]) || !visible_2d(uv_[i], uv_[owner], edge_second_[e]))
                angles[i].visible = 0;
        }
    }
    int32_t a = -1, b = -1;
    for (int32_t i = 1; i < k_ && b < 0; ++i) {
        // Both partners must still be untouched. The test uses the order of the state values, so
        // the enum must keep the free state below GREEDY_FRINGE.
        if (!angles[i].visible || g_->state[angles[i].index] >= GREEDY_FRINGE) continue;
        if (a < 0) {
            a = i;
            continue;
        }
        double d[3];
        vector_sub(point(angles[a].index), point(angles[i].index), d);
        // Both are near r, but on opposite sides they may be up to twice the limit apart, so the
        // third side is tested as well.
        if (vector_norm2(d) <= dist_limit_) b = i;
    }
    // No second partner: nothing was queued or linked, and run() goes on to the next free point.
    if (b < 0) return;
    const int32_t pa = angles[a].index, pb = angles[b].index;
    g_->state[pa] = g_->state[pb] = g_->state[r] = GREEDY_FRINGE;
    // The sources form the cycle r, pb, pa, r, so each corner's source is one of its two links.
    // process_fringe() recognises by this that the triangulated side is the wedge narrower than
    // half a turn.
    add_fringe_point(pb, r);
    add_fringe_point(pa, pb);
    add_fringe_point(r, pa);
    // The links run round the triangle: r has pa and pb, pa has pb and r, pb has r and pa.
    g_->first_fringe[r] = pa;
    g_->second_fringe[r] = pb;
    g_->first_fringe[pa] = pb;
    g_->second_fringe[pa] = r;
    g_->first_fringe[pb] = r;
    g_->second_fringe[pb] = pa;
    add_triangle(r, pa, pb);
}

// Returns the number of entries in the triangle list, three per triangle: 10 triangles give 30.
// Bad input, failure and an empty result all give 0, with no list. A list from an earlier run is
// not freed here, only its pointer is reset, so the caller must have taken it over.
int32_t Triangulation::run()
{
    if (!g_ || !cloud_ || cloud_->count < 0 || (cloud_->count > 0 && (!cloud_->points || !cloud_->normals)))
        return 0;
    g_->triangles = nullptr;
    g_->triangle_count = 0;
    g_->triangle_capacity = 0;
    g_->kept_points = 0;
    const double cell = g_->cell_size;
    // Fewer than two slots would leave room for the point itself alone. The negated comparison
    // also refuses a NaN radius.
    if (!std::isfinite(cell) || cell <= 0.0 || !(g_->search_radius >= 0.0) || g_->max_neighbors < 2 ||
        cloud_->count == 0)
        return 0;
    k_ = g_->max_neighbors;
    const double ratio = g_->search_radius / cell;
    // Capped at the grid's width, beyond which there are no cells. This also keeps an infinite
    // ratio away from the cast.
    shells_ = ratio >= 65536.0 ? 65536 : static_cast<int64_t>(ratio);
    dist_limit_ = g_->search_radius * g_->search_radius;

    if (!thin()) {
        // thin() may fail after the list was allocated; the destructor releases the rest.
        heap_free(g_->triangles);
        g_->triangles = nullptr;
        g_->triangle_capacity = 0;
        return 0;
    }
    if (kept_ >= 3) {
        int32_t next_free = 0;
        int32_t processed = 0;
        // No step makes a point free again, so next_free has only to move forward and the cloud is
        // scanned once for all seeds.
        while (!failed_) {
            while (next_free < kept_ && g_->state[next_free] != GREEDY_FREE) ++next_free;
            if (next_free >= kept_) break;
            seed(next_free);
            // Works off the queue, including what process_fringe() appends, before the next seed
            // is placed, so one part of the surface is finished before another begins. `processed`
            // carries on across seeds.
            while (processed < g_->queue_count && !failed_) {
                const int32_t r = g_->queue[processed++];
                // An entry may be out of date: the point can have been completed or put on the
                // boundary since it was queued.
                if (g_->state[r] == GREEDY_FRINGE) process_fringe(r);
            }
        }
    }
    // A list cut short by a failure is thrown away, so the caller gets a whole result or none.
    if (failed_ || g_->triangle_count == 0) {
        heap_free(g_->triangles);
        g_->triangles = nullptr;
        g_->triangle_capacity = 0;
        g_->triangle_count = 0;
    }
    return g_->triangle_count;
}

// ---------------------------------------------------------------------------
// Fringe processing

bool Triangulation::sorted_is_fringe_of_r(int pos) const
{
    const int32_t j = g_->angles[pos].index;
    return j >= 0 && (j == g_->first_fringe[g_->current] || j == g_->second_fringe[g_->current]);
}

void Triangulation::process_fringe(int32_t r)
{
    g_->current = r;
    int32_t *state = g_->state;
    int32_t *ffn = g_->first_fringe;
    int32_t *sfn = g_->second_fringe;
    // 1. A point whose two fringe links agree has nothing left to close.
    if (ffn[r] == sfn[r]) {
        state[r] = GREEDY_COMPLETED;
        return;
    }
    // 2. Neighbours; when they all lie closer than R's fringe neighbours, the
    // ring cannot be found among them.
    search(r);
    {
        double d1[3], d2[3];
        vector_sub(point(ffn[r]), point(r), d1);
        vector_sub(point(sfn[r]), point(r), d2);
        // The last slot is infinitely far when the search did not fill all slots, so the test can
        // hold only after a full search.
        if (nn_dist2_[k_ - 1] < std::max(vector_norm2(d1), vector_norm2(d2))) {
            state[r] = GREEDY_BOUNDARY;
            return;
        }
    }
    // 3. Projection and visibility by state, distance and normal.
    project_frame(r, true);
    const double limit = std::min(dist_limit_, g_->mu * g_->mu * nearest_dist2());
    greedy_angle_t *angles = g_->angles;
    angles[0] = {0.0, -1, 0, 0};
    int32_t edges = 0;
    const double *nr = normal(r);
    for (int32_t i = 1; i < k_; ++i) {
        const int32_t j = nn_index_[i];
        angles[i] = {0.0, j, i, 0};
        if (j < 0) continue;
        const int32_t st = state[j];
        bool visible = !(st == GREEDY_BOUNDARY || st == GREEDY_COMPLETED || st == GREEDY_NONE || nn_dist2_[i] > limit);
        const bool fringe_of_r = j == ffn[r] || j == sfn[r];
        // R's own fringe neighbours pass whatever their state or distance, as the ring has to
        // start and end with them. The normal test further down can still hide them, and then R
        // ends on the boundary.
        if (fringe_of_r) visible = true;
        uv_[i] = to_plane(j);
        angles[i].angle = std::atan2(uv_[i].y, uv_[i].x);
        // Rounding can push the product of two unit normals just past 1, where acos gives NaN.
        double cosine = std::clamp(vector_dot(nr, normal(j)), -1.0, 1.0);
        double deviation = std::acos(cosine);
        // Without trusted orientation a normal and its opposite count as the same: 170 degrees
        // become 10.
        if (!g_->normal_consistency && deviation > kPi / 2) deviation = kPi - deviation;
        if (deviation > g_->max_surface_angle) visible = false;
        // A fringe point is joined only from the open side of its fringe.
        if (visible && st == GREEDY_FRINGE && !fringe_of_r) {
            const Vec2 f = to_plane(ffn[j]), s = to_plane(sfn[j]);
            const double a1 = std::atan2(f.y - uv_[i].y, f.x - uv_[i].x);
            const double a2 = std::atan2(s.y - uv_[i].y, s.x - uv_[i].x);
            const double lo = std::min(a1, a2), hi = std::max(a1, a2);
            // The direction from the neighbour back to R, brought into the range of atan2: 2.0
            // becomes 5.14 and then -1.14.
            double back = angles[i].angle + kPi;
            if (back >= kPi) back -= 2 * kPi;
            const bool back_inside = lo < back && back < hi;
            const int32_t src = g_->source[j];
            if (src == ffn[j] || src == sfn[j]) {
                // The source is one of the links, so the triangulated wedge is the one below half
                // a turn, and R must not lie in it. Links at 0.5 and 1.5 with `back` at 1.0 hide
                // the neighbour. Links at -3 and 3 span 6, so the narrow wedge is the one across
                // pi and lies outside lo..hi; `back` at 3.1 is in it and hides the neighbour too.
                if (hi - lo < kPi ? back_inside : !back_inside && back != lo && back != hi) visible = false;
            } else if (src >= 0) {
                const Vec2 sp = to_plane(src);
                const double as = std::atan2(sp.y - uv_[i].y, sp.x - uv_[i].x);
                const bool source_inside = lo < as && as < hi;
                // The source lies on the side that is already triangulated.
                if (source_inside == back_inside) visible = false;
            }
        }
        angles[i].visible = visible;
        if (st == GREEDY_FRINGE || st == GREEDY_BOUNDARY) {
            edge_owner_[edges] = i;
            edge_first_[edges] = to_plane(ffn[j]);
            edge_second_[edges] = to_plane(sfn[j]);
            ++edges;
        }
    }
    // 4. Fringe edges of other points that lie between R and a neighbour hide
    // it; R's own edges do not.
    for (int32_t i = 1; i < k_; ++i) {
        if (!angles[i].visible || angles[i].index == ffn[r] || angles[i].index == sfn[r]) continue;
        for (int32_t e = 0; e < edges && angles[i].visible; ++e) {
            const int32_t owner = edge_owner_[e];
            if (owner == i) continue;
            const int32_t oj = nn_index_[owner];
            // An edge that ends in R starts at the viewpoint and is not an obstacle.
            if (ffn[oj] != r && !visible_2d(uv_[i], uv_[owner], edge_first_[e])) angles[i].visible = 0;
            if (sfn[oj] != r && !visible_2d(uv_[i], uv_[owner], edge_second_[e])) angles[i].visible = 0;
        }
    }
    // 5. Visible first, by angle.
    std::sort(angles, angles + k_, [](const greedy_angle_t &a, const greedy_angle_t &b) {
        if (a.visible != b.visible) return a.visible > b.visible;
        return a.angle < b.angle;
    });
    int32_t nvis = 0;
    while (nvis < k_ && angles[nvis].visible) ++nvis;

    // 6. Two visible neighbours: close R with them, or leave it on the boundary.
    if (nvis < 3) {
        const int32_t src = g_->source[r];
        // Neither of the two may be R's source: here the source is a third point, and its
        // direction shows which side of R is closed.
        if (nvis == 2 && sorted_is_fringe_of_r(0) && sorted_is_fringe_of_r(1) && angles[0].index != src &&
            angles[1].index != src) {
            double d[3];
            vector_sub(point(angles[0].index), point(angles[1].index), d);
            if (vector_norm2(d) <= dist_limit_) {
                const Vec2 sp = to_plane(src);
                const double as = std::atan2(sp.y, sp.x);
                const double a1 = angles[0].angle, a2 = angles[1].angle;
                const bool between = a1 < as && as < a2;
                // The open wedge must be below max_angle. If the source lies between the two
                // angles, the open wedge is the outer one. With 120 degrees allowed, angles of
                // -100 and 150 and a source at 0, the span is 250, the outer wedge 110, and R is
                // closed.
                const bool refused = between ? a2 - a1 < 2 * kPi - g_->max_angle : a2 - a1 >= g_->max_angle;
                if (!refused) {
                    close_at_r(angles[0].index, angles[1].index);
                    return;
                }
            }
        }
        state[r] = GREEDY_BOUNDARY;
        return;
    }

    // 7. The ring runs between R's two fringe neighbours.
    int32_t start = -1, end = -1;
    // Hidden entries are searched too. They sort behind the visible ones, and the test below sends
    // R to the boundary if either end is hidden.
    for (int32_t i = 0; i < k_; ++i)
        if (sorted_is_fringe_of_r(i)) {
            start = i;
            break;
        }
    if (start >= 0) {
        const int32_t other = angles[start].index == ffn[r] ? sfn[r] : ffn[r];
        for (int32_t i = start + 1; i < k_; ++i)
            if (angles[i].index == other) {
                end = i;
                break;
            }
    }
    if (start < 0 || end < 0 || !angles[start].visible || !angles[end].visible) {
        state[r] = GREEDY_BOUNDARY;
        return;
    }
    const int32_t last_visible = nvis - 1;

    // 8. Which way round: the ring must not run through the triangulated side.
    bool swap = false;
    const int32_t src = g_->source[r];
    int32_t src_pos = -1;
    for (int32_t i = 0; i < k_; ++i)
        if (angles[i].index >= 0 && angles[i].index == src) {
            src_pos = i;
            break;
        }
    const double a_start = angles[start].angle, a_end = angles[end].angle;
    if (src == ffn[r] || src == sfn[r]) {
        // The triangle with the source takes up the wedge below half a turn, so the ring goes the
        // other way. Ends at 0.2 and 1.2 differ by 1.0: swapped, the ring starts at 1.2 and goes
        // round to 0.2.
        swap = a_end - a_start < kPi;
    } else if (src_pos >= 0) {
        // The source marks the closed side; if it lies between the ends, the ring takes the outer
        // way.
        swap = a_start < angles[src_pos].angle && angles[src_pos].angle < a_end;
    } else {
        // The source is not among the neighbours, so other points have to show the open side: a
        // visible free point first, then the first boundary or completed neighbour in slot order.
        int32_t free_pos = -1;
        for (int32_t i = 1; i <= last_visible; ++i)
            if (state[angles[i].index] < GREEDY_FRINGE) {
                free_pos = i;
                break;
            }
        int32_t blocker = -1;
        for (int32_t s = 1; s < k_ && blocker < 0; ++s) {
            const int32_t j = nn_index_[s];
            if (j < 0 || (state[j] != GREEDY_BOUNDARY && state[j] != GREEDY_COMPLETED)) continue;
            for (int32_t i = 0; i < k_; ++i)
                if (angles[i].slot == s) {
                    blocker = i;
                    break;
                }
        }
        if (free_pos >= 0) {
            // A free point must lie on the ring, so a position outside start..end turns the ring
            // round.
            swap = free_pos < start || free_pos > end;
        } else if (blocker >= 0 && blocker != start && blocker != end) {
            // A finished point lies on the closed side, so the ring avoids it.
            swap = a_start < angles[blocker].angle && angles[blocker].angle < a_end;
        } else if (blocker >= 0) {
            // The blocker is itself an end of the ring and says nothing about the side. The other
            // finished neighbours decide if they all lie on one side; if not, the wider wedge is
            // taken as the open one.
            bool inside = false, outside = false;
            for (int32_t i = 0; i < k_; ++i) {
                if (i == start || i == end || angles[i].index < 0) continue;
                const int32_t st = state[angles[i].index];
                if (st != GREEDY_BOUNDARY && st != GREEDY_COMPLETED) continue;
                if (a_start <= angles[i].angle && angles[i].angle <= a_end)
                    inside = true;
                else
                    outside = true;
            }
            if (inside && !outside)
                swap = true;
            else if (outside && !inside)
                swap = false;
            else
                swap = a_end - a_start < kPi;
        } else {
            // No sign of a closed side at all: if nothing visible lies between the ends, the ring
            // goes the other way round.
            swap = end == start + 1;
        }
    }
    if (swap) std::swap(start, end);

    // 9. The ring, its angle steps, sharp members and gaps.
    int32_t nring = 0;
    // After a swap start is behind end, and the ring wraps at the last visible entry: with six
    // visible, start 4 and end 1 give 4, 5, 0, 1.
    if (start <= end) {
        for (int32_t i = start; i <= end; ++i) ring_[nring++] = i;
    } else {
        for (int32_t i = start; i <= last_visible; ++i) ring_[nring++] = i;
        for (int32_t i = 0; i <= end; ++i) ring_[nring++] = i;
    }
    bool any_sharp = false, any_gap = false;
    int32_t first_gap = -1, last_gap = -1;
    for (int32_t m = 0; m < nring; ++m) {
        sharp_[m] = gap_[m] = drop_[m] = 0;
        step_[m] = 0.0;
        if (m + 1 == nring) break;
        const int32_t a = ring_[m], b = ring_[m + 1];
        // b < a happens at the wrap, where the angle jumps by a full turn: from 3.0 to -3.0 the
        // step is 6.283 - 6.0 = 0.283.
        const double step = b < a ? 2 * kPi + angles[b].angle - angles[a].angle : angles[b].angle - angles[a].angle;
        step_[m] = step;
        if (step < g_->min_angle) sharp_[m] = 1;
        // No triangle is laid into a wedge that is too wide, nor into one whose outer side would
        // exceed the search radius.
        if (step >= g_->max_angle) {
            gap_[m] = 1;
        } else {
            double d[3];
            vector_sub(point(angles[a].index), point(angles[b].index), d);
            if (vector_norm2(d) > dist_limit_) gap_[m] = 1;
        }
        any_sharp = any_sharp || sharp_[m];
        if (gap_[m]) {
            any_gap = true;
            if (first_gap < 0) first_gap = m;
            last_gap = m;
        }
    }
    // With a gap R keeps an open wedge and stays on the rim; without one the fan closes all round
    // it.
    state[r] = any_gap ? GREEDY_BOUNDARY : GREEDY_COMPLETED;
    if (first_gap >= 0 && last_gap > first_gap) {
        // Keep one gap: the first gap member is followed by the member after the last.
        int32_t w = first_gap + 1;
        // Ring members 0 to 7 with gaps after 2 and 5 become 0, 1, 2, 6, 7 with one gap after 2.
        // Members 3 to 5 are left untouched for other fringe points.
        for (int32_t m = last_gap + 1; m < nring; ++m, ++w) {
            ring_[w] = ring_[m];
            step_[w] = step_[m];
            sharp_[w] = sharp_[m];
            gap_[w] = gap_[m];
        }
        nring = w;
    }

    // 10. Members at sharp angles that a neighbour already covers are left out.
    if (any_sharp) {
        // With the default 10 and 120 degrees this is min(120, 160) = 120: the wedge left by
        // dropping a member must still be one that a triangle may fill.
        const double combined_limit = std::min(g_->max_angle, kPi - 2 * g_->min_angle);
        // The two ends are R's fringe neighbours and are not candidates for dropping.
        for (int32_t m = 1; m + 1 < nring; ++m) {
            const int32_t p = m - 1, nx = m + 1;
            const int32_t jm = angles[ring_[m]].index, jp = angles[ring_[p]].index;
            if (!(sharp_[m] || sharp_[p])) continue;
            if (!(state[jm] < GREEDY_FRINGE || state[jp] < GREEDY_FRINGE)) continue;
            // Next to a gap, a member gives way only if its slot comes after that of the neighbour
            // on its other side.
            if (gap_[m] && !(angles[ring_[m]].slot > angles[ring_[p]].slot)) continue;
            if (gap_[p] && !(angles[ring_[m]].slot > angles[ring_[nx]].slot)) continue;
            // A gap counts as 0 here, since no triangle would fill it anyway.
            const double combined = (gap_[p] ? 0.0 : step_[p]) + (gap_[m] ? 0.0 : step_[m]);
            if (!(combined < combined_limit)) continue;
            if (gap_[p]) {
                // A dropped member hands its gap on: the flag at m is what the next member sees as
                // the gap before it, and in the branch below the flag at p keeps the gap open once
                // m is gone.
                gap_[m] = 1;
                drop_[m] = 1;
            } else if (gap_[m]) {
                gap_[p] = 1;
                drop_[m] = 1;
            } else {
                const Vec2 um = uv_[angles[ring_[m]].slot];
                // Without a gap the member goes only if it lies behind the line from p to the next
                // one; a member in front of that line would end up inside the new triangle.
                if (!visible_2d(um, uv_[angles[ring_[p]].slot], uv_[angles[ring_[nx]].slot])) drop_[m] = 1;
            }
        }
        int32_t w = 0;
        // step_ is moved along but not summed up again; from here on the ring's gap flags are what
        // counts.
        for (int32_t m = 0; m < nring; ++m) {
            if (drop_[m]) continue;
            ring_[w] = ring_[m];
            step_[w] = step_[m];
            sharp_[w] = sharp_[m];
            gap_[w] = gap_[m];
            ++w;
        }
        nring = w;
    }

    // 11. Connect the inner members.
    g_->first_changed = g_->second_changed = 0;
    g_->new_boundary = -1;
    g_->already_connected = 0;
    // Noted before the loop, because R's links to the two ends are exchanged while it runs.
    const int32_t first_member = angles[ring_[0]].index;
    const int32_t last_member = angles[ring_[nring - 1]].index;
    for (int32_t m = 1; m + 1 < nring && !failed_; ++m) {
        const int32_t c = angles[ring_[m]].index;
        const int32_t p = angles[ring_[m - 1]].index;
        const int32_t n = angles[ring_[m + 1]].index;
        const int32_t after_n = m + 2 < nring ? angles[ring_[m + 2]].index : -1;
        const Vec2 uc = uv_[angles[ring_[m]].slot], up = uv_[angles[ring_[m - 1]].slot],
                   un = uv_[angles[ring_[m + 1]].slot];
        g_->current_neighbor = c;
        // A free member gets its links in connect_point(). One that is already on a fringe must
        // fit the new triangles to the links it has, so the flags below record which of them
        // coincide with its ring neighbours.
        if (state[c] < GREEDY_FRINGE) {
            state[c] = GREEDY_FRINGE;
            g_->current_free = 1;
        } else {
            g_->current_free = 0;
            if (!g_->already_connected) {
                // Across a gap no triangle is laid, so a link to that neighbour is not used up and
                // does not count.
                g_->prev_is_first = !gap_[m - 1] && ffn[c] == p;
                g_->prev_is_second = !gap_[m - 1] && sfn[c] == p;
                g_->next_is_first = !gap_[m] && ffn[c] == n;
                g_->next_is_second = !gap_[m] && sfn[c] == n;
            }
        }
        auto connect = [&](int32_t cp, int32_t cn, int32_t cnn, Vec2 vp, Vec2 vn) {
            if (g_->already_connected) {
                g_->already_connected = 0;
                return;
            }
            connect_point(c, cp, cn, cnn, uc, vp, vn);
        };
        const Vec2 origin{0.0, 0.0};
        if (gap_[m] && gap_[m - 1]) {
            // Wedges on both sides stay open, so this member gets no triangle from R; a free one
            // is taken out of use.
            if (g_->current_free) state[c] = GREEDY_NONE;
        } else if (gap_[m]) {
            // The fan stops at c: the triangle to p is laid and c's other side now borders on R.
            // R's link moves from the ring's first member to c. For a ring p0, p1, gap, p2, p3, R
            // ends up between p1 and p2.
            add_triangle(c, p, r);
            add_fringe_point(c, r);
            g_->new_boundary = c;
            connect(p, r, n, up, origin);
            replace_link(r, first_member, c);
        } else if (gap_[m - 1]) {
            // The fan starts again at c. The triangle between c and n is not laid here but by the
            // next member, or after the loop when n is the last one.
            add_fringe_point(c, r);
            g_->new_boundary = c;
            connect(r, n, after_n, origin, un);
            replace_link(r, last_member, c);
        } else {
            // Each member lays the triangle towards its predecessor. Four members without gaps
            // give (p1, p0, r) and (p2, p1, r) here, and the third one comes after the loop.
            add_triangle(c, p, r);
            add_fringe_point(c, r);
            connect(p, n, gap_[m + 1] ? r : after_n, up, un);
        }
    }
    if (failed_) return;

    // 12. Close R at both ends of the ring.
    if (ffn[r] == sfn[r]) state[r] = GREEDY_COMPLETED;
    // The last member is not visited by the loop, so its triangle is laid here. With a ring of
    // two, s2l is the first member and this is R's single triangle.
    if (nring >= 2 && !gap_[nring - 2]) {
        const int32_t s2l = angles[ring_[nring - 2]].index;
        add_triangle(s2l, last_member, r);
        add_fringe_point(s2l, r);
        replace_link(last_member, r, s2l);
    }
    // The first member's edge to R is now covered, so its link passes to the second member. It
    // needs no triangle, as the second member or the block above laid it.
    if (nring >= 2 && !gap_[0]) {
        const int32_t second = angles[ring_[1]].index;
        replace_link(first_member, r, second);
    }
}

// c joins its ring neighbours p and n (and n's successor after_n) into the
// fringe; the 2D positions are those of R's tangent plane.
void Triangulation::connect_point(int32_t c, int32_t p, int32_t n, int32_t after_n, Vec2 uc, Vec2 up, Vec2 un)
{
    int32_t *state = g_->state;
    int32_t *ffn = g_->first_fringe;
    int32_t *sfn = g_->second_fringe;
    const int32_t r = g_->current;
    // A free point has no earlier edges, so its ring neighbours simply become its links.
    if (g_->current_free) {
        ffn[c] = p;
        sfn[c] = n;
        return;
    }
    // Both fringe edges of c are now covered by triangles of the fan, so nothing around c is open.
    if ((g_->prev_is_first && g_->next_is_second) || (g_->prev_is_second && g_->next_is_first)) {
        state[c] = GREEDY_COMPLETED;
        return;
    }
    // The edge from c to p has a triangle on both sides now; the link that named p moves on to n.
    // The three cases after this do the same for the other combinations.
    if (g_->prev_is_first && !g_->next_is_second) {
        ffn[c] = n;
        return;
    }
    if (g_->next_is_first && !g_->prev_is_second) {
        ffn[c] = p;
        return;
    }
    if (g_->prev_is_second) {
        sfn[c] = n;
        return;
    }
    if (g_->next_is_second) {
        sfn[c] = p;
        return;
    }
    // A common fringe neighbour closes a triangle.
    if (p != r)
        for (int32_t x : {ffn[c], sfn[c]})
            if (x >= 0 && (x == ffn[p] || x == sfn[p])) {
                // x is linked to c and to p, and the fan has just laid the edge c-p, so the three
                // enclose a hole of one triangle. Filling it finishes p and x, and c's open side
                // now runs from its other link to n.
                add_triangle(c, x, p);
                state[p] = GREEDY_COMPLETED;
                state[x] = GREEDY_COMPLETED;
                retarget_link(c, x, n);
                return;
            }
    // The same on the side of n. A free n is left out, since it has no links yet. n is not
    // finished by this: its link to x passes to c.
    if (n >= 0 && state[n] != GREEDY_FREE)
        for (int32_t x : {ffn[c], sfn[c]})
            if (x >= 0 && (x == ffn[n] || x == sfn[n])) {
                add_triangle(c, x, n);
                retarget_link(n, x, c);
                state[x] = GREEDY_COMPLETED;
                retarget_link(c, x, p);
                return;
            }
    // Otherwise join the fringe neighbour that sees a ring neighbour best.
    const int32_t f = ffn[c], s = sfn[c];
    // c touches the fan at a single corner, so it has two open wedges but only two links. One
    // wedge has to be closed by a triangle between an old link, f or s, and a ring neighbour, p or
    // n.
    const Vec2 uf = to_plane(f), us = to_plane(s);
    g_->uv_first[0] = uf.x, g_->uv_first[1] = uf.y;
    g_->uv_second[0] = us.x, g_->uv_second[1] = us.y;
    // Seen from f, p must not lie behind the edge c-n or the edge c-s, or the new triangle would
    // cross them. The other three tests follow the same pattern.
    const bool pF = visible_2d(up, un, uc, uf) && visible_2d(up, us, uc, uf);
    const bool pS = visible_2d(up, un, uc, us) && visible_2d(up, uf, uc, us);
    const bool nF = n >= 0 && visible_2d(un, up, uc, uf) && visible_2d(un, us, uc, uf);
    const bool nS = n >= 0 && visible_2d(un, up, uc, us) && visible_2d(un, uf, uc, us);
    auto d2 = [](Vec2 a, Vec2 b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); };
    // The squared lengths of the new edges f-p, f-n, s-p and s-n.
    const double a = d2(uf, up), b = d2(uf, un), c2 = d2(us, up), d = d2(us, un);
    enum { None, FP, FN, SP, SN } pick = None;
    // Of the joins that are possible the shortest is wanted. With all four open and a = 4, b = 9,
    // c2 = 16, d = 1: a < c2 and a < b, but a is not below d, so s-n is picked.
    if (pF && nS) {
        if (pS && nF) {
            if (a < c2)
                pick = a < b ? (a < d ? FP : SN) : (d > b ? FN : SN);
            else
                pick = c2 < b ? (d > c2 ? SP : SN) : (d > b ? FN : SN);
        } else {
            pick = a < d ? FP : SN;
        }
    } else if (pS && nF) {
        pick = c2 < b ? SP : FN;
    } else if (pF) {
        if (pS)
            pick = a > c2 ? SP : FP;
        else if (nF)
            pick = a > b ? FN : FP;
        else
            pick = FP;
    } else if (nS) {
        if (pS)
            pick = d <= c2 ? SN : SP;
        else if (nF)
            pick = d > b ? FN : SN;
        else
            pick = SN;
    } else if (pS) {
        pick = SP;
    } else if (nF) {
        pick = FN;
    }
    // The arguments are the old link, the ring neighbour it is joined to, and the ring neighbour
    // that takes the old link's place at c. Without a possible join c keeps its links.
    switch (pick) {
    case FP: join(c, f, p, n); break;
    case FN: join(c, f, n, p); break;
    case SP: join(c, s, p, n); break;
    case SN: join(c, s, n, p); break;
    case None: break;
    }
    (void)after_n;
}

// The triangle (c, x, y) between c's fringe neighbour x and its ring
// neighbour y: x and y become fringe neighbours of each other in place of c,
// and c's link to x passes to its other ring neighbour.
void Triangulation::join(int32_t c, int32_t x, int32_t y, int32_t other)
{
    int32_t *state = g_->state;
    int32_t *ffn = g_->first_fringe;
    int32_t *sfn = g_->second_fringe;
    const int32_t r = g_->current;
    // Both must border c's open wedges: x through its fringe edge to c, y
    // free, through its fringe edge to c, or (a ring end) through its edge to
    // R, which the fan has just closed. Anything else would leave a point with
    // more than one fringe.
    if (y < 0 || x < 0 || (ffn[x] != c && sfn[x] != c)) return;
    const bool y_free = state[y] == GREEDY_FREE;
    // Which of y's links the new triangle uses up: the one to c if there is one, else the one to
    // R, else none, and then nothing is joined.
    const int32_t y_link = ffn[y] == c || sfn[y] == c ? c : (ffn[y] == r || sfn[y] == r ? r : -1);
    if (!y_free && y_link < 0) return;
    add_triangle(c, x, y);
    // x loses its edge to c and borders on y instead. If its links agree after this, it is
    // completed.
    replace_link(x, c, y);
    if (y_free) {
        // y was untouched, so it joins the fringe between c and x, with c as its source. It has to
        // be linked before it is queued work for process_fringe(), which reads both links.
        state[y] = GREEDY_FRINGE;
        ffn[y] = c;
        sfn[y] = x;
        add_fringe_point(y, c);
    } else {
        if (y_link == r) {
            if (ffn[y] == r)
                g_->first_changed = 1;
            else
                g_->second_changed = 1;
            g_->new_boundary = x;
        }
        replace_link(y, y_link, x);
    }
    // Done last, because the tests above still need c's old relation to x. Joining f to p turns
    // c's links from f and s into n and s.
    retarget_link(c, x, other);
}

}  // namespace
}  // namespace varelto::mesh

extern "C" {

// Sets the defaults and clears the rest, pointers included, so a context still holding a triangle
// list must give it up first. The radius is 64 cells, the slots 64 with the point itself among
// them, the angles 10, 120 and 45 degrees. The cell size is stored unchecked; the reconstruction
// refuses one that is not finite and positive.
int32_t greedy_projection_init(greedy_projection_t *ctx, double cell_size)
{
    if (!ctx) return 0;
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->mu = 16.0;
    ctx->search_radius = 64.0 * cell_size;
    ctx->max_neighbors = 64;
    ctx->min_angle = varelto::mesh::kPi / 18.0;
    ctx->max_angle = 2.0 * varelto::mesh::kPi / 3.0;
    ctx->max_surface_angle = varelto::mesh::kPi / 4.0;
    ctx->normal_consistency = 0;
    ctx->consistent_ordering = 1;
    ctx->cell_size = cell_size;
    ctx->new_boundary = 0;
    return 0;
}

// Needs a context set up by greedy_projection_init(), whose null pointers make the release at the
// end harmless. The cloud is rewritten in place: the kept points move to the front, kept_points
// says how many, and the triangle indices refer to them, while the cloud's own count is not
// changed. The triangle list stays in the context and belongs to the caller.
int32_t greedy_projection_reconstruct(greedy_projection_t *ctx, XYZ *cloud)
{
    if (!ctx) return 0;
    varelto::mesh::Triangulation t(ctx, cloud);
    return t.run();
}

}  // extern "C"
