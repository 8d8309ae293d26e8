// Every tiled product as paged level-of-detail nodes for the 3D view.
//
// Each tile of a product becomes one osg::PagedLOD child of the group (tile
// i at child i); its children are pseudo tile names (tile_names.h) that the
// pager hands to the qvb reader plug-in. The imports open the read-only
// connection pools the plug-in reads from (not in the folder layout, where
// the plug-in opens each tile's own file); osg_end_import_qvb empties the
// group, ends the layer's names and frees its pool. All run on the GUI
// thread; results are 1 for done and 0 for refused. The group reference is
// released before they return.
#pragma once

#include <osg/Group>
#include <osg/ref_ptr>

#include "dem.h"

class wxProgressDialog;

DEM_API int osg_import_dpt(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg);
DEM_API int osg_import_tin(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int mode);
DEM_API int osg_import_tex(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int mode);
DEM_API int osg_import_dsm(vexa_t *ctx, dsm_t *dsm, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg);
DEM_API int osg_import_dem(vexa_t *ctx, dsm_t *dem, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg);
DEM_API int osg_import_dom(vexa_t *ctx, dom_t *dom, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg);

// Rebuild the listed tiles' nodes in place; the other children stay. A
// re-import never opens a pool; indices beyond the group are skipped.
DEM_API int osg_reimport_dpt(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int count,
                             int *tiles);
DEM_API int osg_reimport_tin(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int count,
                             int *tiles, int mode);
DEM_API int osg_reimport_tex(vexa_t *ctx, osg::ref_ptr<osg::Group> group, wxProgressDialog &dlg, int count,
                             int *tiles, int mode);
DEM_API int osg_reimport_dom(vexa_t *ctx, dom_t *dom, int count, int *tiles, osg::ref_ptr<osg::Group> group,
                             wxProgressDialog &dlg);

// Empties the group, ends the layer's names (waiting for reads in progress)
// and frees the kind's pool; always 1.
DEM_API int osg_end_import_qvb(vexa_t *ctx, int kind, osg::ref_ptr<osg::Group> group);
