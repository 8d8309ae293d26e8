// Residuals of the solver-based bundle adjustment: one image observation
// against a camera with fixed or adjusted intrinsics, and the priors and
// constraints on the same parameter blocks. Each is a plain record of doubles
// with a call operator templated over the scalar type (doubles, or the
// solver's dual numbers for derivatives); they allocate nothing and may be
// evaluated from several threads at once.
//
// Parameter blocks: camera (phi, omega, kapa, xs, ys, zs), point (x, y, z),
// intrinsics (cx, cy, fx, fy, k1, k2, k3, k4, p1, p2). Observations are in the
// centred image frame: x = u - width/2, y = height/2 - v, in pixels.
//
// Include only from .cpp files: the solver's templates are heavy.
#pragma once

#include <cmath>

#include <ceres/rotation.h>

#include "orientation/rotation_from_angles.h"

namespace ceres {
class CostFunction;
}

namespace varelto::ceres_sba {

// Camera-frame coordinates of the point block seen from the camera block.
template <typename T>
void point_in_camera(const T *camera, const T *point, T &x, T &y, T &z)
{
    T R[9];
    rotation_from_angles(camera[0], camera[1], camera[2], R);
    camera_frame(R, point[0] - camera[3], point[1] - camera[4], point[2] - camera[5], x, y, z);
}

// Normalised image coordinates (x = -X/Z, y = -Y/Z) of a point in front of
// the camera; false, with nothing written, for any other point.
template <typename T>
bool normalised_in_front(const T *camera, const T *point, T &x, T &y)
{
    T X, Y, Z;
    point_in_camera(camera, point, X, Y, Z);
    if (!(Z < T(kFrontDepth)))
        return false;
    x = -X / Z;
    y = -Y / Z;
    return true;
}

// The observation against fixed intrinsics: obs_x, obs_y are the undistorted
// observation relative to the principal point, scaled to pixels (fx * x,
// fy * y of the normalised coordinates).
struct ReprojectionCost {
    double obs_x, obs_y, fx, fy;

    ReprojectionCost(double obs_x, double obs_y, double fx, double fy) : obs_x(obs_x), obs_y(obs_y), fx(fx), fy(fy) {}

    template <typename T>
    bool operator()(const T *camera, const T *point, T *residual) const
    {
        T X, Y, Z;
        point_in_camera(camera, point, X, Y, Z);
        if (!(Z < T(kFrontDepth)))
            return false;
        residual[0] = obs_x + fx * X / Z;
        residual[1] = obs_y + fy * Y / Z;
        return true;
    }
};

// The raw observation against a pinhole camera with Brown distortion, every
// intrinsic value from the intrinsic block (k4 unused).
struct PinholeSelfCalibCost {
    double obs_x, obs_y;

    PinholeSelfCalibCost(double obs_x, double obs_y) : obs_x(obs_x), obs_y(obs_y) {}

    template <typename T>
    bool operator()(const T *camera, const T *point, const T *q, T *residual) const
    {
        T x, y;
        if (!normalised_in_front(camera, point, x, y))
            return false;
        const T r2 = x * x + y * y;
        const T rho = r2 * (q[4] + r2 * (q[5] + r2 * q[6]));
        const T dx = x * rho + q[8] * (r2 + T(2) * x * x) + T(2) * q[9] * x * y;
        const T dy = y * rho + q[9] * (r2 + T(2) * y * y) + T(2) * q[8] * x * y;
        residual[0] = obs_x - q[0] - q[2] * (x + dx);
        residual[1] = obs_y - q[1] - q[3] * (y + dy);
        return true;
    }
};

// The raw observation against an equidistant fisheye camera (p1, p2 unused).
struct FisheyeSelfCalibCost {
    double obs_x, obs_y;

    FisheyeSelfCalibCost(double obs_x, double obs_y) : obs_x(obs_x), obs_y(obs_y) {}

    template <typename T>
    bool operator()(const T *camera, const T *point, const T *q, T *residual) const
    {
        using std::atan;
        using std::sqrt;
        T x, y;
        if (!normalised_in_front(camera, point, x, y))
            return false;
        const T r2 = x * x + y * y;
        T s(1.0);
        // On the axis the scale is 1: no division by r (nor a square root of
        // 0, whose derivative is not finite).
        if (r2 > T(1e-16)) {
            const T r = sqrt(r2);
            const T t = atan(r), t2 = t * t;
            s = t * (T(1) + t2 * (q[4] + t2 * (q[5] + t2 * (q[6] + t2 * q[7])))) / r;
        }
        residual[0] = obs_x - q[0] - q[2] * x * s;
        residual[1] = obs_y - q[1] - q[3] * y * s;
        return true;
    }
};

// Ties the intrinsic block to expected values; an entry whose sigma is not
// positive is inactive (zero residual).
struct IntrinsicPriorCost {
    double prior[10];
    double sigma[10];

