// What the main window calls of the spectral view without the scene graph's
// headers: saving and restoring the camera around the mode, and drawing a
// band layer, the class map or the selection mask into layer 20.
#pragma once

#include <memory>

#include <dem.h>

struct FrameScene;
struct SavedViewState;

// The view flags, the spectral switch, the notebook page and the scene's
// camera (none without a scene).
std::shared_ptr<SavedViewState> SaveSpectralView(const FrameScene *scene, const bool viewFlags[16], bool spectral,
                                                 int notebookPage);
const bool *SavedViewFlags(const SavedViewState &state);
int SavedNotebookPage(const SavedViewState &state);
// The saved camera back on a view now w x h pixels.
void RestoreSpectralView(FrameScene *scene, const SavedViewState &state, int w, int h);

// The layer in grey, layer 20 shown and a fitted orthographic camera.
void DrawSpectralLayer(FrameScene *scene, const ndvi_layer_t &layer);
// The class map in its colours over its layer, shown and fitted; layer 20
// left empty without a class map.
void DrawSpectralMap(FrameScene *scene, const ndvi_t &ws);
// The mask's layer darkened outside the selection; layer 20 left empty
// without a mask. Neither the layer's switch nor the camera change.
void DrawSpectralMask(FrameScene *scene, const ndvi_t &ws);
