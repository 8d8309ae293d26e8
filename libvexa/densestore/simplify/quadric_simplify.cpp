// Quadric-error edge collapse. Each pass walks the triangles once and
// collapses, per triangle, the first edge whose error is below the pass's
// threshold, unless a vertex of it lies on the open border or the collapse
// would fold or flatten a neighbouring triangle. The reference lists are
// rebuilt and removed triangles dropped every fifth pass only; between
// rebuilds a collapse writes its vertex's new references in place when they
// fit in its old slice.

#include "quadric_simplify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace varelto::densestore {

// Evaluates v^T Q v for v = (x, y, z, 1). The off-diagonal elements count twice because only the
// upper triangle is stored. For the plane z = 3, q[7] = 1, q[8] = -3 and q[9] = 9, so z = 5 gives
// 25 - 30 + 9 = 4, the squared distance.
double Simplify::vertex_error(const SymetricMatrix &q, double x, double y, double z)
{
    return q[0] * x * x + 2 * q[1] * x * y + 2 * q[2] * x * z + 2 * q[3] * x + q[4] * y * y + 2 * q[5] * y * z +
           2 * q[6] * y + q[7] * z * z + 2 * q[8] * z + q[9];
}

double Simplify::calculate_error(int32_t i1, int32_t i2, v3_t &p) const
{
    const Vertex &v1 = vertices[static_cast<size_t>(i1)], &v2 = vertices[static_cast<size_t>(i2)];
    const SymetricMatrix q = v1.quadric + v2.quadric;
    const bool border = v1.on_border && v2.on_border;
    const double d = q.det(0, 1, 2, 1, 4, 5, 2, 5, 7);
    // Setting the gradient to zero gives a 3 x 3 linear system, solved by Cramer's rule. Each
    // numerator has the constant column (q3, q6, q8) moved to the end, which takes one exchange
    // for y and an even number for x and z, hence the differing signs. A border edge here means
    // both ends are on the border.
    if (d != 0 && !border) {
        // The point where the summed quadric is smallest.
        p.x = -q.det(1, 2, 3, 4, 5, 6, 5, 7, 8) / d;
        p.y = q.det(0, 2, 3, 1, 5, 6, 2, 7, 8) / d;
        p.z = -q.det(0, 1, 3, 1, 4, 6, 2, 5, 8) / d;
        return vertex_error(q, p.x, p.y, p.z);
    }
    // Singular quadric or a border edge: the best of the ends and the middle.
    const v3_t p1 = v1.pos, p2 = v2.pos, p3 = (p1 + p2) / 2;
    const double e1 = vertex_error(q, p1.x, p1.y, p1.z), e2 = vertex_error(q, p2.x, p2.y, p2.z),
                 e3 = vertex_error(q, p3.x, p3.y, p3.z);
    const double error = std::fmin(e1, std::fmin(e2, e3));
    // These are separate tests, not an else chain, so on a tie the later candidate wins: if all
    // three errors are 0, p ends as the middle.
    if (error == e1) p = p1;
    if (error == e2) p = p2;
    if (error == e3) p = p3;
    return error;
}

// The positions are thrown away here; simplify_mesh computes the position again when it collapses
// the edge. The minimum in errors[3] lets a pass skip a triangle with one comparison.
void Simplify::update_errors(Triangle &t) const
{
    v3_t p;
    for (int j = 0; j < 3; ++j) t.errors[j] = calculate_error(t.corners[j], t.corners[(j + 1) % 3], p);
    t.errors[3] = std::fmin(t.errors[0], std::fmin(t.errors[1], t.errors[2]));
}

// Checks the triangles around `a` as if it had moved to p. flags runs parallel to a's reference
// slice and must have ref_count entries; it is complete for the live triangles only when the
// result is false, and update_triangles then uses it to decide which ones to remove.
bool Simplify::flipped(const v3_t &p, int32_t /*i0*/, int32_t i1, const Vertex &a, const Vertex & /*b*/,
                       std::vector<int> &flags) const
{
    for (int32_t k = 0; k < a.ref_count; ++k) {
        const Ref &r = refs[static_cast<size_t>(a.first_ref + k)];
        const Triangle &t = triangles[static_cast<size_t>(r.triangle)];
        if (t.removed) continue;
        const int32_t id1 = t.corners[(r.corner + 1) % 3], id2 = t.corners[(r.corner + 2) % 3];
        if (id1 == i1 || id2 == i1) {
            flags[static_cast<size_t>(k)] = 1;  // holds the edge: disappears with it
            continue;
        }
        const v3_t d1 = normalize(vertices[static_cast<size_t>(id1)].pos - p);
        const v3_t d2 = normalize(vertices[static_cast<size_t>(id2)].pos - p);
        // Two edges within about 2.6 degrees of one line would leave a sliver.
        if (std::fabs(dot(d1, d2)) > 0.999) return true;
        const v3_t n = normalize(cross(d1, d2));
        flags[static_cast<size_t>(k)] = 0;
        // The normal dates from the first update_mesh of the run and is not refreshed by
        // collapses, so small turns cannot add up beyond about 78 degrees from the starting
        // orientation.
        if (dot(n, t.normal) < 0.2) return true;
    }
    return false;
}

