/*
 * Reduces the triangles of a geometry's primitive set 0 with meshoptimizer and rebuilds the arrays
 * to match. Position, normal and texture coordinates are packed into eight floats a vertex, that
 * buffer is welded, reordered and simplified, and the result is unpacked into new OSG arrays. The
 * checks come before the first change, so a false return leaves the geometry untouched. Vertices
 * are renumbered and set 0 alone is rewritten, so the geometry should carry no other set.
 */
#include "tiles3d/options/simplify_geometry.h"

#include <osg/Array>
#include <osg/Geometry>
#include <osg/PrimitiveSet>

#include <meshoptimizer.h>

namespace varelto::tiles3d {

// Replaces vertices and vertex_count with the welded buffer, to which the indices in simplified
// refer; the input indices fit only the old one. Every input index must be below vertex_count.
bool optimize_and_simplify(std::vector<float> &vertices, size_t &vertex_count, const std::vector<uint32_t> &indices,
                           std::vector<uint32_t> &simplified, const SimplifySettings &settings)
{
    constexpr size_t stride = 8 * sizeof(float);
    const size_t index_count = indices.size();
    // A goal, not a promise: simplification stops above it when going further would exceed
    // target_error. 2166 indices at a ratio of 0.5 aim at 1083.
    const size_t target = static_cast<size_t>(static_cast<float>(index_count) * settings.index_ratio);
    std::vector<unsigned int> remap(vertex_count);
    // Vertices equal in all eight floats share one new number, and those no index uses are
    // dropped. A 20 x 20 grid given as a triangle soup shrinks here from 2166 vertices to 400.
    const size_t unique =
        meshopt_generateVertexRemap(remap.data(), indices.data(), index_count, vertices.data(), vertex_count, stride);
    std::vector<unsigned int> remapped(index_count);
    meshopt_remapIndexBuffer(remapped.data(), indices.data(), index_count, remap.data());
    std::vector<float> merged(unique * 8);
    meshopt_remapVertexBuffer(merged.data(), vertices.data(), vertex_count, stride, remap.data());
    vertex_count = unique;
    // The order matters: the overdraw pass expects cache-optimised indices and may give up about 5
    // % of that gain (1.05), and the fetch pass then renumbers vertices to follow the final
    // triangle order, updating the indices too.
    meshopt_optimizeVertexCache(remapped.data(), remapped.data(), index_count, vertex_count);
    meshopt_optimizeOverdraw(remapped.data(), remapped.data(), index_count, merged.data(), vertex_count, stride, 1.05f);
    meshopt_optimizeVertexFetch(merged.data(), remapped.data(), index_count, merged.data(), vertex_count, stride);
    // meshoptimizer 0.18 simplifies by position alone.
    simplified.resize(index_count);
    const size_t n = meshopt_simplify(simplified.data(), remapped.data(), index_count, merged.data(), vertex_count,
                                      stride, target, settings.target_error);
    simplified.resize(n);
    // Vertices that only removed triangles used remain in the buffer, so vertex_count is not
    // lowered again.
    vertices = std::move(merged);
    return true;
}

bool simplify_geometry(osg::Geometry &geometry, const SimplifySettings &settings)
{
    if (!settings.enabled) return false;
    auto *positions = dynamic_cast<osg::Vec3Array *>(geometry.getVertexArray());
    if (!positions || positions->empty() || geometry.getNumPrimitiveSets() == 0) return false;
    const size_t count = positions->size();
    auto *normals = dynamic_cast<osg::Vec3Array *>(geometry.getNormalArray());
    const bool with_normals = settings.keep_normals && normals && normals->size() == count;
    auto *texcoords = dynamic_cast<osg::Vec2Array *>(geometry.getTexCoordArray(0));
    const bool with_texcoords = settings.keep_texcoords && texcoords && texcoords->size() == count;

    osg::PrimitiveSet *set = geometry.getPrimitiveSet(0);
    std::vector<uint32_t> indices;
    // Bytes per index of the set to be written; a draw without indices gets 4.
    int width = 4;
    switch (set->getType()) {
    case osg::PrimitiveSet::DrawArraysPrimitiveType: {
        const auto *arrays = static_cast<osg::DrawArrays *>(set);
        // Spells out the implied indices: first 6 and count 3 give 6, 7, 8.
        for (GLsizei i = 0; i < arrays->getCount(); ++i) indices.push_back(static_cast<uint32_t>(arrays->getFirst() + i));
        break;
    }
    case osg::PrimitiveSet::DrawElementsUBytePrimitiveType:
    case osg::PrimitiveSet::DrawElementsUShortPrimitiveType:
    case osg::PrimitiveSet::DrawElementsUIntPrimitiveType: {
        const auto *elements = static_cast<osg::DrawElements *>(set);
        for (unsigned i = 0; i < elements->getNumIndices(); ++i) indices.push_back(elements->index(i));
        width = set->getType() == osg::PrimitiveSet::DrawElementsUBytePrimitiveType    ? 1
                : set->getType() == osg::PrimitiveSet::DrawElementsUShortPrimitiveType ? 2
                                                                                       : 4;
        break;
    }
    // Other kinds, such as DrawArrayLengths, are refused.
    default:
        return false;
    }
    // Indices beyond the vertex array would make the optimiser read past it.
    for (uint32_t i : indices)
        if (i >= count) return false;

    // Attributes that are absent or not kept stay zero in every vertex, so they cannot stop two
    // vertices from being welded.
    std::vector<float> vertices(count * 8, 0.0f);
    for (size_t i = 0; i < count; ++i) {
        float *v = &vertices[i * 8];
        v[0] = (*positions)[i].x(), v[1] = (*positions)[i].y(), v[2] = (*positions)[i].z();
        if (with_normals) v[3] = (*normals)[i].x(), v[4] = (*normals)[i].y(), v[5] = (*normals)[i].z();
        if (with_texcoords) v[6] = (*texcoords)[i].x(), v[7] = (*texcoords)[i].y();
    }
    size_t vertex_count = count;
    std::vector<uint32_t> simplified;
    optimize_and_simplify(vertices, vertex_count, indices, simplified, settings);

    osg::ref_ptr<osg::Vec3Array> new_positions = new osg::Vec3Array(vertex_count);
    osg::ref_ptr<osg::Vec3Array> new_normals = with_normals ? new osg::Vec3Array(vertex_count) : nullptr;
    osg::ref_ptr<osg::Vec2Array> new_texcoords = with_texcoords ? new osg::Vec2Array(vertex_count) : nullptr;
    for (size_t i = 0; i < vertex_count; ++i) {
        const float *v = &vertices[i * 8];
        (*new_positions)[i].set(v[0], v[1], v[2]);
        if (new_normals) (*new_normals)[i].set(v[3], v[4], v[5]);
        if (new_texcoords) (*new_texcoords)[i].set(v[6], v[7]);
    }
    // This may free the old position array, whose data has been copied by now; positions must not
    // be used from here on.
    geometry.setVertexArray(new_positions.get());
    // Per-vertex arrays that were not carried over no longer match the
    // vertices: they go.
    if (new_normals)
        geometry.setNormalArray(new_normals.get(), osg::Array::BIND_PER_VERTEX);
    else if (normals && normals->size() == count)
        geometry.setNormalArray(nullptr);
    // An array whose length differs from the old vertex count was not per vertex and stays in
    // place, as with the normals above.
    if (new_texcoords)
        geometry.setTexCoordArray(0, new_texcoords.get());
    else if (texcoords && texcoords->size() == count)
        geometry.setTexCoordArray(0, nullptr);
    // The old index width still suffices: 8-bit indices name at most 256 different vertices, so
    // after welding the new numbers end at 255 or below.
    osg::ref_ptr<osg::DrawElements> elements;
    // Read before setPrimitiveSet below, which may free the old set.
    const GLenum mode = set->getMode();
    if (width == 1)
        elements = new osg::DrawElementsUByte(mode);
    else if (width == 2)
        elements = new osg::DrawElementsUShort(mode);
    else
        elements = new osg::DrawElementsUInt(mode);
    elements->reserveElements(static_cast<unsigned>(simplified.size()));
    for (uint32_t i : simplified) elements->addElement(i);
    geometry.setPrimitiveSet(0, elements.get());
    return true;
}

}  // namespace varelto::tiles3d
