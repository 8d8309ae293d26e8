// The dense-cloud side of a profile: which points lie in the corridor of a
// transect, and one median height per station.
#pragma once

#include <functional>
#include <vector>

#include "elevation/profile/transect.h"

namespace varelto::dem::profile {

constexpr size_t kMaxCorridorPoints = 2000000;

// The corridor sample of the point (x, y, z): the segment whose line is
// nearest to the offset line (by |lateral - offset|, the first on ties)
// among those the point projects onto; false when none, or when that
// distance exceeds width / 2.
bool corridor_sample(const std::vector<Segment> &segments, double offset, double half_width, double x, double y,
                     double z, vexa_profile::Sample &out);

// One sample per station (source 1, lateral = offset) from the corridor
// samples sorted by station: the median of the heights between the
// midpoints to the neighbouring stations, valid with at least 3 heights.
// `progress` is called every 4096 stations (false: stop and return false).
bool station_medians(const std::vector<vexa_profile::Sample> &stations,
                     const std::vector<vexa_profile::Sample> &corridor, std::vector<vexa_profile::Sample> &out,
                     const std::function<bool(int)> &progress);

// The median as profiles take it: for an even count the mean of the two
// middle values. Reorders `z`; needs at least one value.
double profile_median(std::vector<double> &z);

}  // namespace varelto::dem::profile