// Hands the live triangles of v over to vertex i0 and appends their references to the end of refs,
// where the caller counts them. The caller must already have set i0's new position and quadric,
// since the edge errors are recomputed from them.
void Simplify::update_triangles(int32_t i0, const Vertex &v, const std::vector<int> &flags, int64_t &removed)
{
    for (int32_t k = 0; k < v.ref_count; ++k) {
        // Taken by value because the push_back below may reallocate refs.
        const Ref r = refs[static_cast<size_t>(v.first_ref + k)];
        Triangle &t = triangles[static_cast<size_t>(r.triangle)];
        if (t.removed) continue;
        if (flags[static_cast<size_t>(k)]) {
            t.removed = 1;
            ++removed;
            continue;
        }
        t.corners[r.corner] = i0;
        t.changed = 1;
        update_errors(t);
        refs.push_back(r);
    }
}

void Simplify::update_mesh(int iteration)
{
    // Erasing shifts the triangle indices, which is why the references are rebuilt from scratch
    // further down.
    if (iteration > 0) {
        triangles.erase(std::remove_if(triangles.begin(), triangles.end(), [](const Triangle &t) { return t.removed; }),
                        triangles.end());
    }
    if (iteration == 0) {
        for (Vertex &v : vertices) v.quadric = SymetricMatrix(0.0);
        for (Triangle &t : triangles) {
            const v3_t &p0 = vertices[static_cast<size_t>(t.corners[0])].pos;
            const v3_t &p1 = vertices[static_cast<size_t>(t.corners[1])].pos;
            const v3_t &p2 = vertices[static_cast<size_t>(t.corners[2])].pos;
            const v3_t n = normalize(cross(p1 - p0, p2 - p0));
            t.normal = n;
            const SymetricMatrix plane(n.x, n.y, n.z, -dot(n, p0));
            for (int32_t c : t.corners) vertices[static_cast<size_t>(c)].quadric += plane;
        }
        // Needs its own loop: an edge error is right only once both end quadrics have received all
        // their planes. After this, collapses keep quadrics and errors up to date.
        for (Triangle &t : triangles) update_errors(t);
    }

    // References: each vertex's triangles, in triangle and corner order.
    for (Vertex &v : vertices) {
        v.first_ref = 0;
        v.ref_count = 0;
    }
    for (const Triangle &t : triangles)
        for (int32_t c : t.corners) ++vertices[static_cast<size_t>(c)].ref_count;
    // Running sums turn counts into slice starts: counts 2, 3, 1 give starts 0, 2, 5. ref_count is
    // then zeroed to serve as the fill position and ends at the count again.
    int32_t running = 0;
    for (Vertex &v : vertices) {
        v.first_ref = running;
        running += v.ref_count;
        v.ref_count = 0;
    }
    // This also cuts off the references that collapses appended since the last rebuild.
    refs.resize(3 * triangles.size());
    for (size_t i = 0; i < triangles.size(); ++i)
        for (int32_t j = 0; j < 3; ++j) {
            Vertex &v = vertices[static_cast<size_t>(triangles[i].corners[j])];
            refs[static_cast<size_t>(v.first_ref + v.ref_count)] = Ref{static_cast<int32_t>(i), j};
            ++v.ref_count;
        }

    if (iteration == 0) {
        // A vertex met exactly once among the corners of another vertex's
        // triangles lies on an edge with a single triangle: the open border.
        for (Vertex &v : vertices) v.on_border = 0;
        std::vector<int32_t> count, ids;
        for (const Vertex &v : vertices) {
            count.clear();
            ids.clear();
            // Around an inner vertex with six triangles each neighbour is counted twice and the
            // vertex itself six times; where the fan is open, its two end neighbours are counted
            // once.
            for (int32_t k = 0; k < v.ref_count; ++k) {
                const Triangle &t = triangles[static_cast<size_t>(refs[static_cast<size_t>(v.first_ref + k)].triangle)];
                for (int32_t id : t.corners) {
                    size_t o = 0;
                    while (o < ids.size() && ids[o] != id) ++o;
                    if (o == ids.size()) {
                        ids.push_back(id);
                        count.push_back(1);
                    } else {
                        ++count[o];
                    }
                }
            }
            for (size_t o = 0; o < ids.size(); ++o)
                if (count[o] == 1) vertices[static_cast<size_t>(ids[o])].on_border = 1;
        }
    }
}

