// Small value types: packed 16-bit integer pairs and triples, 2- and
// 3-vectors of doubles, and length-prefixed vectors of doubles.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

// Going through uint16_t stops a negative value from filling the upper half with sign bits:
// iv2_new(-1, 2) packs to 0x0002FFFF.
inline uint32_t half(int v) { return uint32_t(uint16_t(v)); }

// Rounds half away from zero, then truncates.
inline int round_away(double v) { return int(v < 0.0 ? v - 0.5 : v + 0.5); }

inline double dist2(const v3_t &a, const v3_t &b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

extern "C" {

/* --- integer pairs and triples ----------------------------------------- */

iv2_t iv2_new(int x, int y) { return half(x) | (half(y) << 16); }

// The cast to int16_t restores the sign, so a stored 0xFFFF reads back as -1.
int iv2_x(iv2_t a) { return int16_t(uint16_t(a & 0xFFFFu)); }

int iv2_y(iv2_t a) { return int16_t(uint16_t(a >> 16)); }

// Each half is unpacked, summed as int and repacked, so no carry leaks from x into y. A sum
// outside 16 bits wraps: 32767 + 1 becomes -32768.
iv2_t iv2_add(iv2_t a, iv2_t b) { return iv2_new(iv2_x(a) + iv2_x(b), iv2_y(a) + iv2_y(b)); }

iv2_t iv2_sub(iv2_t a, iv2_t b) { return iv2_new(iv2_x(a) - iv2_x(b), iv2_y(a) - iv2_y(b)); }

// Averages in double and rounds halves away from zero: x values 1 and 2 give 1.5 and then 2, while
// -1 and -2 give -2. n must be positive because it is the divisor.
iv2_t iv2_compute_centroid(const iv2_t *points, int n)
{
    double sx = 0.0, sy = 0.0;
    for (int i = 0; i < n; ++i) {
        sx += iv2_x(points[i]);
        sy += iv2_y(points[i]);
    }
    return iv2_new(round_away(sx / n), round_away(sy / n));
}

// Keeps the low 16 bits of each component, with the same wrapping as the packed pairs.
iv3_t *iv3_new(iv3_t *out, int x, int y, int z)
{
    out->x = int16_t(uint16_t(x));
    out->y = int16_t(uint16_t(y));
    out->z = int16_t(uint16_t(z));
    return out;
}

iv3_t *iv3_add(iv3_t *out, const iv3_t *a, const iv3_t *b)
{
    return iv3_new(out, a->x + b->x, a->y + b->y, a->z + b->z);
}

/* --- 2-vectors ---------------------------------------------------------- */

v2_t v2_new(double x, double y) { return v2_t{x, y}; }

v2_t *v2_add(v2_t *out, const v2_t *a, const v2_t *b)
{
    *out = v2_t{a->x + b->x, a->y + b->y};
    return out;
}

v2_t *v2_sub(v2_t *out, const v2_t *a, const v2_t *b)
{
    *out = v2_t{a->x - b->x, a->y - b->y};
    return out;
}

v2_t *v2_scale(v2_t *out, double s, const v2_t *a)
{
    *out = v2_t{s * a->x, s * a->y};
    return out;
}

double v2_dotp(const v2_t *a, const v2_t *b) { return a->x * b->x + a->y * b->y; }

double v2_norm(const v2_t *a) { return a->x * a->x + a->y * a->y; }

v2_t *v2_unit(v2_t *out, const v2_t *a)
{
    const double n = v2_norm(a);
    *out = n == 0.0 ? *a : v2_t{a->x / n, a->y / n};
    return out;
}

// Signed angle that turns a towards b, counter-clockwise positive, within -pi to pi.
double v2_angle(const v2_t *a, const v2_t *b)
{
    double d = std::atan2(b->y, b->x) - std::atan2(a->y, a->x);
    // Each atan2 lies within -pi to pi, so the difference is off by at most one full turn and a
    // single correction is enough. With a at 170 and b at -170 degrees, -340 becomes 20.
    if (d > std::numbers::pi)
        d -= 2.0 * std::numbers::pi;
    if (d < -std::numbers::pi)
        d += 2.0 * std::numbers::pi;
    return d;
}

// Works per component, so the result may equal neither input: (1, 5) and (3, 2) give (3, 5).
v2_t *v2_maximum(v2_t *out, const v2_t *a, const v2_t *b)
{
    *out = v2_t{a->x > b->x ? a->x : b->x, a->y > b->y ? a->y : b->y};
    return out;
}

v2_t *v2_minimum(v2_t *out, const v2_t *a, const v2_t *b)
{
    *out = v2_t{a->x < b->x ? a->x : b->x, a->y < b->y ? a->y : b->y};
    return out;
}

v2_t *v2_mean(v2_t *out, int n, const v2_t *points)
{
    double sx = 0.0, sy = 0.0;
    for (int i = 0; i < n; ++i) {
        sx += points[i].x;
        sy += points[i].y;
    }
    const double inv = 1.0 / n;
    *out = v2_t{sx * inv, sy * inv};
    return out;
}

v2_t *v2_compute_centroid(v2_t *out, const v2_t *points, int n) { return v2_mean(out, n, points); }

// Fills a row-major 2 x 2 matrix about the mean the caller supplies, dividing by n rather than n -
// 1. Points (0, 0) and (2, 2) with mean (1, 1) give 1 in all four entries.
double *v2_covariance(int n, const v2_t *points, const v2_t *mean, double *out)
{
    double xx = 0.0, xy = 0.0, yy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double dx = points[i].x - mean->x, dy = points[i].y - mean->y;
        xx += dx * dx;
        xy += dx * dy;
        yy += dy * dy;
    }
    out[0] = xx / n;
    out[1] = out[2] = xy / n;
    out[3] = yy / n;
    return out;
}

/* --- 3-vectors ---------------------------------------------------------- */

v3_t v3_new(double x, double y, double z) { return v3_t{x, y, z}; }

v3_t *v3_add(v3_t *out, const v3_t *a, const v3_t *b)
{
    *out = v3_t{a->x + b->x, a->y + b->y, a->z + b->z};
    return out;
}

v3_t *v3_sub(v3_t *out, const v3_t *a, const v3_t *b)
{
    *out = v3_t{a->x - b->x, a->y - b->y, a->z - b->z};
    return out;
}

v3_t *v3_scale(v3_t *out, double s, const v3_t *a)
{
    *out = v3_t{s * a->x, s * a->y, s * a->z};
    return out;
}

double v3_dotp(const v3_t *a, const v3_t *b) { return a->x * b->x + a->y * b->y + a->z * b->z; }

// The whole result is built before it is stored, so out may be the same vector as a or b.
v3_t *v3_cross(v3_t *out, const v3_t *a, const v3_t *b)
{
    *out = v3_t{a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
    return out;
}

double v3_magsq(const v3_t *a) { return v3_dotp(a, a); }

double v3_mag(const v3_t *a) { return std::sqrt(v3_magsq(a)); }

// A zero vector is copied unchanged instead of being divided by its length.
v3_t *v3_unit(v3_t *out, const v3_t *a)
{
    const double m = v3_mag(a);
    *out = m == 0.0 ? *a : v3_t{a->x / m, a->y / m, a->z / m};
    return out;
}

// Divides by z, so (4, 6, 2) becomes (2, 3, 1). With z equal to 0 there is no finite image, and
// DBL_MAX stands in for x and y whatever their signs were.
v3_t *v3_homogenize(v3_t *out, const v3_t *a)
{
    *out = a->z == 0.0 ? v3_t{DBL_MAX, DBL_MAX, 1.0} : v3_t{a->x / a->z, a->y / a->z, 1.0};
    return out;
}

// Removes the part of a along n, leaving its projection onto the plane normal to n. The dot
// product is not divided by the squared length of n, so n must be a unit vector: (1, 2, 3) with n
// = (0, 0, 1) gives (1, 2, 0).
v3_t *v3_project(v3_t *out, const v3_t *a, const v3_t *n)
{
    const double d = v3_dotp(a, n);
    *out = v3_t{a->x - d * n->x, a->y - d * n->y, a->z - d * n->z};
    return out;
}

v3_t *v3_max(v3_t *out, const v3_t *a, const v3_t *b)
{
    *out = v3_t{a->x > b->x ? a->x : b->x, a->y > b->y ? a->y : b->y, a->z > b->z ? a->z : b->z};
    return out;
}

v3_t *v3_min(v3_t *out, const v3_t *a, const v3_t *b)
{
    *out = v3_t{a->x < b->x ? a->x : b->x, a->y < b->y ? a->y : b->y, a->z < b->z ? a->z : b->z};
    return out;
}

// Multiplies the sums by 1 / n, so n must be positive for a meaningful mean.
v3_t *v3_mean(v3_t *out, int n, const v3_t *points)
{
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (int i = 0; i < n; ++i) {
        sx += points[i].x;
        sy += points[i].y;
        sz += points[i].z;
    }
    const double inv = 1.0 / n;
    *out = v3_t{sx * inv, sy * inv, sz * inv};
    return out;
}

// Picks the input point with the smallest sum of distances to all the points, not a per-component
// median. For x values 0, 1 and 10 the sums are 11, 10 and 19, so 1 wins. The cost grows with the
// square of n.
v3_t *v3_median(v3_t *out, int n, const v3_t *points)
{
    if (n < 1 || !points) {
        *out = v3_t{0.0, 0.0, 0.0};
        return out;
    }
    int best = 0;
    double best_sum = HUGE_VAL;
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j)
            sum += std::sqrt(dist2(points[i], points[j]));
        // The strict comparison keeps the earliest point on a tie.
        if (sum < best_sum) {
            best_sum = sum;
            best = i;
        }
    }
    *out = points[best];
    return out;
}

