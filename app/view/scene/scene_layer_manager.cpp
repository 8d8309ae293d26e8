/*
 * Fills, swaps and empties the layer groups that hang under one switch, and sets camera, blending
 * and lights to suit a flat or a perspective view. Imports hand a layer's group to the library
 * and, on success, move the group to the origin of its tiles. Mesh layers go through ImportMesh
 * first, which parks the shown nodes in a slot per mode and asks the library only when the wanted
 * slot is empty. The layer, its slots and its current mode must change together, which is why
 * ClearLayer and EndImport reset all three. Viewer and root are only observed, so they are locked
 * before use.
 */
#include "view/scene/scene_layer_manager.h"

#include <algorithm>

#include <osg/BlendFunc>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/LightSource>
#include <osg/Point>
#include <osgDB/DatabasePager>
#include <osgDB/Registry>
#include <scene/scene_tiles.h>
#include <scene/tile_names.h>

#include "view/manipulators/ortho_manipulator.h"
#include "view/manipulators/persp_manipulator.h"

namespace {

// Indexed by light number: down and up the z axis, then both ways along y and x.
const osg::Vec3 kLightDirection[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};

}  // namespace

SceneLayerManager::SceneLayerManager(osgViewer::Viewer *viewer, osg::Group *root, int n)
    : viewer_(viewer), root_(root), layerSwitch_(new osg::Switch), lightGroup_(new osg::Group)
{
    // A negative count would turn into a huge unsigned size in resize.
    n = std::max(n, 0);
    layers_.resize(n);
    variants_.resize(n);
    currentVariant_.assign(n, -1);
    for (int i = 0; i < n; ++i) {
        layers_[i] = new osg::MatrixTransform;
        // The slots have no parent in the scene, so nodes parked in them stay alive but are not
        // drawn.
        for (auto &v : variants_[i]) v = new osg::Group;
        layerSwitch_->addChild(layers_[i]);
        layerSwitch_->setChildValue(layers_[i], false);
    }
    // Without a root the manager still works, but the switch and the lights stay unattached. The
    // switch is added before the lights and so comes first among the children added here.
    osg::ref_ptr<osg::Group> alive;
    if (root_.lock(alive)) {
        alive->addChild(layerSwitch_);
        osg::StateSet *state = alive->getOrCreateStateSet();
        // The root state turns on lights 0 and 1 only; the other four sources get their parameters
        // below but are not enabled here.
        state->setMode(GL_LIGHTING, osg::StateAttribute::ON);
        state->setMode(GL_LIGHT0, osg::StateAttribute::ON);
        state->setMode(GL_LIGHT1, osg::StateAttribute::ON);
    }
    for (int i = 0; i < 6; ++i) {
        osg::ref_ptr<osg::LightSource> source = new osg::LightSource;
        osg::ref_ptr<osg::Light> light = new osg::Light;
        light->setLightNum(i);
        light->setAmbient(osg::Vec4(1, 1, 1, 1));
        light->setDiffuse(osg::Vec4(1, 1, 1, 1));
        light->setConstantAttenuation(1);
        light->setLinearAttenuation(0);
        light->setQuadraticAttenuation(0);
        light->setDirection(kLightDirection[i]);
        // With w = 0 the vector points towards the light, hence the minus: direction (0, 0, -1)
        // gives position (0, 0, 1), light from above.
        light->setPosition(osg::Vec4(-kLightDirection[i], 0));
        source->setLight(light);
        lightGroup_->addChild(source);
    }
    if (alive) alive->addChild(lightGroup_);
}

SceneLayerManager::~SceneLayerManager() = default;

// Drops the content, the parked modes and the origin of a layer. Its visibility in the switch and
// its state set, including a size from SetPointSize, stay as they are.
void SceneLayerManager::ClearLayer(int layer)
{
    if (!Valid(layer)) return;
    osg::MatrixTransform *group = layers_[layer].get();
    group->removeChildren(0, group->getNumChildren());
    group->setMatrix(osg::Matrixd::identity());
    for (auto &v : variants_[layer]) v->removeChildren(0, v->getNumChildren());
    currentVariant_[layer] = -1;
    group->dirtyBound();
    layerSwitch_->dirtyBound();
}

void SceneLayerManager::ClearAllLayers()
{
    for (int i = 0; i < LayerCount(); ++i) ClearLayer(i);
}

osg::MatrixTransform *SceneLayerManager::GetLayerGroup(int layer) const
{
    return layer >= 0 && layer < LayerCount() ? layers_[layer].get() : nullptr;
}

int SceneLayerManager::CurrentVariant(int layer) const { return Valid(layer) ? currentVariant_[layer] : -1; }

osg::Group *SceneLayerManager::Variant(int layer, int mode) const
{
    return Valid(layer) && mode >= 0 && mode < 4 ? variants_[layer][mode].get() : nullptr;
}

