/*
 * Connects callers that hold only a scene pointer with the camera and quad functions of the scene
 * side. Each draw function follows one path: allocate a zeroed RGB buffer for the layer, have it
 * filled, and give it to ShowSpectralQuad, which owns it from then on. A null scene makes the
 * restore and the draws do nothing.
 */
#include "view/spectral/spectral_view.h"

#include <algorithm>
#include <cstdlib>

#include "view/scene/frame_scene.h"
#include "view/spectral/spectral_image.h"
#include "view/spectral/spectral_scene.h"

namespace {

// Null for a layer without cells. The size_t cast comes first so that the product is not computed
// in int: 30000 x 30000 x 3 is 2.7 billion, beyond a 32-bit int.
uint8_t *ImageBuffer(const ndvi_layer_t &layer)
{
    if (layer.width <= 0 || layer.height <= 0) return nullptr;
    return static_cast<uint8_t *>(std::calloc(size_t(layer.width) * layer.height * 3, 1));
}

}  // namespace

std::shared_ptr<SavedViewState> SaveSpectralView(const FrameScene *scene, const bool viewFlags[16], bool spectral,
                                                 int notebookPage)
{
    auto state = std::make_shared<SavedViewState>();
    // Reads 16 flags whatever the caller passes, since the bound in the parameter is not enforced.
    std::copy(viewFlags, viewFlags + 16, state->viewFlags);
    state->spectral = spectral;
    state->notebookPage = notebookPage;
    if (scene) SaveSceneCamera(*scene, state.get());
    return state;
}

// Points into the state, so it is valid only as long as the state lives.
const bool *SavedViewFlags(const SavedViewState &state) { return state.viewFlags; }

int SavedNotebookPage(const SavedViewState &state) { return state.notebookPage; }

void RestoreSpectralView(FrameScene *scene, const SavedViewState &state, int w, int h)
{
    if (scene) RestoreSceneCamera(*scene, state, w, h);
}

void DrawSpectralLayer(FrameScene *scene, const ndvi_layer_t &layer)
{
    if (!scene) return;
    uint8_t *rgb = ImageBuffer(layer);
    if (rgb) FillSpectralLayerImage(layer, rgb);
    ShowSpectralQuad(*scene, rgb ? &layer : nullptr, rgb, true);
}

void DrawSpectralMap(FrameScene *scene, const ndvi_t &ws)
{
    if (!scene) return;
    uint8_t *rgb = ws.map_layer ? ImageBuffer(*ws.map_layer) : nullptr;
    // When the fill reports failure the buffer is released here, and the null passed on still
    // empties the layer.
    if (rgb && !FillSpectralMapImage(ws, rgb)) {
        std::free(rgb);
        rgb = nullptr;
    }
    ShowSpectralQuad(*scene, rgb ? ws.map_layer : nullptr, rgb, true);
}

void DrawSpectralMask(FrameScene *scene, const ndvi_t &ws)
{
    if (!scene) return;
    uint8_t *rgb = ws.mask_layer ? ImageBuffer(*ws.mask_layer) : nullptr;
    if (rgb && !FillSpectralMaskImage(ws, rgb)) {
        std::free(rgb);
        rgb = nullptr;
    }
    ShowSpectralQuad(*scene, rgb ? ws.mask_layer : nullptr, rgb, false);
}
