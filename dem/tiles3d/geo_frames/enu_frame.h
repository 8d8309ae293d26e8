// The local east-north-up frame of the 3D Tiles export (x east, y north,
// z up, metres) at a WGS84 position, and WGS84 earth-centred, earth-fixed
// coordinates.
#pragma once

#include <array>
#include <vector>

namespace varelto::tiles3d {

// WGS84: semi-major axis and first eccentricity squared.
inline constexpr double kWgs84A = 6378137.0;
inline constexpr double kWgs84E2 = 0.0066943799901413165;
inline constexpr double kWgs84OneMinusE2 = 0.9933056200098587;

// A 4 x 4 matrix of doubles, column-major (m[col * 4 + row]).
struct Matrix4 {
    std::array<double, 16> m{};

    double operator()(int row, int col) const { return m[col * 4 + row]; }
    double &operator()(int row, int col) { return m[col * 4 + row]; }
    static Matrix4 identity();
    Matrix4 operator*(const Matrix4 &b) const;
    // This matrix times (x, y, z, 1): x, y, z of the result.
    std::array<double, 3> apply(const std::array<double, 3> &p) const;
};

// The matrix from the frame at (longitude, latitude in degrees, ellipsoidal
// height in metres) to earth-centred coordinates, column by column (east,
// north, up, origin) into out; prints the origin on the standard error stream.
void transform_c(double lon, double lat, double h, double out[16]);

// The same 16 values as a list, and as a matrix (without the print).
std::vector<double> enu_frame_values(double lon, double lat, double h);
Matrix4 enu_frame_matrix(double lon, double lat, double h);

// The inverse of enu_frame_matrix: from earth-centred coordinates into the
// frame at that position.
Matrix4 ecef_to_enu_matrix(double lon, double lat, double h);

// Earth-centred x, y, z of a WGS84 longitude, latitude (degrees) and
// ellipsoidal height.
std::array<double, 3> geodetic_to_ecef(double lon, double lat, double h);

}  // namespace varelto::tiles3d
