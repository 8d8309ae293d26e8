/*
 * Draws the selected item again in highlight colours and reports which page belongs to it.
 * BuildSelectionHighlight switches on the kind of selection and hands photos, tie points and
 * stored objects to AddPhoto, AddTiePoint and AddObject, which look the id up in the engine anew
 * and append drawables to one shared geode. Selected point sets and tile outlines are drawn from
 * coordinates that the selection carries. Positions are made relative to in.origin, so the node
 * above the geode has to apply that translation.
 */
#include "view/overlays/selection_highlight.h"

#include <vector>

#include <osg/Depth>
#include <osg/Geometry>
#include <osg/LineWidth>
#include <osg/Point>
#include <osg/PolygonMode>
#include <osg/ShapeDrawable>

#include "view/markers/camera_markers.h"
#include "view/overlays/object_layers.h"
#include "view/selection/scene_selection.h"

namespace {

const osg::Vec4 kRed(1.0f, 0.0f, 0.0f, 1.0f);
const osg::Vec4 kGreen(0.0f, 1.0f, 0.0f, 1.0f);
const osg::Vec4 kBlue(0.0f, 0.0f, 1.0f, 1.0f);
const osg::Vec4 kDarkRed(0.6f, 0.0f, 0.0f, 1.0f);
const osg::Vec4 kDarkGreen(0.0f, 0.6f, 0.0f, 1.0f);
const osg::Vec4 kTranslucentBlue(0.0f, 0.0f, 1.0f, 0.3f);

void AddSphere(osg::Geode &geode, const osg::Vec3d &at, const osg::Vec3d &origin, float radius)
{
    osg::ref_ptr<osg::ShapeDrawable> sphere =
        new osg::ShapeDrawable(new osg::Sphere(osg::Vec3f(at - origin), radius));
    sphere->setColor(kRed);
    // DYNAMIC makes a threaded viewer finish drawing the sphere before the next frame's update may
    // change it.
    sphere->setDataVariance(osg::Object::DYNAMIC);
    sphere->setUseDisplayList(false);
    sphere->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    geode.addDrawable(sphere);
}

void SetPolygonMode(osg::Geometry &g, osg::PolygonMode::Mode mode)
{
    g.getOrCreateStateSet()->setAttribute(new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK, mode));
}

// The kind decides which engine lookup receives the id. Any other kind gives null, and AddObject
// then draws no outline.
geo_t *FindObject(vexa_t *ctx, int kind, int id)
{
    switch (kind) {
    case kSelectLine:
        return vexa_get_line(ctx, id);
    case kSelectPolyline:
        return vexa_get_pline(ctx, id);
    case kSelectSurface:
        return vexa_get_surface(ctx, id);
    case kSelectPile:
        return vexa_get_pile(ctx, id);
    default:
        return nullptr;
    }
}

void AddPhoto(vexa_t *ctx, const SceneSelection &s, const HighlightInputs &in, osg::Geode &geode)
{
    const pht_t *photo = s.objectId > 0 ? vexa_get_pht(ctx, s.objectId) : nullptr;
    if (!photo) return;
    exori_t e{};
    // With oriented photos shown and scale 1, ori is used. Otherwise pos can stand in, so a photo
    // with another scale still gets a marker while positions are shown and in use.
    if (in.orientedShown && photo->scale == 1) {
        e = photo->ori;
    } else if (in.posShown && ctx->poscfg.usepos) {
        e = photo->pos;
        // Here e is a copy, so the photo keeps its stored values. A pose with xs 0 counts as
        // absent and has to skip the transform, which could make xs nonzero and carry it past the
        // check below.
        if (e.xs != 0 && ctx->nctrl >= 3) transform_exori(1.0, &ctx->ext_align, &e);
    }
    if (e.xs == 0) return;
    const cam_t *camera = vexa_get_cam(ctx, photo->icam);
    if (!camera) return;
    // The figure relative to the layer's origin: the rotation does not
    // depend on the position.
    const double pose[6] = {e.xs - in.origin.x(), e.ys - in.origin.y(), e.zs - in.origin.z(), e.phi, e.omega, e.kapa};
    AddOrientationMarker(&geode, camera->calib, pose, in.markerSize, kRed);
}

