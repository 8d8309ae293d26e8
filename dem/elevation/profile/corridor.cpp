// Corridor selection and station medians of the dense-cloud profile.

#include "elevation/profile/corridor.h"

#include <algorithm>
#include <cmath>

namespace varelto::dem::profile {

// Projects the point onto each segment and keeps the nearest candidate; the width test waits until
// the end, so a point is judged only against its best segment. With no segments, best stays null
// and the result is false.
bool corridor_sample(const std::vector<Segment> &segments, double offset, double half_width, double x, double y,
                     double z, vexa_profile::Sample &out)
{
    const Segment *best = nullptr;
    double best_distance = 0, best_along = 0, best_lateral = 0;
    for (const Segment &s : segments) {
        const double dx = x - s.a.x, dy = y - s.a.y;
        const double along = dx * s.ux + dy * s.uy;
        // Both ends count as inside, so a point square to a shared vertex may fit two segments;
        // the strict comparison below then keeps the earlier one on equal distance.
        if (along < 0 || along > s.length) continue;
        // Signed distance from the line, positive to the left of the direction of travel: along
        // (1, 0), a point with dy = 2 has lateral 2.
        const double lateral = s.ux * dy - s.uy * dx;
        const double distance = std::fabs(lateral - offset);
        if (!best || distance < best_distance) {
            best = &s;
            best_distance = distance;
            best_along = along;
            best_lateral = lateral;
        }
    }
    if (!best || best_distance > half_width) return false;
    out = vexa_profile::Sample{};
    out.station = best->start + best_along;
    out.x = x;
    out.y = y;
    out.z = z;
    out.lateral = best_lateral;
    out.source = 0;
    out.valid = true;
    return true;
}

bool station_medians(const std::vector<vexa_profile::Sample> &stations,
                     const std::vector<vexa_profile::Sample> &corridor, std::vector<vexa_profile::Sample> &out,
                     const std::function<bool(int)> &progress)
{
    const size_t n = stations.size();
    // Moves forward only, across all stations, which is why both inputs must be sorted by station.
    size_t next = 0;
    std::vector<double> z;
    for (size_t c = 0; c < n; ++c) {
        const double s = stations[c].station;
        const double lower = c == 0 ? 0.0 : (stations[c - 1].station + s) / 2;
        const bool last = c + 1 == n;
        // Stations 0, 0.5 and 1 get the windows [0, 0.25), [0.25, 0.75) and [0.75, 1]; only the
        // last one includes its upper end.
        const double upper = last ? s : (s + stations[c + 1].station) / 2;
        z.clear();
        while (next < corridor.size() && corridor[next].station < lower) ++next;
        while (next < corridor.size() &&
               (corridor[next].station < upper || (last && corridor[next].station <= upper))) {
            z.push_back(corridor[next].z);
            ++next;
        }
        vexa_profile::Sample p = stations[c];
        p.source = 1;
        p.z = 0;
        p.valid = false;
        if (z.size() >= 3) {
            p.z = profile_median(z);
            p.valid = true;
        }
        out.push_back(p);
        if (c % 4096 == 0 && progress && !progress(70)) return false;
    }
    return true;
}

double profile_median(std::vector<double> &z)
{
    const size_t n = z.size(), m = n / 2;
    // For {5, 1, 9, 3}, m is 2 and mid is 5; the largest value before it is 3, so the median is 4.
    std::nth_element(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(m), z.end());
    const double mid = z[m];
    if (n % 2 == 1) return mid;
    const double below = *std::max_element(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(m));
    return (mid + below) / 2;
}

}  // namespace varelto::dem::profile
