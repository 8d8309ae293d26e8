// Arithmetic on vectors of three doubles.
#include <cmath>

#include "vexamath.h"

extern "C" {

// Each component is read before the same index of out is written, so out may be a or b itself.
void vector_add(const double *a, const double *b, double *out)
{
    out[0] = a[0] + b[0];
    out[1] = a[1] + b[1];
    out[2] = a[2] + b[2];
}

void vector_sub(const double *a, const double *b, double *out)
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

void vector_scale(const double *a, double s, double *out)
{
    out[0] = s * a[0];
    out[1] = s * a[1];
    out[2] = s * a[2];
}

void vector_copy(const double *src, double *dst)
{
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
}

void vector_swap(double *a, double *b)
{
    // Swapping one component at a time needs a single temporary, and passing the same array twice
    // leaves it unchanged.
    for (int i = 0; i < 3; ++i) {
        const double t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

double vector_dot(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void vector_cross(const double *a, const double *b, double *out)
{
    // All three components are computed before the first write: storing x straight into out[0]
    // would spoil y and z when out is a or b.
    const double x = a[1] * b[2] - a[2] * b[1];
    const double y = a[2] * b[0] - a[0] * b[2];
    const double z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

double vector_norm2(const double *a) { return a[0] * a[0] + a[1] * a[1] + a[2] * a[2]; }

double vector_norm(const double *a) { return std::sqrt(vector_norm2(a)); }

double vector_normalize(double *a)
{
    const double len = vector_norm(a);
    // A zero or NaN length fails this test, so a is left as it was and the length is still
    // returned.
    if (len > 0.0) {
        const double inv = 1.0 / len;
        a[0] *= inv;
        a[1] *= inv;
        a[2] *= inv;
    }
    return len;
}

void vector_unit_orthogonal(const double *a, double *out)
{
    // Cross a with the coordinate axis it is least aligned with.
    const double ax = std::fabs(a[0]), ay = std::fabs(a[1]), az = std::fabs(a[2]);
    double t[3];
    // Dropping the smallest component keeps t well away from zero length. For a = (-3, 0.2, 7) the
    // second branch gives t = (-7, 0, -3), and the dot product is 21 - 21 = 0.
    if (ax <= ay && ax <= az) {
        t[0] = 0.0, t[1] = a[2], t[2] = -a[1];
    } else if (ay <= az) {
        t[0] = -a[2], t[1] = 0.0, t[2] = a[0];
    } else {
        t[0] = a[1], t[1] = -a[0], t[2] = 0.0;
    }
    // Only a t of zero length, as from a zero a, takes the fallback axis.
    if (vector_normalize(t) > 0.0) {
        vector_copy(t, out);
    } else {
        out[0] = 1.0, out[1] = 0.0, out[2] = 0.0;
    }
}

}  // extern "C"
