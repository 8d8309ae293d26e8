// Paged level-of-detail nodes of every tiled product (scene_tiles.h).

#include "scene/scene_tiles.h"

#include <osg/PagedLOD>
#include <wx/progdlg.h>

#include <cfloat>
#include <cmath>

#include "scene/tile_names.h"

namespace varelto::scene {
namespace {

using qvb_scene::kDemLayer;
using qvb_scene::kDenseLayer;
using qvb_scene::kDomLayer;
using qvb_scene::kDsmLayer;
using qvb_scene::kTexturedLayer;
using qvb_scene::kTinLayer;

// Half the diagonal of a unit square: a tile 100 wide gets a radius of about 70.7, which reaches
// its corners.
constexpr double kHalfSqrt2 = 0.707106781186548;
constexpr int kGridLevels = 7;       // DSM, DEM and orthophoto: levels 7..0
constexpr int kDomReimportLevels = 6;
constexpr int kDenseLevels = 10;

// What one tile's paged node needs.
struct NodeShape {
    // First in the product's coordinates; Layer::node then makes it relative to the layer's
    // origin.
    osg::Vec3d centre;
    double radius = 0;
    int top_level = 0;  // children are levels top_level down to 0
    double r0 = 0;      // distance from which the coarsest level shows
};

// Data kind of each layer's file, for the pools.
constexpr int kDataKind[qvb_scene::kLayerKinds] = {VEXA_DAT_DENSE, VEXA_DAT_TIN, VEXA_DAT_TEX,
                                                   VEXA_DAT_DSM,   VEXA_DAT_DEM, VEXA_DAT_DOM};

// Builds a node that holds only file names and distance ranges, which halve from level to level.
// With top_level 2 and r0 400, level 2 shows from 400 outwards, level 1 from 200 to 400 and level
// 0 from 0 to 200. The ranges meet without gaps, and a top_level of 0 gives a single range
// covering every distance.
osg::ref_ptr<osg::PagedLOD> paged_node(vexa_t *ctx, int kind, int tile, int mode, const NodeShape &s)
{
    osg::ref_ptr<osg::PagedLOD> node = new osg::PagedLOD;
    // The node starts without children, so its centre and radius have to be given by hand; there
    // is no geometry yet to derive them from.
    if (node->getCenterMode() != osg::LOD::UNION_OF_BOUNDING_SPHERE_AND_USER_DEFINED)
        node->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
    node->setCenter(osg::Vec3f(s.centre));
    node->setRadius(static_cast<float>(s.radius));
    node->setRangeMode(osg::LOD::DISTANCE_FROM_EYE_POINT);
    float near_end = static_cast<float>(s.r0);
    float far_end = FLT_MAX;
    for (int i = 0; i <= s.top_level; ++i) {
        const int level = s.top_level - i;
        // The finest level reaches down to the eye instead of stopping at the next half distance,
        // so the tile does not vanish close up.
        const float lo = level == 0 ? 0.0f : near_end;
        node->setFileName(i, qvb_scene::tile_name(ctx, kind, tile, level, mode));
        node->setRange(i, lo, far_end);
        far_end = near_end;
        near_end = near_end / 2;
    }
    return node;
}

// Shape of a tile of the spatial tiling. Dense tiles are treated as squares by their x extent; the
// other kinds use half the diagonal of the whole box. For a flat 30 by 40 tile the radius is 25,
// and with a depth of 3 r0 is 25 * 8 = 200. Level 0 then shows below 50, twice the radius, and
// that holds for any depth of 1 or more.
NodeShape spatial_shape(const vexa_t *ctx, int kind, int tile)
{
    const tile_t &t = ctx->tile[tile];
    NodeShape s;
    s.centre = osg::Vec3d((t.minx + t.maxx) / 2, (t.miny + t.maxy) / 2, (t.minz + t.maxz) / 2);
    if (kind == kDenseLayer) {
        s.radius = (t.maxx - t.minx) * kHalfSqrt2;
        s.top_level = kDenseLevels;
        s.r0 = (t.maxx - t.minx) * std::ldexp(1.0, kDenseLevels);
    } else {
        const double dx = t.maxx - t.minx, dy = t.maxy - t.miny, dz = t.maxz - t.minz;
        s.radius = 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz);
        // A negative depth counts as 0, which leaves the tile with one level.
        s.top_level = ctx->tincfg.loddepth > 0 ? ctx->tincfg.loddepth : 0;
        s.r0 = s.radius * std::ldexp(1.0, s.top_level);
    }
    return s;
}

// The height is midway between the lowest and highest of the whole product, not of the tile.
NodeShape dsm_shape(const dsm_t *dsm, int tile)
{
    const dsm_tile_t &t = dsm->tiles[tile];
    NodeShape s;
    s.centre = osg::Vec3d(t.x0 + t.nx * t.cell / 2, t.y0 + t.ny * t.cell / 2,
                          (static_cast<double>(dsm->maxh) + dsm->minh) / 2);
    s.radius = t.nx * t.cell * kHalfSqrt2;
    s.top_level = kGridLevels;
    // This uses the product's cell and the full tile size rather than the tile's own nx, so all
    // tiles, smaller ones included, change level at the same distances.
    s.r0 = dsm->cell * DEM_TILE_SIZE * std::ldexp(1.0, kGridLevels);
    return s;
}

// As dsm_shape, but flat at height 0 and with the number of levels chosen by the caller. At a cell
// of 0.1 and top level 7, r0 is 0.1 * 8192 * 128 = 104857.6, and level 0 shows below 1638.4.
NodeShape dom_shape(const dom_t *dom, int tile, int top_level)
{
    const dom_tile_t &t = dom->tiles[tile];
    NodeShape s;
    s.centre = osg::Vec3d(t.x0 + t.nx * t.cell / 2, t.y0 + t.ny * t.cell / 2, 0);
    s.radius = t.nx * t.cell * kHalfSqrt2;
    s.top_level = top_level;
    s.r0 = dom->cell * 8192 * std::ldexp(1.0, top_level);
    return s;
}

// One layer's tiles: how many, and the node of each.
struct Layer {
    vexa_t *ctx;
    int kind;
    // What this points to depends on kind: a dom_t for the orthophoto and a dsm_t for DSM and DEM.
    // The kinds up to kTexturedLayer take their tiles from ctx instead. count() and node() cast it
    // without a check, so kind and product must be set to match.
    const void *product;
    int mode = 0;
    int dom_levels = kGridLevels;

