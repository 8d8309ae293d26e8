/*
 * Converts a camera field between the unit the user sees and the unit it is stored in.
 * CameraFieldText goes outwards and StoreCameraField goes back, and both first sort the field into
 * pixel size, length or distortion. Lengths scale with the pixel size, distortion with a power of
 * the focal length. The two directions must stay inverses of each other, or text read back would
 * change the camera.
 */
#include "wizard/camera_units.h"

#include <cmath>

#include <wx/intl.h>

namespace {

// The focal length that distortion is scaled by: millimetres or pixels; 0
// for the stored (normalised) unit.
double UnitFocal(const cam_param_t &cam, int unit)
{
    const double f = (cam.fx + cam.fy) / 2;
    if (unit == kUnitMm) return f * cam.px;
    if (unit == kUnitPixel) return f;
    return 0;
}

double &Stored(cam_param_t &cam, int field)
{
    switch (field) {
    case kFieldFx: return cam.fx;
    case kFieldFy: return cam.fy;
    case kFieldCx: return cam.cx;
    case kFieldCy: return cam.cy;
    case kFieldK1: return cam.k1;
    case kFieldK2: return cam.k2;
    case kFieldK3: return cam.k3;
    case kFieldK4: return cam.k4;
    case kFieldP1: return cam.p1;
    case kFieldP2: return cam.p2;
    default: return cam.px;
    }
}

// The power of the focal length in the field's conversion.
int FocalPower(int field)
{
    switch (field) {
    case kFieldK1: return 2;
    case kFieldK2: return 4;
    case kFieldK3: return 6;
    case kFieldK4: return 8;
    case kFieldP1:
    case kFieldP2: return 1;
    default: return 0;
    }
}

// Relies on kFieldFx, kFieldFy, kFieldCx and kFieldCy standing together in the enum.
bool IsLength(int field) { return field >= kFieldFx && field <= kFieldCy; }

}  // namespace

wxString CameraFieldText(const cam_param_t &cam, int field, int unit)
{
    // Stored returns a writable reference, so it needs a copy of the const record.
    cam_param_t c = cam;
    double v = Stored(c, field);
    if (IsLength(field)) {
        if (unit == kUnitMm) v *= cam.px;
        return wxString::FromCDouble(v, 6);
    }
    if (field == kFieldPixel) return wxString::FromCDouble(v, 6);
    const double f = UnitFocal(cam, unit);
    // With fx = fy = 4000 and px = 0.005, f is 20 mm, and a stored k1 of 0.04 shows as 0.04 / 20^2
    // = 0.0001.
    if (f != 0 && std::isfinite(f)) v /= std::pow(f, FocalPower(field));
    return wxString::Format(wxGetTranslation("%.6E"), v);
}

bool StoreCameraField(cam_param_t &cam, int field, int unit, double value)
{
    if (!std::isfinite(value)) return false;
    if (field == kFieldPixel) {
        cam.px = value;
        return true;
    }
    if (IsLength(field)) {
        if (unit == kUnitMm) {
            if (cam.px == 0 || !std::isfinite(cam.px)) return false;
            value /= cam.px;
        }
        Stored(cam, field) = value;
        return true;
    }
    if (unit == kUnitMm || unit == kUnitPixel) value *= std::pow(UnitFocal(cam, unit), FocalPower(field));
    // Catches a product that overflowed or a focal length that was not finite.
    if (!std::isfinite(value)) return false;
    Stored(cam, field) = value;
    return true;
}