// Index of the point farthest from ref, the first one on a tie. Squared distances rank the points
// the same way and save the square root.
int v3_extremum_idx(int n, const v3_t *points, const v3_t *ref)
{
    int best = -1;
    double best_d = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = dist2(points[i], *ref);
        if (d > best_d) {
            best_d = d;
            best = i;
        }
    }
    // Reached when n is below 1 or no point lies away from ref. The returned 0 looks like an
    // ordinary index, so callers must check for an empty set themselves.
    if (best < 0) {
        std::fputs("[v3_extremum] Couldn't find extremum!\n", stdout);
        return 0;
    }
    return best;
}

v3_t *v3_extremum(v3_t *out, int n, const v3_t *points, const v3_t *ref)
{
    // Must come before the index lookup, which returns 0 even for an empty set and would lead to
    // reading points[0].
    if (n < 1 || !points) {
        std::fputs("[v3_extremum] Couldn't find extremum!\n", stdout);
        *out = v3_t{0.0, 0.0, 0.0};
        return out;
    }
    *out = points[v3_extremum_idx(n, points, ref)];
    return out;
}

// Finds the point whose distance to the nearer of the two references is largest. With references
// at x = 0 and 10, point 4 scores 16 and point 9 scores 1, so 4 is chosen. If every point
// coincides with a reference, the result is the zero vector.
v3_t *v3_extremum2(v3_t *out, int n, const v3_t *points, const v3_t *ref1, const v3_t *ref2)
{
    int best = -1;
    double best_d = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d1 = dist2(points[i], *ref1), d2 = dist2(points[i], *ref2);
        const double d = d1 < d2 ? d1 : d2;
        if (d > best_d) {
            best_d = d;
            best = i;
        }
    }
    if (best < 0) {
        std::fputs("[v3_extremum2] Couldn't find extremum!\n", stdout);
        *out = v3_t{0.0, 0.0, 0.0};
        return out;
    }
    *out = points[best];
    return out;
}

