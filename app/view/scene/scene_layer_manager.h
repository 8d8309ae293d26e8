// The content side of the 3D view's scene graph: 21 numbered layers under
// one switch (each a transform to the origin its content is relative to),
// the cached display variants of the two mesh layers, six directional
// lights, the 2D/3D camera switch and the paged product imports.
#pragma once

#include <array>
#include <vector>

#include <osg/Group>
#include <osg/MatrixTransform>
#include <osg/Switch>
#include <osg/observer_ptr>
#include <osgViewer/Viewer>

#include <dem.h>
#include <vexa.h>

class wxProgressDialog;

// Layer numbers.
enum SceneLayer {
    kLayerPosCameras = 0,
    kLayerCameras = 1,
    kLayerTiePoints = 2,
    kLayerDense = 3,
    kLayerDsm = 4,
    kLayerDtm = 5,
    kLayerDom = 6,
    kLayerContours = 7,
    kLayerTin = 8,
    kLayerTex = 9,
    kSceneLayerCount = 21,
};

// Product kinds of the paged imports and of osg_end_import_qvb.
enum SceneProductKind { kKindDense = 0, kKindTin = 1, kKindTex = 2, kKindDsm = 3, kKindDtm = 4, kKindDom = 5, kKindContour = 6 };

class SceneLayerManager {
public:
    SceneLayerManager(osgViewer::Viewer *viewer, osg::Group *root, int layerCount);
    ~SceneLayerManager();
    SceneLayerManager(const SceneLayerManager &) = delete;
    SceneLayerManager &operator=(const SceneLayerManager &) = delete;

    void ClearLayer(int layer);
    void ClearAllLayers();
    osg::MatrixTransform *GetLayerGroup(int layer) const;
    osg::Switch *LayerSwitch() const { return layerSwitch_.get(); }
    osg::Group *LightGroup() const { return lightGroup_.get(); }
    int LayerCount() const { return static_cast<int>(layers_.size()); }
    // The display mode whose content is in a mesh layer, -1 for none.
    int CurrentVariant(int layer) const;
    osg::Group *Variant(int layer, int mode) const;

    int ImportDpt(vexa_t *ctx, int layer, wxProgressDialog &progress);
    int ImportDsm(vexa_t *ctx, dsm_t *dsm, int layer, wxProgressDialog &progress);
    int ImportDem(vexa_t *ctx, dsm_t *dtm, int layer, wxProgressDialog &progress);
    int ImportDom(vexa_t *ctx, dom_t *dom, int layer, wxProgressDialog &progress);
    int ImportTin(vexa_t *ctx, int layer, wxProgressDialog &progress, int level);
    int ImportTex(vexa_t *ctx, int layer, wxProgressDialog &progress, int level);
    int ReimportDom(vexa_t *ctx, dom_t *dom, int layer, wxProgressDialog &progress, int n, int *tiles);
    // Detaches a paged product: the library empties the layer and frees the
    // kind's pool; pending tile requests and cached objects are dropped.
    int EndImport(vexa_t *ctx, int productKind, int layer);

    // The tie points whose position is computed, as one point geometry
    // relative to `origin` (the layer's transform).
    void BuildSparsePoints(vexa_t *ctx, int layer, const osg::Vec3d &origin);
    void SetPointSize(int layer, float size);
    void SetViewMode(bool ortho, int width, int height);
    void ComputeHome(bool moveHome);

    static void MoveChildren(osg::Group *from, osg::Group *to);

private:
    bool Valid(int layer) const { return layer >= 0 && layer < LayerCount() && layers_[layer]; }
    // After a successful import (`result` non-zero): the layer's transform
    // becomes the origin the kind's tiles are built relative to.
    int CarryTileOrigin(vexa_t *ctx, int kind, const void *product, int layer, int result);
    template <class Import>
    int ImportMesh(int layer, int level, Import import);

    osg::observer_ptr<osgViewer::Viewer> viewer_;
    osg::observer_ptr<osg::Group> root_;
    osg::ref_ptr<osg::Switch> layerSwitch_;
    osg::ref_ptr<osg::Group> lightGroup_;
    std::vector<osg::ref_ptr<osg::MatrixTransform>> layers_;
    std::vector<std::array<osg::ref_ptr<osg::Group>, 4>> variants_;
    std::vector<int> currentVariant_;
};
