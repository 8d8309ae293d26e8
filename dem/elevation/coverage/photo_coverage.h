// The ground the oriented photos show: whether a point of a product frame
// lies inside the frame of at least one oriented photo, and the heights of
// a product tile cut to that ground.
#pragma once

#include <vector>

#include "dem.h"

namespace varelto::dem {

class PhotoCoverage {
public:
    // The oriented photos of `ctx` (with a camera) and the product frame of
    // `projection` (proj_param_to_matrix: rotation rows, then the origin).
    PhotoCoverage(vexa_t *ctx, const double projection[12]);

    bool empty() const { return views_.empty(); }
    // Whether a photo shows the product point (x, y, h): in front of its
    // camera and inside its frame, lens distortion included.
    bool seen(double x, double y, double h) const;
    // Cells of the tile (heights at the cell centres) that no photo shows
    // become `nodata`; returns how many did. Nothing changes without
    // oriented photos.
    int cut(const dsm_tile_t &tile, float *heights, float nodata) const;

private:
    struct View {
        const cam_param_t *cam;
        double centre[3];
        double rotation[9];  // camera to object space (direction_cos)
        double focal[2];
        double half[2];      // the frame's half sizes, with a margin for the distortion
    };
    bool view_sees(const View &v, const double world[3]) const;
    // seen() trying view `last` first; `last` becomes the view that saw it.
    bool seen_from(double x, double y, double h, size_t &last) const;

    std::vector<View> views_;
    double projection_[12];
    mutable size_t last_ = 0;  // the view that saw the last point: tried first
};

}  // namespace varelto::dem
