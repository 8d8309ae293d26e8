// The commands that work on a region of the products: the DOM edit of a
// polygon drawn over the orthophoto, and Elevation, the elevation points of
// the DSM or DEM written to a text file, optionally inside boundaries taken
// from measured polylines or drawn in the 3D view. Both run on the GUI thread
// and reach the main window through its services only.
#pragma once

#include <vector>

#include "dialogs/dom_edit_geometry.h"

// "Elevation": nothing while a job runs; without a DSM the missing-DSM
// message. Otherwise the dialog on the pending request (made from the
// project's elevation settings on first use): OK extracts and stores changed
// settings, Cancel drops the request, Select keeps it and starts the drawing
// of a boundary in the 3D view.
void RunElevationCommand();
// The drawn boundary (ground coordinates, at least 3 points) becomes the
// pending request's only contour; "Elevation" then runs again from the event
// queue.
void RunSetElevationRegion(const std::vector<GroundPoint> &polygon);
// The DOM edit of a polygon in ground coordinates (at least 3 points, an
// orthophoto with tiles): a region spanning more than 4096 pixels is refused
// with "Selected region is too large!"; else the DOM Edit dialog, and after
// Apply the rewritten tiles are read again into the 3D view.
void RunDomEdit(const std::vector<GroundPoint> &polygon);
