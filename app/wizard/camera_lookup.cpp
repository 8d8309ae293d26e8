/*
 * Builds a camera record from a photo's metadata in layers, each able to replace what the one
 * before set. The focal length starts in millimetres, embedded calibration and fisheye
 * coefficients may then overwrite parts, and finally a pixel size is found to turn millimetres
 * into pixels. PixelSizeFromUser is the last resort for that size and feeds its answer back to the
 * engine, so the order of photos decides which one triggers the question.
 */
#include "wizard/camera_lookup.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <wx/textdlg.h>

#include "dialogs/projection_text.h"

void CopyCut(char *field, size_t size, const char *text)
{
    // A field without any room cannot even hold the terminator.
    if (size == 0) return;
    size_t n = std::strlen(text);
    // With size 4 and "ab" followed by a two-byte character, n becomes 3, lands on the second byte
    // and steps back to 2, so "ab" is kept.
    if (n >= size) {
        n = size - 1;
        // Step back over continuation bytes so no character is split.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text, n);
    field[n] = '\0';
}

wxString CameraKey(const exif_t &exif)
{
    char key[600];
    // Uses the focal length as the metadata gives it: a missing one reads "0.0mm" even when a
    // default focal length is applied to the camera.
    std::snprintf(key, sizeof key, "%s_%.1fmm_%dX%d", exif.model, exif.focal, exif.width, exif.height);
    return wxString::FromUTF8(key);
}

std::optional<wxString> AskPixelSize(const wxString &key)
{
    wxTextEntryDialog dialog(nullptr,
                             wxString::Format(_("Cannot load camera model of %s from library,\nplease input the pixel "
                                                "size in mm!\n"),
                                              key),
                             _("Camera model"), _("0.00154"), wxOK | wxCANCEL | wxCENTRE);
    dialog.Centre(wxBOTH);
    // Closing the dialog in another way than OK counts as cancelling.
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    return dialog.GetValue();
}

namespace {

// The pixel size the user gives: asked until the answer is a positive
// number; a cancelled question takes the default, which is not registered.
double PixelSizeFromUser(const exif_t &exif, const wxString &key, const PixelSizeQuestion &ask)
{
    for (;;) {
        const std::optional<wxString> answer = ask ? ask(key) : AskPixelSize(key);
        // Nothing is registered here, so the next photo of the same camera can ask again.
        if (!answer) return kDefaultPixelSize;
        const double px = LeadingNumber(answer->utf8_str());
        // Zero, negative and non-finite input asks again; a replacement for the dialog must at
        // some point give a positive number or cancel, or the loop does not end.
        if (!std::isfinite(px) || px <= 0) continue;
        camera_db_t row{};
        CopyCut(row.make, sizeof row.make, exif.make);
        CopyCut(row.model, sizeof row.model, exif.model);
        // Stored as a sensor size in mm, from which a lookup gets the pixel size back: 5000 pixels
        // at 0.002 give 10 mm, and 10 / 5000 is 0.002 again.
        row.sensor_width = static_cast<float>(exif.width * px);
        row.sensor_height = static_cast<float>(exif.height * px);
        row.width = exif.width;
        row.height = exif.height;
        update_temp_camera(&row);
        return px;
    }
}

}  // namespace

cam_t CameraLookup(const exif_t &exif, const CameraLookupOptions &options, const PixelSizeQuestion &ask)
{
    cam_t cam{};
    const wxString key = CameraKey(exif);
    CopyCut(cam.name, sizeof cam.name, key.utf8_str());
    cam_param_t &c = cam.nominal;
    c.width = exif.width;
    c.height = exif.height;
    const double focal = exif.focal > 0 ? exif.focal : options.defaultFocal;
    c.fx = c.fy = focal;
    c.type = 0;
    c.k4 = 0;
    // These focal lengths are taken as pixels already, which is why the division at the end is
    // skipped for them.
    const bool embedded = options.embeddedCalibration && exif.dewarp_flag == 0;
    if (embedded) {
        const float *d = exif.dewarp;
        c.fx = d[0];
        c.fy = d[1];
        c.cx = d[2];
        // The fourth and eighth values change sign on the way in; the others are copied as they
        // are.
        c.cy = -d[3];
        c.k1 = d[4];
        c.k2 = d[5];
        c.p1 = d[6];
        c.p2 = -d[7];
        c.k3 = d[8];
    }
    // Comes after the embedded values so that its coefficients win, while focal lengths, centre
    // and p1, p2 stay.
    if (options.fisheye && std::strcmp(exif.model_type, "fisheye") == 0) {
        c.type = 1;
        c.k1 = exif.fisheye_coef[0];
        c.k2 = exif.fisheye_coef[1];
        c.k3 = exif.fisheye_coef[2];
        c.k4 = exif.fisheye_coef[3];
    }
    // The 64-bit product keeps large image sizes from overflowing.
    if (exif.sensor_w * exif.sensor_h > 0 && static_cast<int64_t>(exif.width) * exif.height > 0)
        c.px = exif.sensor_w / static_cast<float>(exif.width);
    if (!embedded) {
        if (c.px == 0) {
            const camera_db_t *row = lookup_camera_database(exif.make, exif.model);
            if (row && row->width > 0 && row->sensor_width > 0) {
                float px = row->sensor_width / static_cast<float>(row->width);
                // A 12 mm sensor listed with 6000 pixels gives 0.002; for a photo 3000 pixels wide
                // this becomes 0.004, as each pixel covers twice the width.
                if (options.scaleCataloguePixel && exif.width > 0)
                    px = px * static_cast<float>(row->width) / static_cast<float>(exif.width);
                c.px = px;
            } else {
                c.px = PixelSizeFromUser(exif, key, ask);
            }
        }
        // Millimetres over millimetres per pixel: 8 mm at 0.002 gives 4000 pixels.
        c.fx /= c.px;
        c.fy /= c.px;
    }
    // Must stay last so that the calibrated set receives the converted values.
    cam.calib = c;
    return cam;
}