// Mean squared length. The points must already be centred, since no mean is subtracted; the value
// equals the trace of v3_covariance_zm.
double v3_variance_zm(int n, const v3_t *points)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += v3_magsq(&points[i]);
    return sum / n;
}

// Averages the outer products of points that are already centred; out receives nine doubles, row
// by row.
double *v3_covariance_zm(int n, const v3_t *points, double *out)
{
    double c[9] = {};
    for (int i = 0; i < n; ++i) {
        const double p[3] = {points[i].x, points[i].y, points[i].z};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                c[3 * r + k] += p[r] * p[k];
    }
    for (int i = 0; i < 9; ++i)
        out[i] = c[i] / n;
    return out;
}

// Decomposes the sum of the outer products p * p^T. Unlike v3_covariance_zm it does not divide by
// n, so the values in s grow with the number of points.
int v3_svd(int n, const v3_t *points, double *u, double *s, double *v)
{
    double m[9] = {};
    for (int i = 0; i < n; ++i) {
        const double p[3] = {points[i].x, points[i].y, points[i].z};
        double outer[9];
        matrix_product(3, 1, 1, 3, p, p, outer);
        matrix_sum(3, 3, 3, 3, m, outer, m);
    }
    const int result = svd(m, 3, 3, u, v);
    // svd works on m in place, and all nine doubles are copied out, so s needs room for a full 3 x
    // 3 matrix and not just three values.
    std::memcpy(s, m, sizeof m);
    return result;
}