void AddTiePoint(vexa_t *ctx, const SceneSelection &s, const HighlightInputs &in, osg::Geode &geode)
{
    const wpt_t *p = s.objectId > 0 ? vexa_get_wpt(ctx, s.objectId) : nullptr;
    if (!p) return;
    const osg::Vec3d at(p->x, p->y, p->z);
    AddSphere(geode, at, in.origin, in.markerSize / 12.0f);
    if (!in.orientedShown) return;
    std::vector<osg::Vec3d> rays;
    for (int i = 0; i < p->nxpt; ++i) {
        const pht_t *photo = vexa_get_pht(ctx, p->xpt[i].iphoto);
        // Skipping happens before either end is pushed, so the list stays in pairs. A point
        // measured in three photos, two of them with scale 1, gives four vertices: two rays from
        // the point to the photo positions.
        if (!photo || photo->scale != 1) continue;
        rays.push_back(at);
        rays.emplace_back(photo->ori.xs, photo->ori.ys, photo->ori.zs);
    }
    geode.addDrawable(OverlayGeometry(rays, in.origin, kGreen, GL_LINES));
}

// Appends in a fixed order: the outline, then the surface's fill or the pile's mesh and base
// plane, then the marked vertex. A drawable may end up with no vertices and is still added, for
// example the outline of an object whose points are gone.
void AddObject(vexa_t *ctx, const SceneSelection &s, const HighlightInputs &in, osg::Geode &geode)
{
    if (const geo_t *object = s.objectId >= 1 ? FindObject(ctx, s.kind, s.objectId) : nullptr) {
        const bool closed = s.kind == kSelectSurface || s.kind == kSelectPile;
        osg::ref_ptr<osg::Geometry> outline =
            OverlayGeometry(ObjectSegments(ctx, *object, closed), in.origin, kRed, GL_LINES);
        outline->getOrCreateStateSet()->setAttributeAndModes(new osg::LineWidth(4.0f), osg::StateAttribute::ON);
        geode.addDrawable(outline);
        if (s.kind == kSelectSurface && object->tris) {
            std::vector<osg::Vec3d> corners;
            for (int t = 0; t < object->ntri; ++t) {
                // A triangle with a corner the engine does not have is left out.
                osg::Vec3d tri[3];
                bool whole = true;
                // Stops at the first corner that fails, so a partly filled tri is never copied
                // into corners.
                for (int k = 0; k < 3 && whole; ++k) {
                    const int index = object->tris[3 * t + k];
                    // A surface's tris hold positions within its own pts, so the index is checked
                    // against npt first and then translated into a ground point id.
                    const wpt_t *p = index >= 0 && index < object->npt ? vexa_get_gpt(ctx, object->pts[index]) : nullptr;
                    if (p) tri[k] = osg::Vec3d(p->x, p->y, p->z);
                    whole = p != nullptr;
                }
                if (whole) corners.insert(corners.end(), tri, tri + 3);
            }
            osg::ref_ptr<osg::Geometry> fill = OverlayGeometry(corners, in.origin, kDarkRed, GL_TRIANGLES);
            SetPolygonMode(*fill, osg::PolygonMode::FILL);
            geode.addDrawable(fill);
        }
        if (s.kind == kSelectPile) {
            std::vector<osg::Vec3d> mesh;
            for (int t = 0; object->tris && object->exs && t < object->ntri; ++t)
                for (int k = 0; k < 3; ++k) {
                    const int index = object->tris[3 * t + k];
                    if (index < 0 || index >= object->nex) continue;
                    // A pile's tris index exs instead of pts, with three doubles per vertex: index
                    // 2 reads exs[6], exs[7] and exs[8].
                    mesh.emplace_back(object->exs[3 * index], object->exs[3 * index + 1], object->exs[3 * index + 2]);
                }
            mesh.resize(mesh.size() / 3 * 3);
            osg::ref_ptr<osg::Geometry> wire = OverlayGeometry(mesh, in.origin, kDarkRed, GL_TRIANGLES);
            SetPolygonMode(*wire, osg::PolygonMode::LINE);
            geode.addDrawable(wire);
            double *buffer = nullptr;
            const int n = pile_get_base_plane(ctx, object, &buffer);
            std::vector<osg::Vec3d> base;
            // Here n counts triangles of three vertices with three doubles each, so n = 2 reads 18
            // values. A null buffer leaves the plane empty.
            for (int i = 0; buffer && i < 3 * n; ++i) base.emplace_back(buffer[3 * i], buffer[3 * i + 1], buffer[3 * i + 2]);
            // The engine's guarded heap gave the buffer; it takes it back.
            safe_free(buffer);
            osg::ref_ptr<osg::Geometry> plane = OverlayGeometry(base, in.origin, kDarkGreen, GL_TRIANGLES);
            SetPolygonMode(*plane, osg::PolygonMode::FILL);
            geode.addDrawable(plane);
        }
    }
    // Does not depend on the object lookup above, so a vertex stays marked when objectId has
    // become -1.
    if (s.subIndex >= 1)
        if (const wpt_t *p = vexa_get_gpt(ctx, s.subIndex)) {
            osg::ref_ptr<osg::Geometry> mark = OverlayGeometry({{p->x, p->y, p->z}}, in.origin, kRed, GL_POINTS);
            mark->getOrCreateStateSet()->setAttribute(new osg::Point(8.0f));
            geode.addDrawable(mark);
        }
}

}  // namespace

