// The stored contour lines as scene geometry (contour_display.h).

#include "scene/contour_display/contour_display.h"

#include <osg/Geode>
#include <osg/Geometry>
#include <wx/progdlg.h>

namespace varelto::scene {
namespace {

// Copies one line's points into arrays the geometry owns. A line with no points or without
// coordinate arrays gives n = 0 and so an empty strip. Colour and normal hold one entry each,
// which is why both are bound overall and not per vertex.
osg::ref_ptr<osg::Geometry> line_geometry(const contour_item_t &line, double height)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    const int n = line.npoint > 0 && line.x != nullptr && line.y != nullptr ? line.npoint : 0;
    vertices->reserve(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        vertices->push_back(osg::Vec3f(static_cast<float>(line.x[k]), static_cast<float>(line.y[k]),
                                       static_cast<float>(height)));
    osg::ref_ptr<osg::Vec4Array> colour = new osg::Vec4Array;
    colour->push_back(osg::Vec4f(0, 1, 1, 1));
    osg::ref_ptr<osg::Vec3Array> normal = new osg::Vec3Array;
    normal->push_back(osg::Vec3f(0, 0, 1));
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    g->setVertexArray(vertices.get());
    g->setColorArray(colour.get(), osg::Array::BIND_OVERALL);
    g->setNormalArray(normal.get(), osg::Array::BIND_OVERALL);
    g->addPrimitiveSet(new osg::DrawArrays(GL_LINE_STRIP, 0, n));
    return g;
}

osg::ref_ptr<osg::Group> tile_group(const contour_tile_t &tile)
{
    osg::ref_ptr<osg::Group> group = new osg::Group;
    for (int l = 0; l < tile.nlevel && tile.levels != nullptr; ++l) {
        const contour_level_t &level = tile.levels[l];
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        for (int i = 0; i < level.nitem && level.items != nullptr; ++i)
            geode->addDrawable(line_geometry(level.items[i], level.height).get());
        // A level without lines still adds its empty geode, so child l of the group stays level l
        // of the tile.
        group->addChild(geode.get());
    }
    return group;
}

}  // namespace
}  // namespace varelto::scene

// The group is emptied before the block is looked at, so a null block leaves it empty. The store
// is opened once around all tiles.
int osg_import_contour(vexa_t *ctx, contour_block_t *block, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg)
{
    if (!group) return 1;
    group->removeChildren(0, group->getNumChildren());
    if (block == nullptr || block->tiles == nullptr) return 1;
    vexa_begin_import_contour(ctx);
    int done = 0;
    for (int r = 0; r < block->ny; ++r)
        for (int c = 0; c < block->nx; ++c) {
            contour_tile_t &tile = block->tiles[c + r * block->nx];
            vexa_import_contour_tile(ctx, &tile);
            osg::ref_ptr<osg::Group> child = varelto::scene::tile_group(tile);
            // The vertices are already copied, so the tile's lines can go before the next tile is
            // loaded.
            vexa_free_contour_tile(&tile);
            group->addChild(child.get());
            dlg.Update(done++, wxEmptyString);
        }
    vexa_end_import_contour(ctx);
    // The reference was passed by value; the caller's group stays alive.
    group = nullptr;
    return 1;
}
