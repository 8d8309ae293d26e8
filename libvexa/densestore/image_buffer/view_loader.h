// The preparation of one photo as a dense-stage view, shared by the view
// loaders and the image buffer.
#pragma once

#include <sqlite3.h>

#include "vexa/densestore.h"

namespace varelto::densestore {

enum class ViewPixels { none, gray, color };
enum class ViewDepth { none, working, final };

// Fills the view of photo `id` at `level`: prepared pixels of the asked kind,
// its camera and, unless `depth` is none, its depth and normal maps from db
// (when not NULL) or through the context. Buffers not asked for are
// released. The depth import's result (1 without a map to read), or 0 when
// the photo cannot be loaded (then the view is zeroed).
int32_t load_view(vexa_t *ctx, int32_t id, dense_image_t &image, int32_t level, ViewPixels pixels,
                  ViewDepth depth, sqlite3 *db);

}  // namespace varelto::densestore
