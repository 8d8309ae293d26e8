// The transect of a profile: its checked segments and the station distances
// along it.
#pragma once

#include <vector>

#include "dem.h"

namespace varelto::dem::profile {

// Limits of a transect.
constexpr size_t kMaxVertices = 256;
constexpr double kMaxStations = 1000000;

struct Segment {
    vexa_profile::Vertex a, b;
    double start = 0;   // plan distance from the first vertex to a
    double length = 0;  // plan length
    double ux = 0, uy = 0;  // unit plan direction
};

struct Transect {
    std::vector<Segment> segments;
    double length = 0;
    std::vector<double> stations;  // ascending distances along the transect
};

// Checks the product's numbers and vertices and builds its segments and
// stations; throws std::invalid_argument with the user's message.
Transect build_transect(const vexa_profile::Product &product);

// The station samples of a transect (source 0, z 0, invalid).
std::vector<vexa_profile::Sample> station_samples(const Transect &t, double offset);

}  // namespace varelto::dem::profile
