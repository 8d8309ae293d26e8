// Where a point lies with respect to a closed ring of vertices, by the
// crossings of a ray cast from it towards +x; shared by the polygon kernels
// and the measurements, which differ only in their tolerance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vexa/geometry.h"

namespace varelto {

// `vertex(k)` gives vertex k of a ring of n vertices (a closing repeat of
// the first one already dropped) for any k, taken modulo n. Returns 0 when
// the ray crosses nothing, 1 inside (an odd count), 2 outside (even, not
// zero), 3 on a vertex or an edge within `eps`.
template <class Vertex>
int32_t locate_in_ring(double px, double py, long n, const Vertex &vertex, double eps)
{
    if (n <= 0)
        return 0;
    auto v = [&vertex](long k) -> point2d_t { return vertex(k); };
    for (long k = 0; k < n; ++k) {
        const point2d_t q = v(k);
        if (std::fabs(px - q.x) < eps && std::fabs(py - q.y) < eps)
            return 3;
    }

    // Walks over the vertices lying exactly at p's height, backward from or
    // forward from position k (positions are not reduced modulo n, so a walk
    // past vertex 0 shows as a position below 0 or at n and above). Result 3
    // when such a vertex lies at or left of p (p is on that horizontal run),
    // 0 when every vertex lies at p's height, else -1 and the position of the
    // first vertex off p's height.
    auto walk = [&](long k, long step, long &off) -> int {
        long visited = 0;
        while (v(k).y == py) {
            if (v(k).x <= px)
                return 3;
            if (++visited > n)
                return 0;
            k += step;
        }
        off = k;
        return -1;
    };
    auto same_side = [&](const point2d_t &a, const point2d_t &b) {
        return (a.y > py && b.y > py) || (a.y < py && b.y < py);
    };

    long crossings = 0, i = 0, end = n;
    while (i < end) {
        const point2d_t a = v(i), b = v(i + 1);
        if ((py < a.y && py < b.y) || (py > a.y && py > b.y) || (px > a.x && px > b.x)) {
            ++i;
            continue;
        }
        long before = 0, after = 0;
        int r;
        if (std::fabs(a.y - b.y) < eps) {
            // A horizontal run at p's height, right of p: it crosses the ray
            // when the outline passes from one side to the other there.
            if (px >= std::min(a.x, b.x) && px <= std::max(a.x, b.x))
                return 3;
            if ((r = walk(i, -1, before)) >= 0 || (r = walk(i + 1, +1, after)) >= 0)
                return r;
            if (before < 0)
                end = before + n;
            crossings += same_side(v(before), v(after)) ? 2 : 1;
            i = after;
            continue;
        }
        const double xs = a.x + (py - a.y) * (b.x - a.x) / (b.y - a.y);
        if (xs < px) {
            ++i;
            continue;
        }
        if (std::fabs(xs - px) < eps)
            return 3;
        if (std::fabs(xs - b.x) < eps && std::fabs(py - b.y) < eps) {
            // Through the end vertex: count once when the outline goes on to
            // the other side, twice when it turns back.
            if ((r = walk(i + 1, +1, after)) >= 0)
                return r;
            crossings += same_side(a, v(after)) ? 2 : 1;
            i = after;
            continue;
        }
        if (std::fabs(xs - a.x) < eps && std::fabs(py - a.y) < eps) {
            if ((r = walk(i, -1, before)) >= 0)
                return r;
            if (before < 0)
                end = before + n;
            crossings += same_side(v(before), b) ? 2 : 1;
            ++i;
            continue;
        }
        ++crossings;
        ++i;
    }
    if (crossings == 0)
        return 0;
    return crossings % 2 ? 1 : 2;
}

}  // namespace varelto
