// The DSM samples of a profile against a raster read through GDAL: the
// bilinear interpolation between the raster's cell centres, valid where
// every corner of weight >= 1e-12 lies in the raster and holds a height.
#pragma once

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "dem.h"
#include "truth/truth.h"

namespace varelto::dem::test {

// A profile product over the vertices, as a test asks for one.
inline vexa_profile::Product line_product(std::vector<vexa_profile::Vertex> v, double interval, double width = 1,
                                          double offset = 0, int sources = 1)
{
    vexa_profile::Product p;
    p.vertices = std::move(v);
    p.interval = interval;
    p.width = width;
    p.offset = offset;
    p.sources = sources;
    return p;
}

// The raster's bilinear height at (x, y) of its georeference; false
// outside or next to a cell without height.
inline bool raster_bilinear(const truth::Raster &r, double x, double y, double &h)
{
    const double a = (x - r.geotransform[0]) / r.geotransform[1] - 0.5;
    const double b = (y - r.geotransform[3]) / r.geotransform[5] - 0.5;
    const double c0 = std::floor(a), r0 = std::floor(b), fx = a - c0, fy = b - r0;
    h = 0;
    for (int k = 0; k < 4; ++k) {
        const double w = (k & 1 ? fx : 1 - fx) * (k >> 1 ? fy : 1 - fy);
        if (w < 1e-12) continue;
        const double c = c0 + (k & 1), row = r0 + (k >> 1);
        if (c < 0 || row < 0 || c >= r.width || row >= r.height) return false;
        const float z = r.values[static_cast<size_t>(c) + static_cast<size_t>(row) * static_cast<size_t>(r.width)];
        if (!std::isfinite(z) || (r.has_nodata && z == static_cast<float>(r.nodata)) || z <= DEM_NO_DATA) return false;
        h += w * z;
    }
    return true;
}

struct ProfileDsmAgreement {
    int valid = 0, invalid = 0, validity_differs = 0;
    double max_dz = 0;
};

// Every DSM sample (source 2) against the raster at its x, y.
inline ProfileDsmAgreement compare_with_raster(const std::vector<vexa_profile::Sample> &samples,
                                               const truth::Raster &r)
{
    ProfileDsmAgreement a;
    for (const vexa_profile::Sample &s : samples) {
        if (s.source != 2) continue;
        double h = 0;
        const bool ok = raster_bilinear(r, s.x, s.y, h);
        if (ok != s.valid) {
            if (a.validity_differs++ < 5)
                std::printf("station %.3f: valid %d, raster %d\n", s.station, int(s.valid), int(ok));
            continue;
        }
        (ok ? a.valid : a.invalid)++;
        if (ok) a.max_dz = std::max(a.max_dz, std::fabs(s.z - h));
        else if (s.z != 0) ++a.validity_differs;
    }
    return a;
}

}  // namespace varelto::dem::test
