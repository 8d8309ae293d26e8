// Internal rotation helpers shared by the geometry kernels.
#pragma once

namespace varelto::geometry {

// The partial derivatives of the direction_cos matrix (row-major 3 x 3) with
// respect to phi, omega and kapa.
void rotation_derivatives(double phi, double omega, double kapa, double *dphi, double *domega, double *dkapa);

}  // namespace varelto::geometry