void v3_print(const v3_t *a) { std::printf("(%0.3f, %0.3f, %0.3f)\n", a->x, a->y, a->z); }

/* --- length-prefixed vectors --------------------------------------------- */

vec_t *vec_new(vec_t *v, int n)
{
    // A count of zero or less gives a valid empty vector with no buffer.
    if (n <= 0) {
        v->n = 0;
        v->data = nullptr;
        return v;
    }
    v->n = uint16_t(n);
    // The elements are left uninitialised, and the buffer belongs to v until vec_free. If the
    // allocation fails, n drops to 0 so that loops over the vector do nothing.
    v->data = static_cast<double *>(std::malloc(sizeof(double) * v->n));
    if (!v->data)
        v->n = 0;
    return v;
}

vec_t *vec_new_set(vec_t *v, int n, double value)
{
    vec_new(v, n);
    // Bounded by v->n and not by the argument, so nothing is written after a failed allocation.
    for (int i = 0; i < v->n; ++i)
        v->data[i] = value;
    return v;
}

void vec_free(vec_t *v)
{
    if (!v)
        return;
    // Releases only the elements, not the vec_t itself. Clearing the fields afterwards makes a
    // second call harmless.
    std::free(v->data);
    v->data = nullptr;
    v->n = 0;
}

// Copies into the buffer dst already has and never resizes it; if the lengths differ, dst keeps
// its contents.
vec_t *vec_copy(vec_t *dst, const vec_t *src)
{
    if (dst->n != src->n) {
        std::fputs("[vec_copy] Mismatch in vector sizes\n", stdout);
        return dst;
    }
    if (src->n > 0)
        std::memmove(dst->data, src->data, sizeof(double) * src->n);
    return dst;
}

// Shared body of vec_add and vec_sub, computing a + sign * b into a newly allocated buffer that
// the caller releases with vec_free. Unequal lengths print the message and yield an empty vector.
static vec_t *vec_combine(vec_t *out, const vec_t *a, const vec_t *b, double sign, const char *message)
{
    if (a->n != b->n) {
        std::fputs(message, stdout);
        out->n = 0;
        out->data = nullptr;
        return out;
    }
    vec_t r;
    vec_new(&r, a->n);
    for (int i = 0; i < r.n; ++i)
        r.data[i] = a->data[i] + sign * b->data[i];
    *out = r;
    return out;
}

vec_t *vec_add(vec_t *out, const vec_t *a, const vec_t *b)
{
    return vec_combine(out, a, b, 1.0, "Error: added vectors must have same dimension\n");
}

vec_t *vec_sub(vec_t *out, const vec_t *a, const vec_t *b)
{
    return vec_combine(out, a, b, -1.0, "Error: subtracted vectors must have same dimension\n");
}

double vec_norm(const vec_t *v)
{
    double sum = 0.0;
    for (int i = 0; i < v->n; ++i)
        sum += v->data[i] * v->data[i];
    return sum;
}

vec_t *vec_scale_inplace(double s, vec_t *v)
{
    for (int i = 0; i < v->n; ++i)
        v->data[i] *= s;
    return v;
}

}  // extern "C"
