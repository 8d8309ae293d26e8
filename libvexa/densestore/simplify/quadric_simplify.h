// Edge-collapse mesh simplification driven by quadric errors. Open mesh
// borders are locked: an edge with a vertex on the border never collapses.
// Positions are expected in a frame of about unit size (the thresholds of
// simplify_mesh are absolute).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "vexa/geometry.h"

namespace varelto::densestore {

// 3-vector arithmetic on the engine's v3_t.
inline v3_t operator+(const v3_t &a, const v3_t &b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline v3_t operator-(const v3_t &a, const v3_t &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline v3_t operator/(const v3_t &a, double s) { return {a.x / s, a.y / s, a.z / s}; }
inline double dot(const v3_t &a, const v3_t &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline v3_t cross(const v3_t &a, const v3_t &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Divided by its length (a zero vector gives NaNs, which no test accepts).
inline v3_t normalize(const v3_t &a) { return a / std::sqrt(dot(a, a)); }

// A symmetric 4 x 4 matrix in ten doubles; rows (m0 m1 m2 m3), (m1 m4 m5 m6),
// (m2 m5 m7 m8), (m3 m6 m8 m9).
class SymetricMatrix {
public:
    explicit SymetricMatrix(double c = 0)
    {
        for (double &v : m) v = c;
    }
    // The quadric of the plane a x + b y + c z + d = 0.
    SymetricMatrix(double a, double b, double c, double d)
        : m{a * a, a * b, a * c, a * d, b * b, b * c, b * d, c * c, c * d, d * d}
    {
    }
    SymetricMatrix(double m0, double m1, double m2, double m3, double m4, double m5, double m6, double m7, double m8,
                   double m9)
        : m{m0, m1, m2, m3, m4, m5, m6, m7, m8, m9}
    {
    }

    double operator[](int i) const { return m[i]; }
    SymetricMatrix operator+(const SymetricMatrix &o) const
    {
        SymetricMatrix r;
        for (int i = 0; i < 10; ++i) r.m[i] = m[i] + o.m[i];
        return r;
    }
    SymetricMatrix &operator+=(const SymetricMatrix &o)
    {
        for (int i = 0; i < 10; ++i) m[i] += o.m[i];
        return *this;
    }
    // Determinant of the 3 x 3 matrix of the elements at these indices, row by row.
    double det(int a11, int a12, int a13, int a21, int a22, int a23, int a31, int a32, int a33) const
    {
        return m[a11] * m[a22] * m[a33] + m[a13] * m[a21] * m[a32] + m[a12] * m[a23] * m[a31] -
               m[a13] * m[a22] * m[a31] - m[a11] * m[a23] * m[a32] - m[a12] * m[a21] * m[a33];
    }

private:
    double m[10];
};

class Simplify {
public:
    struct Triangle {
        int32_t corners[3] = {0, 0, 0};    // vertex indices, winding order
        double errors[4] = {0, 0, 0, 0};   // edges 0-1, 1-2, 2-0, and their minimum
        int32_t removed = 0;
        int32_t changed = 0;  // touched by a collapse in the current pass
        v3_t normal{0, 0, 0};
    };
    struct Vertex {
        int32_t id = 0;  // 1-based id of the tile vertex
        v3_t pos{0, 0, 0};
        v3_t normal{0, 0, 0};  // carried along unchanged
        int32_t first_ref = 0, ref_count = 0;
        SymetricMatrix quadric;
        int32_t on_border = 0;
    };
    struct Ref {
        int32_t triangle = 0;
        int32_t corner = 0;
    };

    std::vector<Triangle> triangles;
    std::vector<Vertex> vertices;
    std::vector<Ref> refs;

    // Collapses edges until at most `target` triangles remain, at most 100
    // passes, the error threshold of pass k being 1e-9 (k + 3)^aggressiveness;
    // then compacts the lists. Verbose prints a line every fifth pass.
    void simplify_mesh(int64_t target, double aggressiveness = 7, bool verbose = false);

    // The collapse error of the edge i1-i2 and the position it collapses to.
    double calculate_error(int32_t i1, int32_t i2, v3_t &p) const;
    static double vertex_error(const SymetricMatrix &q, double x, double y, double z);

private:
    void update_mesh(int iteration);
    void update_triangles(int32_t i0, const Vertex &v, const std::vector<int> &flags, int64_t &removed);
    bool flipped(const v3_t &p, int32_t i0, int32_t i1, const Vertex &a, const Vertex &b,
                 std::vector<int> &flags) const;
    void update_errors(Triangle &t) const;
    void compact_mesh();
};

}  // namespace varelto::densestore
