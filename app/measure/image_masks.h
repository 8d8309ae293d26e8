// The photo view's "All mask": the shown photo's mask written as every other
// photo's mask file, each in its own photo's size.
#pragma once

#include <functional>

#include <wx/image.h>

#include <vexa.h>

// Saves `mask` (RGB) as the mask file of every photo but `shownPhoto`, in
// the order of the photo array, overwriting earlier masks; a photo of
// another size gets the mask scaled to its size (nearest neighbour).
// `advance` runs once per photo, the shown one included. A failed save goes
// on with the next photo. The number of files written.
int WriteMaskToOtherPhotos(vexa_t *ctx, const wxImage &mask, int shownPhoto, const std::function<void()> &advance);