void Simplify::compact_mesh()
{
    // -1 marks a vertex no live triangle uses, 0 one that is used; the second loop replaces the 0
    // by the new index.
    std::vector<int32_t> index(vertices.size(), -1);
    size_t kept = 0;
    for (const Triangle &t : triangles) {
        if (t.removed) continue;
        triangles[kept++] = t;
        for (int32_t c : t.corners) index[static_cast<size_t>(c)] = 0;
    }
    triangles.resize(kept);
    int32_t next = 0;
    for (size_t i = 0; i < vertices.size(); ++i) {
        if (index[i] < 0) continue;
        index[i] = next;
        // next never exceeds i, so the move within the same array overwrites no vertex still to be
        // read.
        Vertex &dst = vertices[static_cast<size_t>(next)];
        const Vertex &src = vertices[i];
        dst.id = src.id;
        dst.pos = src.pos;
        dst.normal = src.normal;
        // Quadrics and border flags are recomputed by the next update.
        dst.quadric = SymetricMatrix(0.0);
        dst.on_border = 0;
        ++next;
    }
    for (Triangle &t : triangles)
        for (int32_t &c : t.corners) c = index[static_cast<size_t>(c)];
    vertices.resize(static_cast<size_t>(next));
}

void Simplify::simplify_mesh(int64_t target, double aggressiveness, bool verbose)
{
    for (Triangle &t : triangles) t.removed = 0;
    int64_t removed = 0;
    // start - removed is the live count; the size of the list will not do, as it includes removed
    // triangles until the next rebuild.
    const int64_t start = static_cast<int64_t>(triangles.size());
    std::vector<int> flags0, flags1;
    for (int iteration = 0; iteration < 100 && start - removed > target; ++iteration) {
        if (iteration % 5 == 0) update_mesh(iteration);
        for (Triangle &t : triangles) t.changed = 0;
        // With the default exponent 7, pass 0 allows 3^7 * 1e-9 = 2.187e-6 and pass 4 already 7^7
        // * 1e-9, about 8.2e-4, so cheap collapses come first.
        const double threshold = 1e-9 * std::pow(static_cast<double>(iteration + 3), aggressiveness);
        if (verbose && iteration % 5 == 0) {
            std::printf("iteration %d - triangles %lld threshold %g\n", iteration,
                        static_cast<long long>(start - removed), threshold);
            std::fflush(stdout);
        }
        for (size_t ti = 0; ti < triangles.size(); ++ti) {
            Triangle &t = triangles[ti];
            if (t.errors[3] > threshold || t.removed || t.changed) continue;
            for (int j = 0; j < 3; ++j) {
                if (!(t.errors[j] < threshold)) continue;
                const int32_t i0 = t.corners[j], i1 = t.corners[(j + 1) % 3];
                Vertex &a = vertices[static_cast<size_t>(i0)];
                const Vertex &b = vertices[static_cast<size_t>(i1)];
                if (a.on_border || b.on_border) continue;
                v3_t p;
                calculate_error(i0, i1, p);
                // Old values may survive the resize, but flipped sets the entry of every live
                // triangle and update_triangles skips removed ones before reading theirs.
                flags0.resize(static_cast<size_t>(a.ref_count));
                flags1.resize(static_cast<size_t>(b.ref_count));
                if (flipped(p, i0, i1, a, b, flags0) || flipped(p, i1, i0, b, a, flags1)) continue;

                a.pos = p;
                a.quadric += b.quadric;
                const size_t first = refs.size();
                update_triangles(i0, a, flags0, removed);
                update_triangles(i0, b, flags1, removed);
                const size_t n = refs.size() - first;
                // If both vertices have six triangles, the two shared ones go and 4 + 4 = 8
                // references remain, too many for the old slice of six, so the slice moves to the
                // tail. With six and four, 4 + 2 = 6 fit and are copied back.
                if (n <= static_cast<size_t>(a.ref_count)) {
                    // With n = 0, `first` equals refs.size() and may not be indexed.
                    if (n > 0)
                        std::memmove(&refs[static_cast<size_t>(a.first_ref)], &refs[first], n * sizeof(Ref));
                } else {
                    a.first_ref = static_cast<int32_t>(first);
                }
                a.ref_count = static_cast<int32_t>(n);
                break;
            }
            // Stops in mid-pass. An inner collapse normally removes two triangles, so a target of
            // 400 reached from 401 ends at 399.
            if (start - removed <= target) break;
        }
    }
    compact_mesh();
}

}  // namespace varelto::densestore
