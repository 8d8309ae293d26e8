// Draco compression of one geometry for the glTF extension
// "KHR_draco_mesh_compression".
#pragma once

#include <cstdint>
#include <vector>

namespace osg {
class Geometry;
}

namespace varelto::tiles3d {

struct DracoSettings {
    int position_bits = 11;
    int normal_bits = 10;
    int texcoord_bits = 12;
    int generic_bits = 8;
    bool enabled = true;
};

// The geometry's Draco block, when one was written: its buffer view and the
// Draco attribute ids (-1: attribute absent).
struct DracoAttributeIds {
    bool used = false;
    int buffer_view = -1;
    int position = -1;
    int normal = -1;
    int texcoord = -1;
    int batch_id = -1;
};

// Encodes the geometry's vertices (positions; per-vertex normals and unit-0
// texture coordinates when their arrays match the vertex count; batch ids
// when given with that count) and the triangles of primitive set 0 (index
// triples, a remainder dropped). The ids of the attributes added are set in
// ids, the others left as they are. False when disabled, without a
// Vec3Array of at least one vertex, or when the encoder fails.
bool draco_encode_geometry(const osg::Geometry &geometry, const DracoSettings &settings, std::vector<uint8_t> &out,
                           DracoAttributeIds &ids, const std::vector<float> *batch_ids = nullptr);

}  // namespace varelto::tiles3d
