// The converter's optional geo reference: a CoordinateTransformer that moves
// points into the local east-north-up frame of the export from a local frame
// given by matrices (kind 2) or from a coordinate reference system through a
// GDAL coordinate transformation (kinds 3 and 4), with an optional geoid
// correction. One process-wide slot holds the installed reference.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <variant>

#include "tiles3d/geo_frames/enu_frame.h"

class OGRCoordinateTransformation;

namespace varelto::tiles3d {

enum GeoReferenceKind { kGeoNone = 1, kGeoLocalFrame = 2, kGeoCrs = 3, kGeoCrsAlt = 4 };

// Kind 2: three further values (kept as given), then the offset.
struct LocalFrameData {
    std::array<double, 3> extra{};
    std::array<double, 3> offset{};
};

// Kinds 3 and 4: the offset, then the vertical datum code of the source
// heights (1 or 2: orthometric, corrected through the geoid when asked).
struct CrsData {
    std::array<double, 3> offset{};
    int vertical_datum = 0;
};

struct CoordinateTransformer {
    CoordinateTransformer();
    ~CoordinateTransformer();
    CoordinateTransformer(const CoordinateTransformer &) = delete;
    CoordinateTransformer &operator=(const CoordinateTransformer &) = delete;

    int kind = kGeoNone;
    std::variant<std::monostate, LocalFrameData, CrsData> data;
    int valid = 0;
    Matrix4 frame = Matrix4::identity();  // kind 2: applied before the east-north-up matrix
    Matrix4 enu = Matrix4::identity();    // earth-centred coordinates to the local frame
    OGRCoordinateTransformation *transformation = nullptr;  // owned; to longitude, latitude, height
    bool geoid_correction = false;
};

// A reference of kind 3: points of the system given by a PROJ text (or a
// WKT or authority code; never a file or network address), moved by the
// offset first, into the frame at (lon, lat, h). valid is 0 when the
// transformation cannot be created (the reason printed on the standard error
// stream). A reference's transformation serves one thread at a time.
std::shared_ptr<CoordinateTransformer> make_crs_reference(const std::string &definition,
                                                          const std::array<double, 3> &offset, double lon,
                                                          double lat, double h, int vertical_datum = 0,
                                                          bool geoid_correction = false);

// A reference of kind 2: frame maps offset points to earth-centred
// coordinates, then into the frame at (lon, lat, h).
std::shared_ptr<CoordinateTransformer> make_local_frame_reference(const Matrix4 &frame,
                                                                  const std::array<double, 3> &offset,
                                                                  double lon, double lat, double h);

// The process-wide slot: the current reference or null; install; release.
std::shared_ptr<CoordinateTransformer> get_geo_reference();
void set_geo_reference(std::shared_ptr<CoordinateTransformer> reference);
void clear_geo_reference();

// The point in the local frame; a reference that is not valid prints a
// warning and gives the point unchanged.
std::array<double, 3> ToLocalENU(const CoordinateTransformer &t, const std::array<double, 3> &p);

// The ellipsoidal height of a height of the reference's source at (lat, lon).
double apply_geoid_correction(const CoordinateTransformer &t, double lat, double lon, double h);

}  // namespace varelto::tiles3d
