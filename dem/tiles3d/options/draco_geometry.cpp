/*
 * Copies an OSG geometry into a Draco mesh and encodes that to bytes. Each attribute passes
 * through one helper, which returns the id Draco gave it; the triangles come from primitive set 0.
 * The outputs are written only once the encoder has succeeded, so a false return leaves both the
 * byte vector and the ids as the caller passed them.
 */
#include "tiles3d/options/draco_geometry.h"

#include <osg/Array>
#include <osg/Geometry>
#include <osg/PrimitiveSet>

#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>

#include <memory>

namespace varelto::tiles3d {

namespace {

// Adds one value per point under the identity mapping, so value i belongs to point i. The floats
// must be packed without gaps: with 3 components the stride is 12 bytes and value 2 starts at
// float 6.
int add_float_attribute(draco::Mesh &mesh, draco::GeometryAttribute::Type type, int components, const float *values,
                        size_t count)
{
    draco::GeometryAttribute attribute;
    const int stride = components * static_cast<int>(sizeof(float));
    attribute.Init(type, nullptr, static_cast<int8_t>(components), draco::DT_FLOAT32, false, stride, 0);
    const int id = mesh.AddAttribute(attribute, true, static_cast<uint32_t>(count));
    draco::PointAttribute *added = mesh.attribute(id);
    for (size_t i = 0; i < count; ++i)
        added->SetAttributeValue(draco::AttributeValueIndex(static_cast<uint32_t>(i)), values + i * components);
    return id;
}

}  // namespace

bool draco_encode_geometry(const osg::Geometry &geometry, const DracoSettings &settings, std::vector<uint8_t> &out,
                           DracoAttributeIds &ids, const std::vector<float> *batch_ids)
{
    if (!settings.enabled) return false;
    const auto *positions = dynamic_cast<const osg::Vec3Array *>(geometry.getVertexArray());
    if (!positions || positions->empty()) return false;
    const size_t count = positions->size();
    const auto *normals = dynamic_cast<const osg::Vec3Array *>(geometry.getNormalArray());
    // An array of another length, such as a single overall normal, cannot be paired with the
    // vertices one to one and is left out.
    const bool with_normals = normals && normals->size() == count;
    const auto *texcoords = dynamic_cast<const osg::Vec2Array *>(geometry.getTexCoordArray(0));
    const bool with_texcoords = texcoords && texcoords->size() == count;

    draco::Mesh mesh;
    mesh.set_num_points(static_cast<uint32_t>(count));
    // Ids follow the order of these calls: without normals the texture coordinates get id 1
    // instead of 2, which is why the returned ids are kept. The cast relies on osg::Vec3 being
    // three consecutive floats.
    const int position_id = add_float_attribute(mesh, draco::GeometryAttribute::POSITION, 3,
                                                reinterpret_cast<const float *>(&(*positions)[0]), count);
    int normal_id = -1, texcoord_id = -1, batch_id = -1;
    if (with_normals)
        normal_id = add_float_attribute(mesh, draco::GeometryAttribute::NORMAL, 3,
                                        reinterpret_cast<const float *>(&(*normals)[0]), count);
    if (with_texcoords)
        texcoord_id = add_float_attribute(mesh, draco::GeometryAttribute::TEX_COORD, 2,
                                          reinterpret_cast<const float *>(&(*texcoords)[0]), count);
    if (batch_ids && batch_ids->size() == count)
        batch_id = add_float_attribute(mesh, draco::GeometryAttribute::GENERIC, 1, batch_ids->data(), count);

    if (geometry.getNumPrimitiveSets() > 0) {
        const osg::PrimitiveSet *set = geometry.getPrimitiveSet(0);
        const unsigned n = set ? set->getNumIndices() : 0;
        // Written as t + 2 < n because n - 2 would wrap around for n below 2. Seven indices give t
        // = 0 and t = 3; the last index is dropped.
        for (unsigned t = 0; t + 2 < n; t += 3) {
            draco::Mesh::Face face;
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                const unsigned index = set->index(t + k);
                inside = inside && index < count;
                face[k] = draco::PointIndex(index);
            }
            if (inside) mesh.AddFace(face);  // a face past the vertices would make the encoder read outside them
        }
    }

    draco::Encoder encoder;
    encoder.SetSpeedOptions(5, 5);
    // Quantization makes the block lossy: 11 bits divide the largest extent of the positions into
    // 2047 steps.
    encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, settings.position_bits);
    if (with_normals) encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, settings.normal_bits);
    if (with_texcoords) encoder.SetAttributeQuantization(draco::GeometryAttribute::TEX_COORD, settings.texcoord_bits);
    draco::EncoderBuffer buffer;
    if (!encoder.EncodeMeshToBuffer(mesh, &buffer).ok()) return false;
    out.assign(reinterpret_cast<const uint8_t *>(buffer.data()), reinterpret_cast<const uint8_t *>(buffer.data()) + buffer.size());
    ids.position = position_id;
    if (normal_id != -1) ids.normal = normal_id;
    if (texcoord_id != -1) ids.texcoord = texcoord_id;
    if (batch_id != -1) ids.batch_id = batch_id;
    return true;
}

}  // namespace varelto::tiles3d