// A failed import (0) leaves the previous transform in place. The kind is a qvb_scene constant,
// not the SceneProductKind that EndImport takes. Results served from the mesh cache pass through
// here too, so the origin is set again for them.
int SceneLayerManager::CarryTileOrigin(vexa_t *ctx, int kind, const void *product, int layer, int result)
{
    if (!result || !Valid(layer)) return result;
    double origin[3];
    qvb_scene::layer_origin(ctx, kind, product, origin);
    layers_[layer]->setMatrix(osg::Matrixd::translate(origin[0], origin[1], origin[2]));
    layers_[layer]->dirtyBound();
    layerSwitch_->dirtyBound();
    return result;
}

int SceneLayerManager::ImportDpt(vexa_t *ctx, int layer, wxProgressDialog &progress)
{
    // The check has to come before the call below, because layers_[layer] is indexed while the
    // arguments are evaluated, ahead of the check in CarryTileOrigin. The other imports follow the
    // same pattern.
    if (!Valid(layer)) return 0;
    return CarryTileOrigin(ctx, qvb_scene::kDenseLayer, ctx, layer, osg_import_dpt(ctx, layers_[layer].get(), progress));
}

int SceneLayerManager::ImportDsm(vexa_t *ctx, dsm_t *dsm, int layer, wxProgressDialog &progress)
{
    if (!Valid(layer)) return 0;
    return CarryTileOrigin(ctx, qvb_scene::kDsmLayer, dsm, layer, osg_import_dsm(ctx, dsm, layers_[layer].get(), progress));
}

int SceneLayerManager::ImportDem(vexa_t *ctx, dsm_t *dtm, int layer, wxProgressDialog &progress)
{
    if (!Valid(layer)) return 0;
    return CarryTileOrigin(ctx, qvb_scene::kDemLayer, dtm, layer, osg_import_dem(ctx, dtm, layers_[layer].get(), progress));
}

int SceneLayerManager::ImportDom(vexa_t *ctx, dom_t *dom, int layer, wxProgressDialog &progress)
{
    if (!Valid(layer)) return 0;
    return CarryTileOrigin(ctx, qvb_scene::kDomLayer, dom, layer, osg_import_dom(ctx, dom, layers_[layer].get(), progress));
}

int SceneLayerManager::ReimportDom(vexa_t *ctx, dom_t *dom, int layer, wxProgressDialog &progress, int n, int *tiles)
{
    if (!Valid(layer)) return 0;
    return CarryTileOrigin(ctx, qvb_scene::kDomLayer, dom, layer,
                           osg_reimport_dom(ctx, dom, n, tiles, layers_[layer].get(), progress));
}

// Returns 1 when the mode is already shown or comes from its slot, otherwise the result of the
// import callback. The level is clamped to the four slots, so 7 is cached as mode 3.
template <class Import>
int SceneLayerManager::ImportMesh(int layer, int level, Import import)
{
    if (!Valid(layer)) return 0;
    const int l = std::clamp(level, 0, 3);
    osg::Group *group = layers_[layer].get();
    const int current = currentVariant_[layer];
    if (current == l && group->getNumChildren() > 0) return 1;
    // The shown mode is parked before the import, so the callback receives an emptied group.
    if (current >= 0) MoveChildren(group, variants_[layer][current].get());
    if (variants_[layer][l]->getNumChildren() > 0) {
        MoveChildren(variants_[layer][l].get(), group);
        currentVariant_[layer] = l;
        return 1;
    }
    const int result = import(group);
    // currentVariant_ keeps the old mode although its nodes are now in their slot. Asking for that
    // mode again finds the layer empty, skips the early return and fetches them back from the
    // slot.
    if (!result) return 0;
    currentVariant_[layer] = l;
    return result;
}

int SceneLayerManager::ImportTin(vexa_t *ctx, int layer, wxProgressDialog &progress, int level)
{
    // The lambda runs only on a cache miss. ImportMesh finishes before CarryTileOrigin starts,
    // since its result is an argument.
    return CarryTileOrigin(ctx, qvb_scene::kTinLayer, ctx, layer, ImportMesh(layer, level, [&](osg::Group *g) {
                               return osg_import_tin(ctx, g, progress, level);
                           }));
}

int SceneLayerManager::ImportTex(vexa_t *ctx, int layer, wxProgressDialog &progress, int level)
{
    return CarryTileOrigin(ctx, qvb_scene::kTexturedLayer, ctx, layer, ImportMesh(layer, level, [&](osg::Group *g) {
                               return osg_import_tex(ctx, g, progress, level);
                           }));
}

void SceneLayerManager::MoveChildren(osg::Group *from, osg::Group *to)
{
    // With the same group on both sides the loop would never end, as each removed child would be
    // appended again.
    if (!from || !to || from == to) return;
    while (from->getNumChildren() > 0) {
        // The reference keeps the child alive between removal and adding; without it, a child
        // owned only by this group would be deleted.
        osg::ref_ptr<osg::Node> child = from->getChild(0);
        from->removeChild(0u, 1u);
        to->addChild(child);
    }
    from->dirtyBound();
    to->dirtyBound();
}

