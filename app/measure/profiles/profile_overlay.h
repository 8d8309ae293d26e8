// The profiles in the 3D view: each visible profile's line, the selected
// one's corridor band, the draft line being drawn, the hovered station's
// marker; and the pick of a line near a click. Scene-graph nodes only: they
// are built and inspected without a GL context.
#pragma once

#include <vector>

#include <osg/Group>
#include <osg/Matrixd>
#include <osg/Vec3d>
#include <osg/Vec4>

#include <vexa.h>

struct ProfileOverlayNodes {
    osg::ref_ptr<osg::Group> overlayGroup;
    osg::ref_ptr<osg::Group> markerNode;
};

// Where overlay points go: project coordinates, or the DSM's own plane with
// height 0 while the DSM is shown flat.
struct OverlayPlane {
    bool active = false;
    double matrix[12] = {};  // rotation r0..r8 (row-wise), then the origin
};
// The main window's: active while it shows the DSM layer with tiles loaded.
OverlayPlane CurrentOverlayPlane();
osg::Vec3d ToOverlayCoordinates(const osg::Vec3d &p, const OverlayPlane &plane);
osg::Vec3d ToOverlayCoordinates(const osg::Vec3d &p);

namespace profile_colours {
const osg::Vec4 kLine(0.36f, 0.62f, 0.98f, 1.0f);
const osg::Vec4 kSelected(1.0f, 0.75f, 0.25f, 1.0f);
const osg::Vec4 kBand(0.36f, 0.62f, 0.98f, 0.15f);
const osg::Vec4 kMarker(1.0f, 0.4f, 0.3f, 1.0f);
}  // namespace profile_colours

// A line through the vertices (strip and points), or the corridor band: per
// segment a quad from offset - width/2 to offset + width/2, positive to the
// left of travel.
void AddProfileGeode(osg::Group *parent, const std::vector<vexa_profile::Vertex> &vertices, const osg::Vec4 &colour,
                     bool band, double width, double offset, const OverlayPlane &plane = CurrentOverlayPlane());

// Window-plane distance from (x, y) to the segment a-b.
double SegmentDistance(double x, double y, double ax, double ay, double bx, double by);

// The index of the visible profile whose line passes nearest (x, y) in the
// window, nearer than `tolerance` pixels; segments with an end outside the
// depth range [0, 1] are skipped. -1 when none. `toWindow` is view ×
// projection × window matrix.
int PickProfileIndex(const std::vector<vexa_profile::Product> &profiles, const osg::Matrixd &toWindow, double x,
                     double y, double tolerance, const OverlayPlane &plane);