    // Gives 0 when the tile array is missing, so the loops over a layer then do nothing.
    int count() const
    {
        if (kind <= kTexturedLayer) return ctx->tile != nullptr ? ctx->ntile : 0;
        if (kind == kDomLayer) {
            const auto *dom = static_cast<const dom_t *>(product);
            return dom->tiles != nullptr ? dom->nx * dom->ny : 0;
        }
        const auto *dsm = static_cast<const dsm_t *>(product);
        return dsm->tiles != nullptr ? dsm->nx * dsm->ny : 0;
    }

    osg::ref_ptr<osg::PagedLOD> node(int tile) const
    {
        NodeShape s;
        if (kind <= kTexturedLayer)
            s = spatial_shape(ctx, kind, tile);
        else if (kind == kDomLayer)
            s = dom_shape(static_cast<const dom_t *>(product), tile, dom_levels);
        else
            s = dsm_shape(static_cast<const dsm_t *>(product), tile);
        // Relative to the layer's origin, as the reader builds the tiles.
        double origin[3];
        qvb_scene::layer_origin(ctx, kind, product, origin);
        // The subtraction is done in double, before paged_node narrows the centre to float. Near
        // 4,000,000 a float moves in steps of 0.25, which would misplace the tile.
        s.centre -= osg::Vec3d(origin[0], origin[1], origin[2]);
        // Only the TIN and the textured mesh carry a mode into their tile names; the other kinds
        // use 0.
        return paged_node(ctx, kind, tile, kind == kTinLayer || kind == kTexturedLayer ? mode : 0, s);
    }
};

// With this layout no pool is opened or required.
bool folder_layout(const vexa_t *ctx) { return ctx->edition == 2; }

// Import steps 2 to 5; `need_pool`: refuse (with the group emptied) when the
// kind's pool did not open.
int import_layer(const Layer &layer, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, bool need_pool)
{
    vexa_t *ctx = layer.ctx;
    group->removeChildren(0, group->getNumChildren());
    if (!folder_layout(ctx)) {
        qvb_scene::open_pool(ctx, layer.kind, kDataKind[layer.kind]);
        // The textured mesh's reads also take the TIN pool; an open one is kept.
        if (layer.kind == kTexturedLayer) qvb_scene::open_pool(ctx, kTinLayer, kDataKind[kTinLayer]);
        if (need_pool && ctx->pool[layer.kind] == nullptr) return 0;
    }
    // The layer is registered before the first node joins the group, since a paged node in the
    // scene can ask for its tile files.
    qvb_scene::register_layer(ctx, layer.kind, layer.product);
    const int n = layer.count();
    for (int i = 0; i < n; ++i) {
        // Child i is tile i. reimport_layer depends on this order when it replaces single tiles.
        group->addChild(layer.node(i));
        dlg.Update(i, wxEmptyString);
    }
    return 1;
}

// Replaces the nodes of the listed tiles and leaves the others as they are. Unlike import_layer it
// opens no pool, so outside the folder layout the kind's pool must already be open. A null list
// changes nothing and still returns 1.
int reimport_layer(const Layer &layer, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int count,
                   const int *tiles)
{
    vexa_t *ctx = layer.ctx;
    if (!folder_layout(ctx) && ctx->pool[layer.kind] == nullptr) return 0;
    if (!qvb_scene::layer_registered(ctx, layer.kind, layer.product))
        qvb_scene::register_layer(ctx, layer.kind, layer.product);
    const int n = layer.count();
    for (int k = 0; k < count && tiles != nullptr; ++k) {
        const int tile = tiles[k];
        // An index without a child (or without a tile record) has nothing to replace.
        if (tile < 0 || tile >= static_cast<int>(group->getNumChildren()) || tile >= n) continue;
        // A new node in the same place drops the old one together with the levels it had loaded,
        // so they are read again.
        group->setChild(static_cast<unsigned>(tile), layer.node(tile));
        dlg.Update(k, wxEmptyString);
    }
    return 1;
}

}  // namespace
}  // namespace varelto::scene

