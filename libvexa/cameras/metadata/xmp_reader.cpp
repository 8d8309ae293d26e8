// XMP fields of drone and multispectral cameras: gimbal or camera attitude,
// fisheye model and polynomial, band name and the DJI dewarp calibration.
#include <cstdio>
#include <cstring>
#include <string>

#include "image_metadata.h"
#include "vexa/cameras.h"

namespace varelto::metadata {

namespace {

// "date;n1,n2,...": the first number after the first ';', then one after
// each following ',', at most nine.
void read_dewarp(const std::string &text, float out[9])
{
    const std::string s = text.substr(0, 1023);
    size_t pos = s.find(';');
    // A field that is not a number leaves its entry of out as it was while k still advances, so
    // later numbers keep their places: "d;1,x,3" sets out[0] and out[2] only.
    for (int k = 0; k < 9 && pos != std::string::npos; ++k) {
        float v = 0.0f;
        if (std::sscanf(s.c_str() + pos + 1, "%f", &v) == 1) out[k] = v;
        pos = s.find(',', pos + 1);
    }
}

}  // namespace

// Keys of different cameras write the same field, so the last one in the data's order wins. Fields
// without a matching key keep their earlier value.
void apply_xmp(const Exiv2::XmpData &xmp, exif_t &r)
{
    for (const Exiv2::Xmpdatum &d : xmp) {
        const std::string key = d.key();
        if (key.compare(0, 4, "Xmp.") != 0) continue;
        const Exiv2::Value &v = d.value();
        // A tag without components yields 0, so it resets the angle instead of leaving it.
        auto number = [&] { return v.count() > 0 ? v.toFloat() : 0.0f; };
        // The pitch conventions differ: Camera and DLS values change sign, while the DJI gimbal
        // value is shifted, so -90 is stored as 0 and -60 as 30.
        if (key == "Xmp.Camera.Yaw" || key == "Xmp.DLS.Yaw" || key == "Xmp.drone-dji.GimbalYawDegree")
            r.yaw = number();
        else if (key == "Xmp.Camera.Pitch" || key == "Xmp.DLS.Pitch")
            r.pitch = -number();
        else if (key == "Xmp.drone-dji.GimbalPitchDegree")
            r.pitch = number() + 90.0f;
        else if (key == "Xmp.Camera.Roll" || key == "Xmp.DLS.Roll" || key == "Xmp.drone-dji.GimbalRollDegree")
            r.roll = number();
        else if (key == "Xmp.Camera.ModelType")
            copy_text(r.model_type, sizeof r.model_type, d.toString());
        else if (key == "Xmp.Camera.FisheyePolynomial") {
            float c[4] = {r.fisheye_coef[0], r.fisheye_coef[1], r.fisheye_coef[2], r.fisheye_coef[3]};
            const int got = std::sscanf(d.toString().c_str(), "%f,%f,%f,%f", &c[0], &c[1], &c[2], &c[3]);
            // sscanf stops at the first mismatch and returns a negative EOF for empty text, so
            // "1,2" replaces two coefficients and empty text none.
            for (int k = 0; k < got && k < 4; ++k) r.fisheye_coef[k] = c[k];
        } else if (key == "Xmp.Camera.BandName")
            copy_text(r.band, sizeof r.band, d.toString());
        else if (key == "Xmp.drone-dji.DewarpData")
            read_dewarp(d.toString(), r.dewarp);
        else if (key == "Xmp.drone-dji.DewarpFlag")
            r.dewarp_flag = v.count() > 0 ? int32_t(v.toLong()) : r.dewarp_flag;
    }
}

}  // namespace varelto::metadata
