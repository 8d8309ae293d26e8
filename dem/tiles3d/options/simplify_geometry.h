// Mesh simplification of one geometry (meshoptimizer) before it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace osg {
class Geometry;
}

namespace varelto::tiles3d {

struct SimplifySettings {
    float target_error = 0.01f;
    float index_ratio = 0.5f;
    bool enabled = true;
    bool keep_texcoords = true;
    bool keep_normals = true;
};

// Replaces the vertex, normal and unit-0 texture-coordinate arrays and
// primitive set 0 (a DrawElements set of the source's width, unsigned int for
// draw arrays) by the simplified mesh; other sets stay. False, geometry
// untouched, when disabled, without a Vec3Array of at least one vertex,
// without primitive set 0 or with a set of another kind.
bool simplify_geometry(osg::Geometry &geometry, const SimplifySettings &settings);

// Merges duplicate vertices, optimises for the vertex cache, overdraw and
// vertex fetch, then simplifies towards index count x index ratio. vertices
// holds 8 floats a vertex (x y z nx ny nz u v) and is rewritten; vertex_count
// becomes the merged count. Always true.
bool optimize_and_simplify(std::vector<float> &vertices, size_t &vertex_count, const std::vector<uint32_t> &indices,
                           std::vector<uint32_t> &simplified, const SimplifySettings &settings);

}  // namespace varelto::tiles3d
