// The judge of a surface mesh against a data set's true surface (dsm.tif):
// the highest triangle over each cell centre (truth::top_surface), on the
// cells whose surface two of the true photos have in frame, with open
// terrain ("bare" cells: none within 2 m rises 2 cm above dem.tif) apart.
// One judge for the TIN job's block tests and for its benchmark beside
// other reconstructions.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "truth/truth.h"

namespace varelto::mesh::test {

// Root mean square of height differences.
inline double rmse(const std::vector<double> &dz)
{
    double sq = 0;
    for (const double d : dz) sq += d * d;
    return dz.empty() ? 0 : std::sqrt(sq / double(dz.size()));
}

// Median of the absolute height differences.
inline double median_abs(std::vector<double> dz)
{
    if (dz.empty()) return 0;
    for (double &d : dz) d = std::fabs(d);
    std::nth_element(dz.begin(), dz.begin() + long(dz.size() / 2), dz.end());
    return dz[dz.size() / 2];
}

// What the judge found of one top surface.
struct SurfaceScore {
    size_t cells = 0;             // cells in frame of two photos
    size_t cells3 = 0;            // of those, in frame of three
    size_t covered3 = 0;          // of those, covered
    size_t outside = 0;           // covered cells in frame of fewer than two photos
    std::vector<double> all_dz;   // top surface - dsm.tif on the covered cells in frame of two
    std::vector<double> bare_dz;  // the same on the bare cells

    double coverage() const { return cells ? double(all_dz.size()) / double(cells) : 0.0; }
    double coverage3() const { return cells3 ? double(covered3) / double(cells3) : 0.0; }
    double all_rmse() const { return rmse(all_dz); }
    double all_median() const { return median_abs(all_dz); }
    double bare_rmse() const { return rmse(bare_dz); }
};

class SurfaceJudge {
public:
    // The surface must outlive the judge.
    explicit SurfaceJudge(const truth::Surface &surface)
        : surface_(&surface), bare_(truth::bare_cells(surface.dsm, surface.dem, 2.0, 0.02))
    {
        const truth::Raster &dsm = surface.dsm;
        const truth::Block &block = surface.block;
        frames_.assign(dsm.values.size(), kNoData);
        for (size_t i = 0; i < dsm.values.size(); ++i) {
            if (dsm.has_nodata && dsm.values[i] == float(dsm.nodata)) continue;
            const size_t x = i % size_t(dsm.width), y = i / size_t(dsm.width);
            const double X[3] = {dsm.geotransform[0] + (double(x) + 0.5) * dsm.geotransform[1],
                                 dsm.geotransform[3] + (double(y) + 0.5) * dsm.geotransform[5], dsm.values[i]};
            int in_frame = 0;
            for (size_t k = 0; k < block.images.size() && in_frame < 3; ++k) {
                double u, v;
                in_frame += block.project(k, X, u, v);
            }
            frames_[i] = uint8_t(in_frame);
        }
    }

    // A top surface on dsm.tif's grid (NaN where nothing is).
    SurfaceScore score(const truth::Raster &top) const
    {
        const truth::Raster &dsm = surface_->dsm;
        SurfaceScore s;
        for (size_t i = 0; i < dsm.values.size(); ++i) {
            if (frames_[i] == kNoData) continue;
            const bool covered = !std::isnan(top.values[i]);
            if (frames_[i] < 2) {
                s.outside += covered;
                continue;
            }
            ++s.cells;
            if (frames_[i] == 3) ++s.cells3, s.covered3 += covered;
            if (!covered) continue;
            const double dz = double(top.values[i]) - double(dsm.values[i]);
            s.all_dz.push_back(dz);
            if (bare_[i]) s.bare_dz.push_back(dz);
        }
        return s;
    }

    // A triangle mesh (vertices E, N, h in the data set's frame).
    SurfaceScore score(const std::vector<std::array<double, 3>> &vertices,
                       const std::vector<std::array<int32_t, 3>> &triangles) const
    {
        return score(top_surface(vertices, triangles));
    }

    truth::Raster top_surface(const std::vector<std::array<double, 3>> &vertices,
                              const std::vector<std::array<int32_t, 3>> &triangles) const
    {
        return truth::top_surface(surface_->dsm, vertices, triangles);
    }

private:
    static constexpr uint8_t kNoData = 255;
    const truth::Surface *surface_;
    std::vector<unsigned char> bare_;
    std::vector<uint8_t> frames_;  // photos with the cell in frame, at most 3; kNoData on no-data cells
};

}  // namespace varelto::mesh::test
