// The stored contour lines in the 3D view: not paged; every tile of the
// contour set loaded through the contour store, its lines built as cyan
// line strips at their level's height, and freed again.
#pragma once

#include <osg/Group>
#include <osg/ref_ptr>

#include "dem.h"

class wxProgressDialog;

// Empties the group, then adds one group per contour tile in row order (row
// 0 first), in it one geode per level and in that one geometry per line
// (single-precision (x, y, height) vertices, one LINE_STRIP). A contour data
// file that does not open gives empty tile groups. Updates the dialog once
// per tile; always 1.
DEM_API int osg_import_contour(vexa_t *ctx, contour_block_t *block, osg::ref_ptr<osg::Group> group,
                               wxProgressDialog &dlg);
