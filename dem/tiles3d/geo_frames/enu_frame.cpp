/*
 * Computes the matrices between a local east-north-up frame at a WGS84 position and earth-centred
 * coordinates, and the earth-centred position itself. enu_frame_matrix is the common source:
 * enu_frame_values and transform_c copy its values, and ecef_to_enu_matrix inverts it. Angles
 * arrive in degrees and are turned into radians here.
 */
#include "tiles3d/geo_frames/enu_frame.h"

#include <cmath>
#include <cstdio>

namespace varelto::tiles3d {
namespace {

double radians(double degrees) { return degrees * std::acos(-1.0) / 180.0; }

// Prime vertical radius of curvature at latitude phi (radians).
double prime_vertical(double phi)
{
    const double s = std::sin(phi);
    // The radius is kWgs84A at the equator and grows to about 6399593.6 at the poles.
    return kWgs84A / std::sqrt(1.0 - kWgs84E2 * s * s);
}

}  // namespace

Matrix4 Matrix4::identity()
{
    Matrix4 r;
    for (int i = 0; i < 4; ++i) r(i, i) = 1.0;
    return r;
}

// The right-hand matrix acts on a point first, so ecef_to_enu_matrix times enu_frame_matrix for
// one position is the identity up to rounding.
Matrix4 Matrix4::operator*(const Matrix4 &b) const
{
    Matrix4 r;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += (*this)(row, k) * b(k, col);
            r(row, col) = sum;
        }
    return r;
}

std::array<double, 3> Matrix4::apply(const std::array<double, 3> &p) const
{
    std::array<double, 3> r{};
    for (int row = 0; row < 3; ++row)
        r[row] = (*this)(row, 0) * p[0] + (*this)(row, 1) * p[1] + (*this)(row, 2) * p[2] + (*this)(row, 3);
    return r;
}

Matrix4 enu_frame_matrix(double lon, double lat, double h)
{
    const double lambda = radians(lon), phi = radians(lat);
    const double sl = std::sin(lambda), cl = std::cos(lambda);
    const double sp = std::sin(phi), cp = std::cos(phi);
    const double n = prime_vertical(phi);
    Matrix4 r;
    // Each source row is one column of the matrix. At longitude, latitude and height 0 they are
    // (0, 1, 0), (0, 0, 1), (1, 0, 0) and the origin (6378137, 0, 0).
    r.m = {-sl,      cl,       0,  0,   // east
           -sp * cl, -sp * sl, cp, 0,   // north
           cp * cl,  cp * sl,  sp, 0,   // up
           (n + h) * cp * cl, (n + h) * cp * sl, (n * kWgs84OneMinusE2 + h) * sp, 1};
    return r;
}

std::vector<double> enu_frame_values(double lon, double lat, double h)
{
    const Matrix4 r = enu_frame_matrix(lon, lat, h);
    return std::vector<double>(r.m.begin(), r.m.end());
}

void transform_c(double lon, double lat, double h, double out[16])
{
    const Matrix4 r = enu_frame_matrix(lon, lat, h);
    std::fprintf(stderr, "[transform_c] lon=%.10f lat=%.10f h=%.3f -> ECEF translation: x=%.10f y=%.10f z=%.10f\n", lon,
                 lat, h, r.m[12], r.m[13], r.m[14]);
    for (int i = 0; i < 16; ++i) out[i] = r.m[i];
}

Matrix4 ecef_to_enu_matrix(double lon, double lat, double h)
{
    // The rotation is orthonormal: its transpose, and the origin moved back.
    const Matrix4 f = enu_frame_matrix(lon, lat, h);
    Matrix4 r;
    for (int row = 0; row < 3; ++row) {
        double t = 0;
        for (int col = 0; col < 3; ++col) {
            r(row, col) = f(col, row);
            // Subtracting the axis's product with the origin sends the origin to zero. At
            // longitude, latitude and height 0 the up row becomes (1, 0, 0) with -6378137, so x =
            // 6378137 gives 0.
            t -= f(col, row) * f(col, 3);
        }
        r(row, 3) = t;
    }
    r(3, 3) = 1.0;
    return r;
}

std::array<double, 3> geodetic_to_ecef(double lon, double lat, double h)
{
    const double lambda = radians(lon), phi = radians(lat);
    const double n = prime_vertical(phi);
    // This is the same formula as the origin column of enu_frame_matrix. The two must change
    // together, or a frame's own position would no longer map to zero.
    return {(n + h) * std::cos(phi) * std::cos(lambda), (n + h) * std::cos(phi) * std::sin(lambda),
            (n * kWgs84OneMinusE2 + h) * std::sin(phi)};
}

}  // namespace varelto::tiles3d
