/*
 * Draws the profiles into the 3D scene and finds the one under a click. Drawing and picking send
 * each vertex through the same OverlayPlane, so a line is picked where it is seen, also while the
 * DSM is shown flat. UpdateOverlay rebuilds one group from the panel's state, the selected row and
 * the draft line; the marker of a hovered station is added to that group later and goes with the
 * next rebuild. PickProfile moves the grid cursor first, because the rebuild reads the selection
 * from it.
 */
#include "measure/profiles/profile_overlay.h"

#include <cmath>

#include <osg/BlendFunc>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/LineWidth>
#include <osg/Point>
#include <osgViewer/Viewer>

#include <wx/aui/auibook.h>

#include <dem.h>

#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "measure/profiles/profile_panel.h"
#include "shell/grid/dark_grid.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_selection.h"

OverlayPlane CurrentOverlayPlane()
{
    OverlayPlane plane;
    const dsm_t *dsm = MainProductRecords().dsm;
    // An inactive plane is returned here, and ToOverlayCoordinates then leaves points unchanged.
    if (!viewFlags[6] || !dsm || !dsm->tiles || dsm->nx * dsm->ny <= 0) return plane;
    const double proj[9] = {dsm->proj1, dsm->proj2, dsm->proj3, dsm->proj4, dsm->proj5,
                            dsm->proj6, dsm->proj7, dsm->proj8, dsm->proj9};
    proj_param_to_matrix(proj, plane.matrix);
    plane.active = true;
    return plane;
}

osg::Vec3d ToOverlayCoordinates(const osg::Vec3d &p, const OverlayPlane &plane)
{
    if (!plane.active) return p;
    // Rotation times (p - origin), with the third component replaced by 0. With an identity
    // rotation and the origin (500, 600, 40), the point (510, 600, 45) becomes (10, 0, 0).
    const double *r = plane.matrix;
    const double dx = p.x() - r[9], dy = p.y() - r[10], dz = p.z() - r[11];
    return {r[0] * dx + r[1] * dy + r[2] * dz, r[3] * dx + r[4] * dy + r[5] * dz, 0.0};
}

osg::Vec3d ToOverlayCoordinates(const osg::Vec3d &p) { return ToOverlayCoordinates(p, CurrentOverlayPlane()); }

void AddProfileGeode(osg::Group *parent, const std::vector<vexa_profile::Vertex> &vertices, const osg::Vec4 &colour,
                     bool band, double width, double offset, const OverlayPlane &plane)
{
    if (!parent || vertices.empty()) return;
    osg::ref_ptr<osg::Vec3dArray> points = new osg::Vec3dArray;
    if (band) {
        const double half = width / 2;
        for (size_t k = 1; k < vertices.size(); ++k) {
            const vexa_profile::Vertex &a = vertices[k - 1], &b = vertices[k];
            const double dx = b.x - a.x, dy = b.y - a.y, length = std::hypot(dx, dy);
            // A segment without plan length has no direction to offset from, and dividing by it
            // would give NaN corners. The negated test drops a NaN length as well.
            if (!(length > 0)) continue;
            // The unit normal to the left of travel: dx = 10, dy = 0 gives (0, 1), so width 2 and
            // offset 1 put the edges at 0 and 2 on that side.
            const double nx = -dy / length, ny = dx / length;
            const auto corner = [&](const vexa_profile::Vertex &p, double d) {
                // The shift is made in project coordinates, before the plane is applied, so the
                // width stays a horizontal ground distance.
                return ToOverlayCoordinates(osg::Vec3d(p.x + nx * d, p.y + ny * d, p.z), plane);
            };
            // The corners run round the quad, out along the right edge and back along the left;
            // GL_QUADS would cross itself in another order.
            points->push_back(corner(a, offset - half));
            points->push_back(corner(b, offset - half));
            points->push_back(corner(b, offset + half));
            points->push_back(corner(a, offset + half));
        }
    } else {
        for (const vexa_profile::Vertex &v : vertices)
            points->push_back(ToOverlayCoordinates(osg::Vec3d(v.x, v.y, v.z), plane));
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(points.get());
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    colours->push_back(colour);
    geometry->setColorArray(colours.get(), osg::Array::BIND_OVERALL);
    const GLsizei count = static_cast<GLsizei>(points->size());
    if (band) {
        geometry->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, count));
    } else {
        geometry->addPrimitiveSet(new osg::DrawArrays(GL_LINE_STRIP, 0, count));
        // The points mark the vertices and are all that shows of a single-vertex list such as the
        // hover marker, since a strip of one vertex draws nothing.
        geometry->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, count));
    }
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    osg::StateSet *state = geode->getOrCreateStateSet();
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
    state->setAttribute(new osg::LineWidth(2.0f));
    state->setAttribute(new osg::Point(6.0f));
    // Without the depth test the overlay stays visible where the terrain would cover it.
    state->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
    state->setRenderBinDetails(band ? 7 : 8, "RenderBin");
    if (band) {
        state->setMode(GL_BLEND, osg::StateAttribute::ON);
        state->setAttribute(new osg::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA));
        // This hint replaces the bin set above: the band moves to bin 10 and is blended after the
        // lines of bin 8.
        state->setRenderingHint(osg::StateSet::TRANSPARENT_BIN);
    }
    parent->addChild(geode.get());
}

