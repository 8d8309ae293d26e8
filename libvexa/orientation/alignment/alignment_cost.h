// The residual of one position pair against a similarity block: angle-axis
// rotation (3), translation of the centred problem (3), natural logarithm of
// the scale (1). Include only from .cpp files.
#pragma once

#include <cmath>

#include <ceres/rotation.h>

namespace varelto::ceres_sba {

// Measures Count axes from index First (0 with 2: x and y; 2 with 1: z), in
// standard deviations: (e^theta6 * (R source)_k + theta_(3+k) - target_k) / sigma.
template <int First, int Count>
struct AlignmentCost {
    static_assert(First >= 0 && Count >= 1 && First + Count <= 3, "axes of a position");
    double source[3];  // centred
    double target[3];  // centred
    double sigma;

    AlignmentCost(const double *source_centred, const double *target_centred, double sigma) : sigma(sigma)
    {
        for (int k = 0; k < 3; ++k) {
            source[k] = source_centred[k];
            target[k] = target_centred[k];
        }
    }

    template <typename T>
    bool operator()(const T *theta, T *residual) const
    {
        using std::exp;
        const T s[3] = {T(source[0]), T(source[1]), T(source[2])};
        T p[3];
        ceres::AngleAxisRotatePoint(theta, s, p);
        const T scale = exp(theta[6]);
        for (int k = 0; k < Count; ++k)
            residual[k] = (scale * p[First + k] + theta[3 + First + k] - target[First + k]) / sigma;
        return true;
    }
};

}  // namespace varelto::ceres_sba
