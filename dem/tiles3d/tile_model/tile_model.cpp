/*
 * Builds one GLB from one scene-graph tile file. The scene is loaded, InfoVisitor sorts its
 * geometry and moves the vertices to the local frame when a geo reference is installed, normals
 * are computed, and the chosen geometry is converted into mesh 0 of the model held by a context.
 * Encoded images are appended to the context's byte buffer, which goes to the model only after the
 * last one. A texture's position in one ordered list serves as its image, texture and material
 * index alike, so those three arrays must be filled in the same order.
 */
#include "tiles3d/tile_model/tile_model.h"

#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgUtil/SmoothingVisitor>

#define TINYGLTF_IMPLEMENTATION
#include "tiles3d/primitives/gltf_model.h"

#include <algorithm>
#include <sstream>

#include "tiles3d/primitives/primitives.h"
#include "tiles3d/services/converter_paths.h"
#include "tiles3d/services/osg_plugin_info.h"
#include "tiles3d/texture_encoding/texture_encoding.h"
#include "tiles3d/tile_model/info_visitor.h"

namespace varelto::tiles3d {

namespace {

// Fills up with zeros to the next multiple of 8: 13 bytes become 16, while an empty or already
// aligned buffer stays as it is.
void pad8(std::vector<uint8_t> &buffer)
{
    while (buffer.size() % 8 != 0) buffer.push_back(0);
}

// A name listed as required tells a loader without that extension to refuse the model, not to draw
// it wrongly.
void declare_extension(tinygltf::Model &m, const char *name)
{
    m.extensionsUsed.emplace_back(name);
    m.extensionsRequired.emplace_back(name);
}

}  // namespace

bool tile_to_gltf_model(const std::string &path, std::vector<uint8_t> &glb, TileModelInfo &info, int content_kind,
                        bool ktx2, bool simplify, bool draco, bool unlit)
{
    print_osg_plugin_info_once(PluginReportCaller::tile_model_builder);
    std::vector<std::string> files{path};
    osg::ref_ptr<osg::Node> root = osgDB::readNodeFiles(files, osgDB::Registry::instance()->getOptions());
    if (!root) return false;

    // Kind -1 makes the visitor count every geometry as paged. Its lists hold plain pointers into
    // the scene, so root has to stay alive until the textures are encoded.
    InfoVisitor visitor(folder_of(path), content_kind == -1);
    root->accept(visitor);
    // Kind 1 falls back to the geometry outside paged nodes when there is none inside; kind 2 has
    // no fallback the other way.
    const bool use_other = content_kind == 2 || visitor.paged_geometries.empty();
    const std::vector<osg::Geometry *> &geometries = use_other ? visitor.other_geometries : visitor.paged_geometries;
    const std::set<osg::Texture *> &textures = use_other ? visitor.other_textures : visitor.paged_textures;
    if (geometries.empty()) return false;

    // Has to run after the visitor, which may have moved the vertices, so that the normals fit the
    // exported positions.
    osgUtil::SmoothingVisitor smoothing;
    root->accept(smoothing);

    TileModelContext context;
    tinygltf::Model &m = context.model();
    m.meshes.emplace_back();
    // The set is ordered by pointer, which can differ between runs; this copy fixes one index per
    // texture for the rest of the function.
    const std::vector<osg::Texture *> texture_order(textures.begin(), textures.end());
    size_t primitive_count = 0;
    for (osg::Geometry *geometry : geometries) {
        const osg::Array *vertices = geometry->getVertexArray();
        if (!vertices || vertices->getDataSize() == 0) continue;
        if (!convert_geometry(*geometry, context, simplify, draco)) return false;
        // One geometry may add several primitives, and all of them need its material. With 2
        // counted before and 5 in the mesh now, written is 3 and primitives 2 to 4 are set.
        const size_t written = m.meshes[0].primitives.size() - primitive_count;
        const auto texture = visitor.texture_of.find(geometry);
        if (!texture_order.empty() && texture != visitor.texture_of.end()) {
            const auto at = std::find(texture_order.begin(), texture_order.end(), texture->second);
            if (at != texture_order.end())
                for (size_t i = primitive_count; i < primitive_count + written; ++i)
                    m.meshes[0].primitives[i].material = static_cast<int>(at - texture_order.begin());
        }
        // Advances for untextured geometry too, whose primitives keep material -1; otherwise the
        // next geometry's range would start too early.
        primitive_count += written;
    }
    if (m.meshes[0].primitives.empty()) return false;
    info.lower = {context.lower[0], context.lower[1], context.lower[2]};
    info.upper = {context.upper[0], context.upper[1], context.upper[2]};

    for (size_t t = 0; t < texture_order.size(); ++t) {
        std::vector<uint8_t> bytes;
        std::string mime;
        encode_texture(texture_order[t], bytes, mime, ktx2);
        const size_t offset = context.buffer.size();
        context.buffer.insert(context.buffer.end(), bytes.begin(), bytes.end());
        tinygltf::Image image;
        image.mimeType = mime;
        // The view is pushed further down, so the present count is the index it will get.
        image.bufferView = static_cast<int>(m.bufferViews.size());
        m.images.push_back(std::move(image));
        pad8(context.buffer);
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = offset;
        view.byteLength = context.buffer.size() - offset;
        m.bufferViews.push_back(std::move(view));
    }
    tinygltf::Buffer buffer;
    // The move takes the bytes out of the context, so everything the buffer views point at must
    // have been appended by now.
    buffer.data = std::move(context.buffer);
    m.buffers.push_back(std::move(buffer));
    tinygltf::Node node;
    node.mesh = 0;
    m.nodes.push_back(std::move(node));
    tinygltf::Scene scene;
    scene.nodes = {0};
    m.scenes.push_back(std::move(scene));
    m.defaultScene = 0;
    tinygltf::Sampler sampler;
    sampler.magFilter = TINYGLTF_TEXTURE_FILTER_LINEAR;
    sampler.minFilter = TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR;
    sampler.wrapS = TINYGLTF_TEXTURE_WRAP_REPEAT;
    sampler.wrapT = TINYGLTF_TEXTURE_WRAP_REPEAT;
    m.samplers.push_back(std::move(sampler));
    if (unlit) declare_extension(m, "KHR_materials_unlit");
    if (ktx2) declare_extension(m, "KHR_texture_basisu");
    if (draco) declare_extension(m, "KHR_draco_mesh_compression");
    for (size_t i = 0; i < texture_order.size(); ++i) {
        tinygltf::Material material;
        material.name = "default";
        material.pbrMetallicRoughness.baseColorFactor = {1.0, 1.0, 1.0, 1.0};
        material.pbrMetallicRoughness.baseColorTexture.index = static_cast<int>(i);
        material.pbrMetallicRoughness.baseColorTexture.texCoord = 0;
        // glTF defaults this factor to 1, which would render the tile as metal.
        material.pbrMetallicRoughness.metallicFactor = 0.0;
        material.pbrMetallicRoughness.roughnessFactor = 1.0;
        if (unlit) material.extensions["KHR_materials_unlit"] = tinygltf::Value(tinygltf::Value::Object());
        m.materials.push_back(std::move(material));
        tinygltf::Texture texture;
        texture.sampler = 0;
        // The type reported by the encoder decides along with the option, since a texture may have
        // come out as JPEG.
        if (ktx2 && m.images[i].mimeType == "image/ktx2") {
            tinygltf::Value::Object source;
            source["source"] = tinygltf::Value(static_cast<int>(i));
            texture.extensions["KHR_texture_basisu"] = tinygltf::Value(std::move(source));
        } else {
            texture.source = static_cast<int>(i);  // a JPEG fallback keeps a plain source
        }
        m.textures.push_back(std::move(texture));
    }
    m.asset.version = "2.0";
    m.asset.generator = "quilmoor";

    std::ostringstream out;
    tinygltf::TinyGLTF writer;
    // The flags ask for compact JSON and the binary container. Writing to a separate stream keeps
    // glb unchanged if this step fails.
    if (!writer.WriteGltfSceneToStream(&m, out, false, true)) return false;
    const std::string bytes = out.str();
    if (bytes.empty()) return false;
    glb.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace varelto::tiles3d