// Writes *page on every call, even with a null ctx, so page must not be null; -1 means that no
// page belongs to the selection. Lines, polylines, surfaces and piles set their page before the
// lookup and keep it with a stale id, while a photo has to be found first.
osg::ref_ptr<osg::Geode> BuildSelectionHighlight(vexa_t *ctx, const SceneSelection &s, const HighlightInputs &in,
                                                 int *page)
{
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    // Over the stored object it marks, which lies at the same depth.
    geode->getOrCreateStateSet()->setAttributeAndModes(new osg::Depth(osg::Depth::LEQUAL), osg::StateAttribute::ON);
    *page = -1;
    if (!ctx) return geode;
    switch (s.kind) {
    case kSelectPhoto:
        if (s.objectId <= 0 || !vexa_get_pht(ctx, s.objectId)) break;
        AddPhoto(ctx, s, in, *geode);
        *page = 0;
        break;
    case kSelectTiePoint:
        AddTiePoint(ctx, s, in, *geode);
        break;
    case kSelectPickedPosition:
        // The id only tells whether there is a position to show; the coordinates come from the
        // selection.
        if (s.objectId >= 1)
            AddSphere(*geode, osg::Vec3d(s.pickedPosition[0], s.pickedPosition[1], s.pickedPosition[2]), in.origin,
                      in.markerSize / 12.0f);
        break;
    case kSelectTiePoints:
    case kSelectDensePoints:
        if (!s.points.empty()) {
            std::vector<osg::Vec3d> points;
            for (const SelectedPoint &p : s.points) points.emplace_back(p.x, p.y, p.z);
            osg::ref_ptr<osg::Geometry> g = OverlayGeometry(points, in.origin, kBlue, GL_POINTS);
            g->getOrCreateStateSet()->setAttribute(new osg::Point(8.0f));
            geode->addDrawable(g);
        }
        break;
    case kSelectLine:
        *page = 3;
        AddObject(ctx, s, in, *geode);
        break;
    case kSelectPolyline:
        *page = 4;
        AddObject(ctx, s, in, *geode);
        break;
    case kSelectSurface:
        *page = 5;
        AddObject(ctx, s, in, *geode);
        break;
    case kSelectPile:
        *page = 6;
        AddObject(ctx, s, in, *geode);
        break;
    case kSelectPointObject:
        if (s.objectId >= 1) {
            *page = 2;
            // The object holds just the id of its ground point. If either lookup fails, no sphere
            // is added but the page remains 2.
            if (const geo_t *object = vexa_get_point(ctx, s.objectId))
                if (const wpt_t *p = vexa_get_gpt(ctx, object->npt))
                    AddSphere(*geode, osg::Vec3d(p->x, p->y, p->z), in.origin, in.markerSize / 12.0f);
        }
        break;
    case kSelectTinTriangles:
    case kSelectTexTriangles:
    {
        // Every outline in one drawable, each as the fan a polygon is drawn
        // as: an outline over a fine mesh has thousands of pieces, and a
        // drawable each made as many draw calls per frame.
        std::vector<osg::Vec3d> fans;
        // An outline of four points gives k = 1 and 2, hence the triangles (0, 1, 2) and (0, 2,
        // 3). Fewer than three points give nothing, and writing k + 1 < size() avoids the unsigned
        // wrap that size() - 1 would have on an empty outline.
        for (const TileOutline &t : s.tileOutlines)
            for (size_t k = 1; k + 1 < t.outline.size(); ++k)
                for (const SelectedPoint *p : {&t.outline[0], &t.outline[k], &t.outline[k + 1]})
                    fans.emplace_back(p->x, p->y, p->z);
        if (fans.empty()) break;
        osg::ref_ptr<osg::Geometry> g = OverlayGeometry(fans, in.origin, kTranslucentBlue, GL_TRIANGLES);
        SetPolygonMode(*g, osg::PolygonMode::FILL);
        geode->addDrawable(g);
        break;
    }
    default:
        break;  // nothing, a curve and a profile have no highlight
    }
    return geode;
}
