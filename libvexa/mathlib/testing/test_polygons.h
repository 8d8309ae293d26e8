// Random polygons and Boost.Geometry types for the clipper's tests and
// benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

// Boost's default rescaling to integers costs about 1e-8 of precision.
#define BOOST_GEOMETRY_NO_ROBUSTNESS
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/multi_polygon.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

namespace varelto::math::test {

// Boost.Geometry's polygons, the independent peer of the clipper.
using BPoint = boost::geometry::model::d2::point_xy<double>;
using BPoly = boost::geometry::model::polygon<BPoint>;
using BMulti = boost::geometry::model::multi_polygon<BPoly>;

using Ring = std::vector<double>;  // (x, y) pairs

// A random simple polygon of up to n points: random radii around a centre at
// sorted random angles (star-shaped from the centre, so never crossing itself).
inline Ring random_radial(std::mt19937 &rng, double cx, double cy, int n, double rmin, double rmax)
{
    std::uniform_real_distribution<double> ang(0, 2 * M_PI), rad(rmin, rmax);
    std::vector<double> a(static_cast<size_t>(n));
    for (auto &x : a) x = ang(rng);
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    Ring r;
    for (double t : a) {
        const double d = rad(rng);
        r.push_back(cx + d * std::cos(t));
        r.push_back(cy + d * std::sin(t));
    }
    return r;
}

}  // namespace varelto::math::test
