/*
 * Builds geo references, keeps one installed for the process, and maps points through them into a
 * local east-north-up frame. The two make functions fill a CoordinateTransformer and set its valid
 * flag last; ToLocalENU then takes its path by kind, either through a frame matrix or through an
 * OGR transformation and geodetic_to_ecef, and ends with the enu matrix in both. The mutex guards
 * the slot's pointer, not the object behind it.
 */
#include "tiles3d/geo_frames/coordinate_transformer.h"

#include <ogr_spatialref.h>

#include <cstdio>
#include <mutex>

#include "tiles3d/geo_frames/geoid_model.h"

namespace varelto::tiles3d {
namespace {

std::mutex g_slot_lock;
std::shared_ptr<CoordinateTransformer> g_reference;

// The result points into t.data, so it holds only while t lives and its variant keeps the same
// alternative. Null means that there is no offset, as in a default-built transformer.
const std::array<double, 3> *offset_of(const CoordinateTransformer &t)
{
    if (const auto *local = std::get_if<LocalFrameData>(&t.data)) return &local->offset;
    if (const auto *crs = std::get_if<CrsData>(&t.data)) return &crs->offset;
    return nullptr;
}

std::array<double, 3> shifted(const CoordinateTransformer &t, const std::array<double, 3> &p)
{
    const std::array<double, 3> *o = offset_of(t);
    return o ? std::array<double, 3>{p[0] + (*o)[0], p[1] + (*o)[1], p[2] + (*o)[2]} : p;
}

}  // namespace

CoordinateTransformer::CoordinateTransformer() = default;

CoordinateTransformer::~CoordinateTransformer()
{
    if (transformation) OGRCoordinateTransformation::DestroyCT(transformation);
}

std::shared_ptr<CoordinateTransformer> make_crs_reference(const std::string &definition,
                                                          const std::array<double, 3> &offset, double lon,
                                                          double lat, double h, int vertical_datum,
                                                          bool geoid_correction)
{
    auto t = std::make_shared<CoordinateTransformer>();
    t->kind = kGeoCrs;
    t->data = CrsData{offset, vertical_datum};
    t->enu = ecef_to_enu_matrix(lon, lat, h);
    t->geoid_correction = geoid_correction;
    OGRSpatialReference source, target;
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);  // longitude first
    if (source.SetFromUserInput(definition.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
            OGRERR_NONE || target.SetWellKnownGeogCS("WGS84") != OGRERR_NONE) {
        std::fprintf(stderr, "[CoordinateTransformer] Invalid coordinate system: %s\n", definition.c_str());
        // A failure still returns an object, with valid left at 0, so callers must test valid and
        // not the pointer.
        return t;
    }
    t->transformation = OGRCreateCoordinateTransformation(&source, &target);
    if (!t->transformation) {
        std::fprintf(stderr, "[CoordinateTransformer] No transformation from %s to WGS84\n", definition.c_str());
        return t;
    }
    t->valid = 1;
    return t;
}

std::shared_ptr<CoordinateTransformer> make_local_frame_reference(const Matrix4 &frame,
                                                                  const std::array<double, 3> &offset,
                                                                  double lon, double lat, double h)
{
    auto t = std::make_shared<CoordinateTransformer>();
    t->kind = kGeoLocalFrame;
    t->data = LocalFrameData{{}, offset};
    t->frame = frame;
    t->enu = ecef_to_enu_matrix(lon, lat, h);
    t->valid = 1;
    return t;
}

std::shared_ptr<CoordinateTransformer> get_geo_reference()
{
    std::lock_guard<std::mutex> guard(g_slot_lock);
    // The copy is made under the lock and keeps the reference alive for the caller, even if the
    // slot is replaced meanwhile.
    return g_reference;
}

void set_geo_reference(std::shared_ptr<CoordinateTransformer> reference)
{
    std::lock_guard<std::mutex> guard(g_slot_lock);
    g_reference.swap(reference);  // the old one is released after the lock
}

void clear_geo_reference() { set_geo_reference(nullptr); }

double apply_geoid_correction(const CoordinateTransformer &t, double lat, double lon, double h)
{
    if (!t.geoid_correction || !geoid_model().has_geoid()) return h;
    const auto *crs = std::get_if<CrsData>(&t.data);
    if ((t.kind != kGeoCrs && t.kind != kGeoCrsAlt) || !crs) return h;
    if (crs->vertical_datum != 1 && crs->vertical_datum != 2) return h;
    const std::optional<double> n = GeoidHeight(lat, lon);
    // The geoid height is added: h = 700 with n = 50 gives 750. Without a value for the position h
    // passes through, and the line below prints two equal heights.
    const double ellipsoidal = n ? h + *n : h;
    std::fprintf(stderr, "[CoordinateTransformer] Geoid correction: orthometric=%.3f -> ellipsoidal=%.3f\n", h,
                 ellipsoidal);
    return ellipsoidal;
}

std::array<double, 3> ToLocalENU(const CoordinateTransformer &t, const std::array<double, 3> &p)
{
    if (t.valid != 1) {
        std::fprintf(stderr, "[CoordinateTransformer] Warning: ToLocalENU called without geo reference\n");
        return p;
    }
    // The offset comes first: with {10, 20, 30} the point (1.5, -2.25, 300.125) enters the frame
    // as (11.5, 17.75, 330.125). When frame and enu belong to the same place they cancel, and that
    // shifted point is the result up to rounding.
    if (t.kind == kGeoLocalFrame) return t.enu.apply(t.frame.apply(shifted(t, p)));
    if ((t.kind == kGeoCrs || t.kind == kGeoCrsAlt) && t.transformation) {
        std::array<double, 3> q = shifted(t, p);
        // Transform works in place on the copy q, so p is still the caller's point if it fails.
        if (!t.transformation->Transform(1, &q[0], &q[1], &q[2])) return p;
        // q holds longitude, latitude, height. This call takes latitude first, while
        // geodetic_to_ecef takes longitude first.
        const double h = apply_geoid_correction(t, q[1], q[0], q[2]);
        return t.enu.apply(geodetic_to_ecef(q[0], q[1], h));
    }
    return p;
}

}  // namespace varelto::tiles3d