double SegmentDistance(double x, double y, double ax, double ay, double bx, double by)
{
    const double ux = bx - ax, uy = by - ay, length2 = ux * ux + uy * uy;
    // The foot of the perpendicular as a fraction of the segment, clamped to its ends. For (0,
    // 0)-(10, 0), the point (3, 4) gives t = 0.3 and distance 4; (13, 4) gives 1.3, clamped to 1,
    // and distance 5. A zero-length segment measures to its first end.
    double t = length2 > 0 ? ((x - ax) * ux + (y - ay) * uy) / length2 : 0.0;
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return std::hypot(x - ax - t * ux, y - ay - t * uy);
}

int PickProfileIndex(const std::vector<vexa_profile::Product> &profiles, const osg::Matrixd &toWindow, double x,
                     double y, double tolerance, const OverlayPlane &plane)
{
    // Starting at the tolerance with a strict comparison below means that a distance equal to it
    // is no hit, and that the earlier of two equally near profiles wins.
    double best = tolerance;
    int hit = -1;
    for (size_t i = 0; i < profiles.size(); ++i) {
        const vexa_profile::Product &p = profiles[i];
        if (!p.visible || p.vertices.size() < 2) continue;
        for (size_t k = 1; k < p.vertices.size(); ++k) {
            const vexa_profile::Vertex &va = p.vertices[k - 1], &vb = p.vertices[k];
            // Row vector times the matrix, divided by w (osg's Vec3d * Matrixd).
            const osg::Vec3d a = ToOverlayCoordinates(osg::Vec3d(va.x, va.y, va.z), plane) * toWindow;
            const osg::Vec3d b = ToOverlayCoordinates(osg::Vec3d(vb.x, vb.y, vb.z), plane) * toWindow;
            // Behind the eye the division by w mirrors a point into the window, so such a segment
            // could seem to pass through the click.
            if (!(a.z() >= 0 && a.z() <= 1 && b.z() >= 0 && b.z() <= 1)) continue;
            const double d = SegmentDistance(x, y, a.x(), a.y(), b.x(), b.y());
            if (d < best) {
                best = d;
                hit = static_cast<int>(i);
            }
        }
    }
    return hit;
}

// ---- The panel's overlay ------------------------------------------------------

