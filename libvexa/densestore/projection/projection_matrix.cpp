// Float matrix routines of the dense-stage views: the inverse projection
// that turns a pixel and its depth back into a grid point.

#include "projection_matrix.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "vexa/densestore.h"

namespace varelto::densestore {

bool invert4x4(const float in[16], float out[16])
{
    float a[4][4], inv[4][4];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            a[r][c] = in[4 * r + c];
            inv[r][c] = r == c ? 1.0f : 0.0f;
        }
    // Column exchanges permute the unknowns; they are undone on the rows of
    // the result at the end.
    int swapped_col[4];
    for (int k = 0; k < 4; ++k) {
        int pr = k, pc = k;
        float best = -1.0f;
        for (int r = k; r < 4; ++r)
            for (int c = k; c < 4; ++c)
                if (std::fabs(a[r][c]) > best) {
                    best = std::fabs(a[r][c]);
                    pr = r;
                    pc = c;
                }
        if (!(best >= FLT_EPSILON)) return false;
        if (pr != k)
            for (int c = 0; c < 4; ++c) {
                std::swap(a[k][c], a[pr][c]);
                std::swap(inv[k][c], inv[pr][c]);
            }
        if (pc != k)
            for (int r = 0; r < 4; ++r) std::swap(a[r][k], a[r][pc]);
        swapped_col[k] = pc;
        const float p = a[k][k];
        for (int c = 0; c < 4; ++c) {
            a[k][c] /= p;
            inv[k][c] /= p;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == k) continue;
            const float f = a[r][k];
            if (f == 0.0f) continue;
            for (int c = 0; c < 4; ++c) {
                a[r][c] -= f * a[k][c];
                inv[r][c] -= f * inv[k][c];
            }
        }
    }
    // inv = (A P)^-1 = P^-1 A^-1, so A^-1 = P inv: undo the exchanges on the
    // rows, last one first.
    for (int k = 3; k >= 0; --k)
        if (swapped_col[k] != k)
            for (int c = 0; c < 4; ++c) std::swap(inv[k][c], inv[swapped_col[k]][c]);
    std::memcpy(out, inv, sizeof inv);
    return true;
}

}  // namespace varelto::densestore

extern "C" {

int32_t ComposeInverseProjectionMatrix(const float *K, const float *R, const float *t, float *out)
{
    if (!K || !R || !t || !out) return 0;
    float P[16] = {};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            P[4 * r + c] = K[3 * r] * R[c] + K[3 * r + 1] * R[3 + c] + K[3 * r + 2] * R[6 + c];
        P[4 * r + 3] = K[3 * r] * t[0] + K[3 * r + 1] * t[1] + K[3 * r + 2] * t[2];
    }
    P[15] = 1.0f;
    float inv[16];
    if (!varelto::densestore::invert4x4(P, inv)) return 0;
    std::memcpy(out, inv, 12 * sizeof(float));
    return 1;
}

void Mat33DotVec3(const float *M, const float *v, float *out)
{
    const float x = v[0], y = v[1], z = v[2];
    for (int r = 0; r < 3; ++r) out[r] = M[3 * r] * x + M[3 * r + 1] * y + M[3 * r + 2] * z;
}

void Mat33Transpose(const float *M, float *out)
{
    float t[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t[3 * c + r] = M[3 * r + c];
    std::memcpy(out, t, sizeof t);
}

void Mat34DotVec4(const float *M, const float *v, float *out)
{
    const float x = v[0], y = v[1], z = v[2], w = v[3];
    for (int r = 0; r < 3; ++r) out[r] = M[4 * r] * x + M[4 * r + 1] * y + M[4 * r + 2] * z + M[4 * r + 3] * w;
}

}  // extern "C"
