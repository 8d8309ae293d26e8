// What one scene-graph tile file holds: its geometry objects inside and
// outside paged LOD nodes, their unit-0 textures and the paged child files.
#pragma once

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osg/PagedLOD>
#include <osg/Texture>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace varelto::tiles3d {

class InfoVisitor : public osg::NodeVisitor {
public:
    // folder: the tile file's folder (paged children are named relative to
    // their paged node's database path, to this folder when it has none).
    // load_all counts every geometry as paged.
    InfoVisitor(const std::string &folder, bool load_all);

    void apply(osg::PagedLOD &node) override;
    void apply(osg::Geometry &geometry) override;

    std::string folder;
    std::vector<osg::Geometry *> paged_geometries;
    std::set<osg::Texture *> paged_textures;
    std::map<osg::Geometry *, osg::Texture *> texture_of;
    std::vector<std::string> child_files;
    bool load_all = false;
    bool inside_paged = false;
    std::vector<osg::Geometry *> other_geometries;
    std::set<osg::Texture *> other_textures;
};

}  // namespace varelto::tiles3d
