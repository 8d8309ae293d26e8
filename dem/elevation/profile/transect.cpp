// Validation of a profile's transect, its segments and its stations.

#include "elevation/profile/transect.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace varelto::dem::profile {

// Checks run before anything is sized from the input. Segments are laid end to end by plan length,
// then stations are merged from the regular interval, the vertices and the end.
Transect build_transect(const vexa_profile::Product &product)
{
    const auto &v = product.vertices;
    if (v.size() < 2 || v.size() > kMaxVertices) throw std::invalid_argument("A profile needs 2 to 256 vertices.");
    // The negated comparisons reject zero and negative values; the offset may have either sign but
    // must be finite.
    if (!std::isfinite(product.interval) || !(product.interval > 0) || !std::isfinite(product.width) ||
        !(product.width > 0) || !std::isfinite(product.offset))
        throw std::invalid_argument("Interval and width must be positive finite numbers.");
    Transect t;
    double total = 0;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        const vexa_profile::Vertex &a = v[i], &b = v[i + 1];
        for (double c : {a.x, a.y, a.z, b.x, b.y, b.z})
            if (!std::isfinite(c)) throw std::invalid_argument("Invalid transect coordinates.");
        const double dx = b.x - a.x, dy = b.y - a.y, length = std::hypot(dx, dy);
        // Length ignores z, so two vertices one above the other are refused; this also keeps the
        // divisions below defined.
        if (!(length > 0)) throw std::invalid_argument("Consecutive vertices must have different XY positions.");
        Segment s;
        s.a = a;
        s.b = b;
        s.start = total;
        s.length = length;
        s.ux = dx / length;
        s.uy = dy / length;
        t.segments.push_back(s);
        total += length;
    }
    t.length = total;
    // This must precede the reserve and the loop, whose sizes grow with total / interval.
    if (!std::isfinite(total) || total / product.interval > kMaxStations)
        throw std::invalid_argument("Too many samples. Increase the sampling interval (maximum 1,000,000 stations).");

    std::vector<double> d;
    d.reserve(static_cast<size_t>(total / product.interval) + t.segments.size() + 2);
    for (int64_t k = 0;; ++k) {
        // Multiplying k avoids the rounding error that repeated addition would build up.
        const double s = static_cast<double>(k) * product.interval;
        if (!(s < total)) break;
        d.push_back(s);
    }
    // Segments of 10 and 5 with interval 4 give 0, 4, 8, 12 plus 0, 10 and 15, so the stations
    // become 0, 4, 8, 10, 12, 15.
    for (const Segment &s : t.segments) d.push_back(s.start);
    d.push_back(total);
    std::sort(d.begin(), d.end());
    const double tolerance = 1e-10 * std::max(total, 1.0);
    for (double s : d)
        if (t.stations.empty() || s - t.stations.back() > tolerance) t.stations.push_back(s);
    return t;
}

std::vector<vexa_profile::Sample> station_samples(const Transect &t, double offset)
{
    std::vector<vexa_profile::Sample> out;
    out.reserve(t.stations.size());
    // Stations ascend, so k only moves forward; a station on a shared vertex takes the later
    // segment.
    size_t k = 0;
    for (double s : t.stations) {
        while (k + 1 < t.segments.size() && t.segments[k + 1].start <= s) ++k;
        const Segment &g = t.segments[k];
        const double f = s >= t.length ? 1.0 : (s - g.start) / g.length;
        vexa_profile::Sample p;
        p.station = s;
        // The shift follows the left normal (-uy, ux): heading along +x, an offset of 2 adds 2 to
        // y.
        p.x = g.a.x + (g.b.x - g.a.x) * f - offset * g.uy;
        p.y = g.a.y + (g.b.y - g.a.y) * f + offset * g.ux;
        p.lateral = offset;
        out.push_back(p);
    }
    return out;
}

}  // namespace varelto::dem::profile
