// Single-precision 4 x 4 inversion behind the projection routines of the
// dense-stage views.
#pragma once

namespace varelto::densestore {

// out = in^-1 by Gauss-Jordan elimination with full pivoting, in float. False
// (out untouched) when a pivot falls below the float epsilon.
bool invert4x4(const float in[16], float out[16]);

}  // namespace varelto::densestore
