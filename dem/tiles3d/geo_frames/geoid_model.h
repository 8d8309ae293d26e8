// The converter's geoid model: a process-wide holder of a shared geoid,
// empty until a caller asks for a model from the engine's geoid folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace GeographicLib {
class Geoid;
}

namespace varelto::tiles3d {

class GeoidModel {
public:
    // The geoid now held (null while the model is empty).
    std::shared_ptr<const GeographicLib::Geoid> geoid() const;
    bool has_geoid() const { return geoid() != nullptr; }

    // Loads the grid "<name>.pgm" from the engine's geoid folder
    // (vexa_get_data_folder) in place of what the model held; on failure
    // prints the reason on the standard error stream, keeps what it held and
    // returns false.
    bool load(const std::string &name = "egm96-15");
    // Loads from an explicit folder (the same rules).
    bool load_from(const std::string &name, const std::string &folder);
    void clear();

private:
    mutable std::shared_ptr<const GeographicLib::Geoid> geoid_;  // guarded by the holder's lock
};

// The process-wide holder, created empty on first use (thread-safe static).
GeoidModel &geoid_model();

// The geoid's height above the WGS84 ellipsoid at (latitude, longitude in
// degrees), metres; no value while the model is empty or when the geoid
// fails (the failure is printed on the standard error stream).
std::optional<double> GeoidHeight(double lat, double lon);

}  // namespace varelto::tiles3d
