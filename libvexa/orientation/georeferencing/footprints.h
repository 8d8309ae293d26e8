// Footprints of photos on a ground plane, their overlap, and a ground height
// estimated from the flight.
#pragma once

#include "vexa/records.h"

namespace varelto::orientation {

// The ground point (x, y) on the plane Z = h of pixel (u, v) of a photo with
// the camera's nominal record and the exterior; true when the plane lies in
// front of the camera.
bool image_point_to_ground(const cam_param_t *cam, const exori_t *ext, const double pixel[2], double out[2],
                           double h);

// The comparison of the flight-height estimates as a C sort callback: the
// difference truncated to a whole number, so estimates less than one apart
// compare equal. Not a strict weak ordering: it is never handed to a sort.
int db_comp(const void *a, const void *b);

}  // namespace varelto::orientation