int SceneLayerManager::EndImport(vexa_t *ctx, int productKind, int layer)
{
    if (!Valid(layer)) return 0;
    const int result = osg_end_import_qvb(ctx, productKind, layers_[layer].get());
    // With empty slots and mode -1, the next mesh request must go to the library instead of
    // reviving nodes of the ended product.
    for (auto &v : variants_[layer]) v->removeChildren(0, v->getNumChildren());
    currentVariant_[layer] = -1;
    osg::ref_ptr<osgViewer::Viewer> viewer;
    if (viewer_.lock(viewer) && viewer->getDatabasePager()) viewer->getDatabasePager()->clear();
    // The registry is shared by the whole process, so cached objects of other layers are dropped
    // too; nodes still in the scene survive through their own references.
    osgDB::Registry::instance()->clearObjectCache();
    layers_[layer]->dirtyBound();
    layerSwitch_->dirtyBound();
    return result;
}

void SceneLayerManager::BuildSparsePoints(vexa_t *ctx, int layer, const osg::Vec3d &origin)
{
    if (!ctx || !Valid(layer)) return;
    // Makes a repeated call replace the points instead of adding to them.
    ClearLayer(layer);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    vertices->reserve(ctx->nwpt);
    colours->reserve(ctx->nwpt);
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &p = ctx->wpt[i];
        if (!p.coord) continue;
        // The subtraction runs in double and only the small difference is stored as float: x
        // 512000.25 with origin 512000 is kept as 0.25, and the layer's matrix adds the origin
        // back. Colours must be pushed in step, as they are bound per vertex.
        vertices->push_back(osg::Vec3d(p.x, p.y, p.z) - origin);
        colours->push_back(osg::Vec4(p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f, 1.0f));
    }
    geometry->setVertexArray(vertices);
    geometry->setColorArray(colours, osg::Array::BIND_PER_VERTEX);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, static_cast<GLsizei>(vertices->size())));
    osg::StateSet *state = geometry->getOrCreateStateSet();
    state->setAttribute(new osg::Point(2.0f));
    // The points carry no normals, so lighting could not shade them properly; they show their own
    // colours.
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    geode->addDrawable(geometry);
    layers_[layer]->setMatrix(osg::Matrixd::translate(origin));
    layers_[layer]->addChild(geode);
    layers_[layer]->dirtyBound();
    layerSwitch_->dirtyBound();
}

void SceneLayerManager::SetPointSize(int layer, float size)
{
    if (!Valid(layer)) return;
    // OVERRIDE is needed because the sparse geometry sets its own size of 2, which would otherwise
    // win over the state of its parent.
    layers_[layer]->getOrCreateStateSet()->setAttributeAndModes(
        new osg::Point(size), osg::StateAttribute::ON | osg::StateAttribute::OVERRIDE);
}

void SceneLayerManager::SetViewMode(bool ortho, int width, int height)
{
    osg::ref_ptr<osgViewer::Viewer> viewer;
    if (!viewer_.lock(viewer)) return;
    osg::Camera *camera = viewer->getCamera();
    osg::ref_ptr<osgGA::CameraManipulator> manipulator;
    if (ortho) {
        manipulator = new OrthoManipulator(camera);
    } else {
        // Both sizes are raised to at least 1, so a window without height does not divide by zero;
        // 800 by 600 gives 1.333.
        camera->setProjectionMatrixAsPerspective(30.0, static_cast<double>(std::max(width, 1)) / std::max(height, 1),
                                                 0.001, 1e12);
        manipulator = new PerspManipulator();
    }
    viewer->setCameraManipulator(manipulator, true);
    osg::StateSet *state = layerSwitch_->getOrCreateStateSet();
    osg::ref_ptr<osg::BlendFunc> blend =
        ortho ? new osg::BlendFunc(GL_SRC_ALPHA, GL_CONSTANT_ALPHA) : new osg::BlendFunc(GL_ONE, GL_ZERO);
    state->setAttributeAndModes(blend, osg::StateAttribute::ON);
    // Without the depth test, whatever is drawn later covers what came before, regardless of
    // height.
    state->setMode(GL_DEPTH_TEST, ortho ? osg::StateAttribute::OFF : osg::StateAttribute::ON);
    const osg::BoundingSphere bound = layerSwitch_->getBound();
    for (unsigned i = 0; i < lightGroup_->getNumChildren(); ++i) {
        auto *source = dynamic_cast<osg::LightSource *>(lightGroup_->getChild(i));
        if (!source || !source->getLight()) continue;
        osg::Light *light = source->getLight();
        light->setPosition(osg::Vec4(bound.center() - light->getDirection() * bound.radius(), 0));
    }
    layerSwitch_->dirtyBound();
    if (viewer->getCameraManipulator()) {
        viewer->getCameraManipulator()->computeHomePosition(camera, false);
        viewer->home();
    }
}

void SceneLayerManager::ComputeHome(bool moveHome)
{
    osg::ref_ptr<osgViewer::Viewer> viewer;
    if (!viewer_.lock(viewer)) return;
    // The home position is computed from the scene's bounds, so stale ones are discarded first.
    // With moveHome false only the stored home changes and the camera stays where it is.
    layerSwitch_->dirtyBound();
    if (!viewer->getCameraManipulator()) return;
    viewer->getCameraManipulator()->computeHomePosition(viewer->getCamera(), false);
    if (moveHome) viewer->home();
}
