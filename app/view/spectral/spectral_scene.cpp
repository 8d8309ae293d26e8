/*
 * Keeps a viewer's camera while another view is shown, and puts an RGB image into the scene as one
 * flat textured quad. Saving fills a SavedViewState; restoring reads it back, with the projection
 * adapted to the view's present size on the way. Drawing empties the layer, builds the quad around
 * a local origin and moves it to its map position through the layer group's matrix. The image
 * buffer changes hands in the process: ShowSpectralQuad either frees it or passes it on to the
 * osg::Image.
 */
#include "view/spectral/spectral_scene.h"

#include <algorithm>
#include <cstdlib>

#include <osg/Geometry>
#include <osg/Image>
#include <osg/PolygonMode>
#include <osg/Texture2D>

#include "view/manipulators/ortho_manipulator.h"
#include "view/scene/frame_scene.h"

namespace {

// Serves both ClearLayer and the index into layerGroups, so the layer emptied is the one that
// receives the quad.
constexpr int kSpectralLayer = 20;

}  // namespace

void SaveSceneCamera(const FrameScene &scene, SavedViewState *state)
{
    if (!scene.viewer) return;
    osg::Camera *camera = scene.viewer->getCamera();
    state->manipulator = scene.viewer->getCameraManipulator();
    if (state->manipulator) state->manipulatorMatrix = state->manipulator->getMatrix();
    state->viewMatrix = camera->getViewMatrix();
    state->projectionMatrix = camera->getProjectionMatrix();
    const osg::Viewport *viewport = camera->getViewport();
    const double w = viewport ? viewport->width() : 0.0, h = viewport ? viewport->height() : 0.0;
    state->viewportWidth = w > 1 ? w : 1.0;
    state->viewportHeight = h > 1 ? h : 1.0;
}

// From 800 x 600 to 1600 x 600 an orthographic projection gets the factors 0.5 and 1, so twice the
// width shows at the same scale. A perspective one gets (4/3) / (8/3) = 0.5 in x and keeps its
// vertical field of view.
osg::Matrixd RescaledProjection(const SavedViewState &state, int w, int h)
{
    osg::Matrixd p = state.projectionMatrix;
    double left, right, bottom, top, zNear, zFar;
    const double nw = std::max(w, 1), nh = std::max(h, 1);
    // getOrtho serves only as the test: it returns false for a perspective matrix, and the six
    // values are not used.
    if (p.getOrtho(left, right, bottom, top, zNear, zFar))
        return p * osg::Matrixd::scale(state.viewportWidth / nw, state.viewportHeight / nh, 1.0);
    return p * osg::Matrixd::scale((state.viewportWidth / state.viewportHeight) / (nw / nh), 1.0, 1.0);
}

void RestoreSceneCamera(FrameScene &scene, const SavedViewState &state, int w, int h)
{
    if (!scene.viewer) return;
    w = std::max(w, 1);
    h = std::max(h, 1);
    osg::Camera *camera = scene.viewer->getCamera();
    // The window takes the size now: the size event the layout sends later
    // finds nothing to rescale in the projection set here.
    if (scene.window) scene.window->resized(0, 0, w, h);
    camera->setViewport(0, 0, w, h);
    const osg::Matrixd projection = RescaledProjection(state, w, h);
    if (state.manipulator) scene.viewer->setCameraManipulator(state.manipulator.get(), false);
    camera->setProjectionMatrix(projection);
    // While a manipulator is attached, the viewer takes the view matrix from it at each frame, so
    // the view matrix set below would not last without this one.
    if (state.manipulator) state.manipulator->setByMatrix(state.manipulatorMatrix);
    camera->setViewMatrix(state.viewMatrix);
    camera->dirtyBound();
}

osg::ref_ptr<osg::Geode> BuildSpectralQuad(const ndvi_layer_t &layer, uint8_t *rgb)
{
    // Relative to the layer's origin, which the layer's transform carries:
    // map coordinates of a few million metres would lose their decimetres in
    // the single precision the vertices are drawn with.
    const double c = layer.cell, x0 = 0.0, y0 = 0.0;
    const int cols = layer.width, rows = layer.height;
    osg::ref_ptr<osg::Vec3dArray> vertices = new osg::Vec3dArray;
    vertices->push_back(osg::Vec3d(x0, y0 + rows * c, 0));
    vertices->push_back(osg::Vec3d(x0 + cols * c, y0 + rows * c, 0));
    vertices->push_back(osg::Vec3d(x0 + cols * c, y0, 0));
    vertices->push_back(osg::Vec3d(x0, y0, 0));
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
    normals->push_back(osg::Vec3(0, 0, 1));
    osg::ref_ptr<osg::Vec2Array> uv = new osg::Vec2Array;
    // Texture row 0 belongs to the first vertex, the upper left corner: 300 rows of cell size 0.5
    // put it at y = 150.
    uv->push_back(osg::Vec2(0, 0));
    uv->push_back(osg::Vec2(1, 0));
    uv->push_back(osg::Vec2(1, 1));
    uv->push_back(osg::Vec2(0, 1));
    osg::ref_ptr<osg::Geometry> quad = new osg::Geometry;
    quad->setVertexArray(vertices);
    quad->setNormalArray(normals, osg::Array::BIND_OVERALL);
    // White under the texture, whatever colour the last drawable left.
    osg::ref_ptr<osg::Vec4Array> white = new osg::Vec4Array;
    white->push_back(osg::Vec4(1, 1, 1, 1));
    quad->setColorArray(white, osg::Array::BIND_OVERALL);
    quad->setTexCoordArray(0, uv);
    quad->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));

    osg::ref_ptr<osg::Image> image = new osg::Image;
    // The last argument is the row alignment: rows follow each other without padding, so 5 columns
    // take 15 bytes and not 16. USE_MALLOC_FREE makes the image release the buffer with free().
    image->setImage(cols, rows, 1, GL_RGBA, GL_RGB, GL_UNSIGNED_BYTE, rgb, osg::Image::USE_MALLOC_FREE, 1);
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(image);
    // The map's cells are drawn as they are, whatever their count.
    texture->setResizeNonPowerOfTwoHint(false);
    osg::StateSet *state = quad->getOrCreateStateSet();
    state->setAttribute(new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK, osg::PolygonMode::FILL));
    state->setTextureAttributeAndModes(0, texture, osg::StateAttribute::ON);
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(quad);
    return geode;
}

void ShowSpectralQuad(FrameScene &scene, const ndvi_layer_t *layer, uint8_t *rgb, bool show)
{
    if (!scene.sceneLayers) {
        std::free(rgb);
        return;
    }
    // Cleared ahead of the check below, so that a call without an image also removes the previous
    // quad.
    scene.sceneLayers->ClearLayer(kSpectralLayer);
    if (!layer || !rgb) {
        std::free(rgb);
        return;
    }
    osg::MatrixTransform *group = scene.layerGroups[kSpectralLayer].get();
    group->setMatrix(osg::Matrixd::translate(layer->x0, layer->y0, 0.0));
    group->addChild(BuildSpectralQuad(*layer, rgb));
    // The quad is already in the layer here; only the switch and the camera stay as they were.
    if (!show || !scene.viewer) return;
    scene.layerSwitch->setChildValue(group, true);
    osg::ref_ptr<OrthoManipulator> manipulator = new OrthoManipulator(scene.viewer->getCamera());
    scene.viewer->setCameraManipulator(manipulator, true);
    manipulator->home(0.0);
}
