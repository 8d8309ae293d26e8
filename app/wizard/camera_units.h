// The interior orientation as the camera parameter dialog shows it: lengths
// in millimetres, pixels or as stored, distortion for coordinates in
// millimetres, pixels or normalised. Stored values: fx, fy, cx, cy in pixels,
// px in millimetres, k1..k4, p1, p2 normalised by the focal length.
#pragma once

#include <wx/string.h>

#include <vexa.h>

enum CameraUnit { kUnitMm = 0, kUnitPixel = 1, kUnitNormal = 2 };

enum CameraField { kFieldPixel, kFieldFx, kFieldFy, kFieldCx, kFieldCy, kFieldK1, kFieldK2, kFieldK3, kFieldK4,
                   kFieldP1, kFieldP2, kCameraFieldCount };

// The field's text in the unit (any unit but mm and pixel shows the stored
// value): "%.6f" for the pixel size and the lengths, "%.6E" for distortion.
wxString CameraFieldText(const cam_param_t &cam, int field, int unit);

// Stores a value typed into the field in the unit. False, storing nothing,
// when the conversion would divide by a pixel size of 0 or the value is not
// finite.
bool StoreCameraField(cam_param_t &cam, int field, int unit, double value);
