// One osg::Geometry of a tile as glTF primitives of the tile's single mesh:
// indices (quads split into triangles), positions, normals and texture
// coordinates as accessors over the tile's one buffer, the drawing mode and,
// with Draco, the compressed block's extension. Positions grow the tile's
// bounds.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tiles3d/options/draco_geometry.h"
#include "tiles3d/options/simplify_geometry.h"
#include "tiles3d/primitives/tile_model_context.h"

namespace osg {
class Array;
class DrawElements;
class DrawElementsUByte;
class DrawElementsUShort;
class DrawElementsUInt;
class Geometry;
class PrimitiveSet;
}  // namespace osg

namespace varelto::tiles3d {

// Accessors of POSITION, NORMAL and TEXCOORD_0 already written for the
// geometry (-1: none yet), shared by all its element sets.
struct AttributeIndices {
    int position = -1;
    int normal = -1;
    int texcoord = -1;
};

// One primitive per primitive set of the geometry, appended to the mesh
// (mesh 0 of the context's model, which must exist). With simplify the
// geometry is first reduced, with draco compressed (each acts only on a
// geometry with one primitive set). False when a set has a type or mode that
// has no glTF primitive (the error is logged): the tile then has no model.
bool convert_geometry(osg::Geometry &geometry, TileModelContext &context, bool simplify, bool draco);

bool convert_primitive_set(const osg::Geometry &geometry, const osg::PrimitiveSet &set, TileModelContext &context,
                           AttributeIndices &attributes, const DracoAttributeIds &draco);

// GL_QUADS (a b c d -> a b c, a c d) and GL_QUAD_STRIP (pairs; a b c, b d c)
// as triangles appended to out. False for another mode, fewer than 4 indices,
// or no triangle.
bool split_quads(const std::vector<uint32_t> &indices, unsigned mode, std::vector<uint32_t> &triangles);

// The set's indices as 32-bit values, quads split (split_quads).
bool collect_element_indices(const osg::DrawElementsUByte &set, unsigned mode, std::vector<uint32_t> &triangles);
bool collect_element_indices(const osg::DrawElementsUShort &set, unsigned mode, std::vector<uint32_t> &triangles);
bool collect_element_indices(const osg::DrawElementsUInt &set, unsigned mode, std::vector<uint32_t> &triangles);

// An index accessor in the narrowest width that holds the largest index
// (5121, 5123, 5125); without buffer view when Draco is used. -1 for none.
int write_index_accessor(const std::vector<uint32_t> &indices, TileModelContext &context,
                         const DracoAttributeIds &draco);

// The set's indices in their own width (component type 5121, 5123 or 5125).
void write_element_indices(const osg::DrawElements &set, TileModelContext &context, int component_type);

// The vectors of the array's current range (the draw-arrays range, else the
// whole array) as a float VEC3 accessor; upper and lower grow by them.
// Normalising writes a length below 1e-4 as (0, 0, 1) and divides out a
// length that differs from 1.
void write_vec3_accessor(const osg::Array &array, TileModelContext &context, std::array<float, 3> &upper,
                         std::array<float, 3> &lower, bool normalise);
void write_vec2_accessor(const osg::Array &array, TileModelContext &context);

}  // namespace varelto::tiles3d
