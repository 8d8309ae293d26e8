// The flat textured quad of the elevation and orthophoto tiles.
#pragma once

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/ref_ptr>

#include <cstdint>

namespace qvb {

// A quad at height 0 from (x0, y0) to (x0 + width, y0 + height), its
// texture an RGB picture of pixels x rows (row 0 on the northern edge) that
// the image takes over and frees with free(). Unlit, clamped, linear.
osg::ref_ptr<osg::Geometry> flat_textured_quad(double x0, double y0, double width, double height, int pixels,
                                               int rows, uint8_t *rgb);

}  // namespace qvb
