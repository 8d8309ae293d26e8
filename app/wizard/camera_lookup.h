// A camera record from one photo's metadata: its key, size, focal lengths in
// pixels, pixel size, principal point, distortion and model. The pixel size
// comes from the photo's sensor size, else from the engine's camera
// catalogue (recent cameras first), else from the user, whose answer is
// registered among the recent cameras so that the same make and model is not
// asked again.
#pragma once

#include <functional>
#include <optional>

#include <wx/string.h>

#include <vexa.h>

struct CameraLookupOptions {
    // Focal length (mm) taken when the metadata gives none; 0 keeps 0.
    double defaultFocal = 0;
    // A catalogue pixel size scaled by the catalogue's width over the photo's.
    bool scaleCataloguePixel = false;
    // Fisheye model and coefficients from the camera metadata.
    bool fisheye = true;
    // A photo that carries its own calibration (dewarp flag 0) takes it and
    // is never looked up or asked about.
    bool embeddedCalibration = true;
};

// Asks for the pixel size of a camera key: the typed text, or nothing when
// the question was cancelled.
using PixelSizeQuestion = std::function<std::optional<wxString>(const wxString &key)>;

// The pixel size taken when the question is cancelled (mm).
constexpr double kDefaultPixelSize = 0.00154;

// The question as the user sees it: a text entry dialog.
std::optional<wxString> AskPixelSize(const wxString &key);

// The camera key "%s_%.1fmm_%dX%d" (model, focal length, width, height).
wxString CameraKey(const exif_t &exif);

// The camera record of one photo; ask defaults to AskPixelSize. The
// calibrated set equals the nominal one.
cam_t CameraLookup(const exif_t &exif, const CameraLookupOptions &options = {}, const PixelSizeQuestion &ask = {});

// Copies text into a field of `size` bytes, cut at a UTF-8 character
// boundary so that it fits with its terminator.
void CopyCut(char *field, size_t size, const char *text);
