#include "tiles3d/tile_model/info_visitor.h"

#include <osg/StateSet>

#include "tiles3d/geo_frames/coordinate_transformer.h"

namespace varelto::tiles3d {

namespace {

// The geometry's vertices in the installed geo reference's local frame.
void move_to_local_frame(osg::Geometry &geometry)
{
    const std::shared_ptr<CoordinateTransformer> reference = get_geo_reference();
    if (!reference || !reference->valid) return;
    osg::Array *array = geometry.getVertexArray();
    if (auto *v = dynamic_cast<osg::Vec3Array *>(array)) {
        for (osg::Vec3 &p : *v) {
            const std::array<double, 3> q = ToLocalENU(*reference, {p.x(), p.y(), p.z()});
            p.set(float(q[0]), float(q[1]), float(q[2]));
        }
    } else if (auto *v = dynamic_cast<osg::Vec3dArray *>(array)) {
        for (osg::Vec3d &p : *v) {
            const std::array<double, 3> q = ToLocalENU(*reference, {p.x(), p.y(), p.z()});
            p.set(q[0], q[1], q[2]);
        }
    } else {
        return;
    }
    array->dirty();
    geometry.dirtyBound();
}

}  // namespace

InfoVisitor::InfoVisitor(const std::string &folder_, bool load_all_)
    : osg::NodeVisitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN), folder(folder_), load_all(load_all_),
      inside_paged(load_all_)
{
}

void InfoVisitor::apply(osg::PagedLOD &node)
{
    // A child file is named relative to the folder of the file that holds
    // its paged node (its database path, set by the reader), which differs
    // from the file being read when the node came in through a proxy node.
    std::string base = node.getDatabasePath();
    if (base.empty()) base = folder + "/";
    else if (base.back() != '/' && base.back() != '\\') base += '/';
    for (unsigned i = 1; i < node.getNumFileNames(); ++i) child_files.push_back(base + node.getFileName(i));
    if (load_all) {
        traverse(node);
        return;
    }
    inside_paged = true;
    traverse(node);
    inside_paged = false;  // cleared, not restored: what follows a nested paged node counts as outside
}

void InfoVisitor::apply(osg::Geometry &geometry)
{
    const osg::Array *vertices = geometry.getVertexArray();
    if (!vertices || vertices->getDataSize() == 0 || geometry.getNumPrimitiveSets() == 0) return;
    (inside_paged ? paged_geometries : other_geometries).push_back(&geometry);
    move_to_local_frame(geometry);
    const osg::StateSet *state = geometry.getStateSet();
    auto *texture = state ? dynamic_cast<osg::Texture *>(const_cast<osg::StateAttribute *>(
                                state->getTextureAttribute(0, osg::StateAttribute::TEXTURE)))
                          : nullptr;
    if (texture) {
        (inside_paged ? paged_textures : other_textures).insert(texture);
        texture_of[&geometry] = texture;
    }
}

}  // namespace varelto::tiles3d