void ProfilePanel::UpdateOverlay()
{
    FrameScene *scene = MainScene();
    if (!MainWindow() || !scene || !scene->viewer || !scene->sceneRoot) return;
    osg::Group *root = scene->sceneRoot->asGroup();
    if (!root) return;
    if (!overlay_) overlay_ = std::make_unique<ProfileOverlayNodes>();
    if (!overlay_->overlayGroup) overlay_->overlayGroup = new osg::Group;
    // The group is taken off every parent and added to the current root, so it hangs in the scene
    // once even if the root has changed.
    osg::ref_ptr<osg::Group> group = overlay_->overlayGroup;
    while (group->getNumParents() > 0) group->getParent(0)->removeChild(group.get());
    // This also takes out the hover marker; ShowSampleMarker adds a new one.
    group->removeChildren(0, group->getNumChildren());
    root->addChild(group.get());
    // The emptied group stays attached, so no profile is drawn in this mode.
    if (spectralMode) return;

    const OverlayPlane plane = CurrentOverlayPlane();
    const int selected = GetSelectedIndex();
    if (profilesShown) {
        for (size_t i = 0; i < profiles.size(); ++i) {
            const vexa_profile::Product &p = profiles[i];
            if (!p.visible) continue;
            if (static_cast<int>(i) == selected) {
                AddProfileGeode(group.get(), p.vertices, profile_colours::kSelected, false, 0, 0, plane);
                AddProfileGeode(group.get(), p.vertices, profile_colours::kBand, true, p.width, p.offset, plane);
            } else {
                AddProfileGeode(group.get(), p.vertices, profile_colours::kLine, false, 0, 0, plane);
            }
        }
    }
    // The draft does not depend on profilesShown: a line being drawn is visible while the stored
    // profiles are hidden.
    if (!templateProduct.vertices.empty()) {
        AddProfileGeode(group.get(), templateProduct.vertices, profile_colours::kSelected, false, 0, 0, plane);
        AddProfileGeode(group.get(), templateProduct.vertices, profile_colours::kBand, true, templateProduct.width,
                        templateProduct.offset, plane);
    }
    RequestMainRender();
}

void ProfilePanel::SetDraftLine(const std::vector<vexa_profile::Vertex> &vertices)
{
    // Only the vertices change; the width and offset chosen in the dialog stay and shape the
    // draft's band.
    templateProduct.vertices = vertices;
    UpdateOverlay();
}

void ProfilePanel::ShowSampleMarker(const vexa_profile::Sample &sample)
{
    if (!overlay_ || !overlay_->overlayGroup) return;
    // The previous marker goes first, so one station at a time is marked.
    if (overlay_->markerNode) overlay_->overlayGroup->removeChild(overlay_->markerNode.get());
    overlay_->markerNode = new osg::Group;
    AddProfileGeode(overlay_->markerNode.get(), {vexa_profile::Vertex{sample.x, sample.y, sample.z}},
                    profile_colours::kMarker, false, 0, 0);
    overlay_->overlayGroup->addChild(overlay_->markerNode.get());
    RequestMainRender();
}

// x and y are viewport pixels with y growing upwards, as computeWindowMatrix yields them.
bool ProfilePanel::PickProfile(double x, double y)
{
    FrameScene *scene = MainScene();
    if (!profilesShown || !scene || !scene->viewer) return false;
    osg::Camera *camera = scene->viewer->getCamera();
    if (!camera || !camera->getViewport()) return false;
    const osg::Matrixd toWindow =
        camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
    // Scaling 700 and dividing by 100 keeps fractions of a pixel that FromDIP would round away: 7
    // at normal scale, 10.5 at a scale of 1.5.
    const int r = PickProfileIndex(profiles, toWindow, x, y, FromDIP(700) / 100.0, CurrentOverlayPlane());
    if (r < 0) return false;
    grid->SetGridCursor(r, 0);
    grid->SelectRow(r);
    grid->MakeCellVisible(r, 0);
    // When the panel is a notebook page, that page is brought to the front to show the picked row.
    if (auto *book = wxDynamicCast(GetParent(), wxAuiNotebook)) {
        const int page = book->GetPageIndex(this);
        if (page != wxNOT_FOUND) book->SetSelection(static_cast<size_t>(page));
    }
    sceneSelection.kind = kSelectProfile;
    sceneSelection.objectId = profiles[static_cast<size_t>(r)].id;
    UpdateOverlay();
    return true;
}