using varelto::scene::Layer;

int osg_import_dpt(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg)
{
    if (ctx == nullptr || !group || ctx->ntile <= 0 || ctx->tile == nullptr) return 0;
    return varelto::scene::import_layer(Layer{ctx, qvb_scene::kDenseLayer, ctx}, std::move(group), dlg, true);
}

// Tiles are not checked here: with a null tile array count() is 0 and the group simply ends up
// empty.
int osg_import_tin(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int mode)
{
    if (ctx == nullptr || !group) return 0;
    Layer layer{ctx, qvb_scene::kTinLayer, ctx, mode};
    return varelto::scene::import_layer(layer, std::move(group), dlg, true);
}

int osg_import_tex(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int mode)
{
    if (ctx == nullptr || !group || ctx->ntile <= 0 || ctx->tile == nullptr) return 0;
    Layer layer{ctx, qvb_scene::kTexturedLayer, ctx, mode};
    // A pool that does not open is tolerated here, unlike for the dense cloud and the TIN.
    return varelto::scene::import_layer(layer, std::move(group), dlg, false);
}

int osg_import_dsm(vexa_t *ctx, dsm_t *dsm, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg)
{
    if (ctx == nullptr || dsm == nullptr || !group || dsm->nx * dsm->ny < 1 || dsm->tiles == nullptr) return 0;
    return varelto::scene::import_layer(Layer{ctx, qvb_scene::kDsmLayer, dsm}, std::move(group), dlg, false);
}

// The DEM shares the dsm_t type and the DSM's node shape; only the layer kind tells them apart.
int osg_import_dem(vexa_t *ctx, dsm_t *dem, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg)
{
    if (ctx == nullptr || dem == nullptr || !group || dem->nx * dem->ny < 1 || dem->tiles == nullptr) return 0;
    return varelto::scene::import_layer(Layer{ctx, qvb_scene::kDemLayer, dem}, std::move(group), dlg, false);
}

int osg_import_dom(vexa_t *ctx, dom_t *dom, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg)
{
    if (ctx == nullptr || dom == nullptr || !group || dom->nx * dom->ny < 1 || dom->tiles == nullptr) return 0;
    return varelto::scene::import_layer(Layer{ctx, qvb_scene::kDomLayer, dom}, std::move(group), dlg, false);
}

int osg_reimport_dpt(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int count, int *tiles)
{
    if (ctx == nullptr || !group) return 0;
    return varelto::scene::reimport_layer(Layer{ctx, qvb_scene::kDenseLayer, ctx}, std::move(group), dlg, count,
                                          tiles);
}

int osg_reimport_tin(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int count, int *tiles,
                     int mode)
{
    if (ctx == nullptr || !group) return 0;
    Layer layer{ctx, qvb_scene::kTinLayer, ctx, mode};
    return varelto::scene::reimport_layer(layer, std::move(group), dlg, count, tiles);
}

int osg_reimport_tex(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int count, int *tiles,
                     int mode)
{
    if (ctx == nullptr || !group || ctx->ntile <= 0) return 0;
    Layer layer{ctx, qvb_scene::kTexturedLayer, ctx, mode};
    return varelto::scene::reimport_layer(layer, std::move(group), dlg, count, tiles);
}

int osg_reimport_dom(vexa_t *ctx, dom_t *dom, int count, int *tiles, osg::ref_ptr<osg::Group> group,
                     wxProgressDialog &dlg)
{
    if (ctx == nullptr || dom == nullptr || !group || dom->tiles == nullptr) return 0;
    Layer layer{ctx, qvb_scene::kDomLayer, dom};
    // The level count also sets r0, so 6 instead of 7 starts the coarsest level at half the
    // distance.
    layer.dom_levels = varelto::scene::kDomReimportLevels;
    return varelto::scene::reimport_layer(layer, std::move(group), dlg, count, tiles);
}

// Takes a layer out of the scene. The order matters: the nodes go first so that they request no
// more tiles, then the layer is dropped, and only then is its pool freed. The group is emptied
// even for a null context or an unknown kind, and the result is always 1.
int osg_end_import_qvb(vexa_t *ctx, int kind, osg::ref_ptr<osg::Group> group)
{
    if (group) group->removeChildren(0, group->getNumChildren());
    if (ctx == nullptr || kind < 0 || kind >= qvb_scene::kLayerKinds) return 1;
    // No read of the layer starts after this, and those running have ended.
    qvb_scene::drop_layer(ctx, kind);
    // There may be no pool to free, for instance when the layer was never opened or the folder
    // layout is in use.
    vexa_db_pool_t *pool = qvb_scene::take_pool(ctx, kind);
    if (pool != nullptr) vexa_free_db_pool(&pool);
    return 1;
}