    IntrinsicPriorCost(const double *prior_values, const double *sigmas)
    {
        for (int i = 0; i < 10; ++i) {
            prior[i] = prior_values[i];
            sigma[i] = sigmas[i];
        }
    }

    template <typename T>
    bool operator()(const T *q, T *residual) const
    {
        for (int i = 0; i < 10; ++i)
            residual[i] = sigma[i] > 0.0 ? (q[i] - prior[i]) / sigma[i] : T(0.0);
        return true;
    }
};

// weight * (fx - fy).
struct FocalAspectPriorCost {
    double weight;

    explicit FocalAspectPriorCost(double weight) : weight(weight) {}

    template <typename T>
    bool operator()(const T *q, T *residual) const
    {
        residual[0] = weight * (q[2] - q[3]);
        return true;
    }
};

// A measured projection centre: Count coordinates from index First (0: xs and
// ys, 2: zs), each difference divided by sigma.
template <int First, int Count>
struct PositionPriorCost {
    static_assert((First == 0 && Count == 2) || (First == 2 && Count == 1), "horizontal or vertical prior");
    double value[Count];
    double sigma;

    PositionPriorCost(double x, double y, double sigma) : value{x, y}, sigma(sigma) { static_assert(Count == 2); }
    PositionPriorCost(double z, double sigma) : value{z}, sigma(sigma) { static_assert(Count == 1); }

    template <typename T>
    bool operator()(const T *camera, T *residual) const
    {
        for (int k = 0; k < Count; ++k)
            residual[k] = (camera[3 + First + k] - value[k]) / sigma;
        return true;
    }
};

// A measured attitude (rotation row-major, as rotation_from_angles gives it):
// the angle-axis vector of P^T R divided by sigma (radians).
struct RotationPriorCost {
    double rotation[9];
    double sigma;

    RotationPriorCost(const double *R, double sigma) : sigma(sigma)
    {
        for (int i = 0; i < 9; ++i)
            rotation[i] = R[i];
    }

    template <typename T>
    bool operator()(const T *camera, T *residual) const
    {
        T R[9];
        rotation_from_angles(camera[0], camera[1], camera[2], R);
        // A = P^T R, handed over column-major: a[i + 3 j] = A_ij.
        T a[9];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                a[i + 3 * j] = rotation[i] * R[j] + rotation[3 + i] * R[3 + j] + rotation[6 + i] * R[6 + j];
        T aa[3];
        ceres::RotationMatrixToAngleAxis(a, aa);
        for (int k = 0; k < 3; ++k)
            residual[k] = aa[k] / sigma;
        return true;
    }
};

// A surveyed point; a zero multiplier switches its axis off.
struct ControlPointCost {
    double x, y, z, wx, wy, wz;

    ControlPointCost(double x, double y, double z, double wx, double wy, double wz)
        : x(x), y(y), z(z), wx(wx), wy(wy), wz(wz)
    {
    }

    template <typename T>
    bool operator()(const T *p, T *residual) const
    {
        residual[0] = (p[0] - x) * wx;
        residual[1] = (p[1] - y) * wy;
        residual[2] = (p[2] - z) * wz;
        return true;
    }
};

// weight * (|a - b| - length); the two ends must not coincide.
struct ScaleBarCost {
    double length, weight;

    ScaleBarCost(double length, double weight) : length(length), weight(weight) {}

    template <typename T>
    bool operator()(const T *a, const T *b, T *residual) const
    {
        using std::sqrt;
        const T dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        residual[0] = weight * (sqrt(dx * dx + dy * dy + dz * dz) - length);
        return true;
    }
};

// The cost (taken over) as the solver's automatically differentiated cost
// function of the given residual and parameter block sizes. Instantiated in
// bundle_cost_functions.cpp for the costs the problem uses, so that their
// derivative code is compiled in that one file.
template <typename Cost, int... Sizes>
ceres::CostFunction *autodiff(Cost *cost);

}  // namespace varelto::ceres_sba
