/*
 * Edits one measured point on a private copy and writes it back to the engine on request.
 * SetObject lists an object's points, LoadPoint fills editPoint_ with the stored observations
 * followed by predicted ones, AddImagePoint and DeleteRows change that copy, and Apply merges it
 * into the engine's point, stores it and loads it again. editPoint_.xpt and photoRows_ run in
 * parallel, so a change in the length of one must be matched in the other. Loading a point also
 * rewrites the global sceneSelection.
 */
#include "measure/measure_edit_model.h"

#include <algorithm>
#include <cstring>

#include "measure/measure_kind.h"
#include "view/selection/scene_selection.h"

std::string PhotoDisplayName(vexa_t *ctx, int photoId)
{
    const pht_t *photo = ctx ? vexa_get_pht(ctx, photoId) : nullptr;
    if (!photo) return {};
    // strnlen stops at the array's end, so a path that fills the whole field without a terminator
    // is still read within bounds.
    std::string name(photo->path, strnlen(photo->path, sizeof photo->path));
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // The folders must be gone before this search, or a dot in a folder name would cut too early:
    // "/a.b/c.tif.jpg" becomes "c.tif.jpg", then "c".
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

namespace {

// A zero-filled point that owns its observations on the engine's heap.
struct ScratchPoint {
    wpt_t point{};
    ~ScratchPoint() { safe_free(point.xpt); }
};

// Matches measured and predicted observations alike. The result points into the point's own array,
// so use it before adding or removing observations.
const xpt_t *FindObservation(const wpt_t &point, int photoId)
{
    for (int i = 0; i < point.nxpt; ++i)
        if (point.xpt[i].iphoto == photoId) return &point.xpt[i];
    return nullptr;
}

}  // namespace

// Keeps the address of the caller's context pointer, not its value, so each Context() call sees
// the current one. That value may be null, the address may not.
MeasureEditModel::MeasureEditModel(vexa_t *const *context) : context_(context) {}

MeasureEditModel::~MeasureEditModel() { safe_free(editPoint_.xpt); }

// Tie points and ground points have separate id spaces, and the loaded kind decides which is
// searched. An unknown kind falls back to tie points. The engine keeps ownership of the result.
wpt_t *MeasureEditModel::EnginePoint(int id) const
{
    vexa_t *ctx = Context();
    if (!ctx || id < 1) return nullptr;
    const MeasureKind *kind = FindMeasureKind(objectKind_);
    return kind && !kind->tiePoints ? vexa_get_gpt(ctx, id) : vexa_get_wpt(ctx, id);
}

void MeasureEditModel::AppendPointRow(int id, const std::string &label, const wpt_t *point)
{
    PointRow row;
    row.pointId = id;
    row.label = label;
    // A point the engine does not hold still gets its row, with hasCoordinates left false.
    if (point) {
        row.hasCoordinates = true;
        row.x = point->x, row.y = point->y, row.z = point->z;
    }
    pointRows_.push_back(row);
}

void MeasureEditModel::SetObject(int kind, int object, int point)
{
    pointRows_.clear();
    photoRows_.clear();
    nextPhotoNumber_ = 1;
    objectKind_ = kind;
    objectId_ = object;
    // An id below 1 means no point is loaded. Only the count is reset: the xpt array stays
    // allocated and the destructor frees it.
    editPoint_.id = -1;
    editPoint_.nxpt = 0;
    selectedPointRow_ = -1;
    vexa_t *ctx = Context();
    if (!ctx) return;
    const MeasureKind *measureKind = FindMeasureKind(kind);
    if (!measureKind) return;
    switch (kind) {
    case kMeasureTiePoint:
        if (point >= 1) {
            const wpt_t *w = vexa_get_wpt(ctx, point);
            AppendPointRow(point, std::to_string(point), w);
            if (w) {
                LoadPoint(w);
                selectedPointRow_ = 0;
            }
        }
        break;
    case kMeasurePointObject:
        if (object >= 1) {
            if (const geo_t *g = vexa_get_point(ctx, object)) {
                const int ground = g->npt;  // a point object keeps its ground point's id here
                const wpt_t *w = vexa_get_gpt(ctx, ground);
                AppendPointRow(ground, std::to_string(ground), w);
                if (w) LoadPoint(w);
                selectedPointRow_ = 0;
            }
        }
        break;
    // Kinds from here on only list their points. None is loaded until LoadPointRow is called.
    case kMeasureControlPoints:
        for (int i = 0; i < ctx->nctrl; ++i) {
            const ctrl_t &c = ctx->ctrl[i];
            AppendPointRow(c.wid, std::string(c.name, strnlen(c.name, sizeof c.name)), vexa_get_wpt(ctx, c.wid));
        }
        break;
    case kMeasureScaleBar:
        // The caller passes a position in the scale-bar array; anything else
        // lists nothing.
        if (object >= 0 && object < ctx->nscale) {
            const scale_t bar = ctx->scale[object];
            AppendPointRow(bar.left, "Left", vexa_get_wpt(ctx, bar.left));
            AppendPointRow(bar.right, "Right", vexa_get_wpt(ctx, bar.right));
        }
        break;
    default:
        if (const geo_t *g = measureKind->object(ctx, object)) {
            // A negative count would give a reversed range, so it is raised to 0 and lists
            // nothing.
            const std::vector<int> ids(g->pts, g->pts + std::max(0, g->npt));
            for (int id : ids) AppendPointRow(id, std::to_string(id), vexa_get_gpt(ctx, id));
        }
        break;
    }
}

void MeasureEditModel::AppendObservation(const xpt_t &observation)
{
    xpt_t copy = observation;
    // If the observation cannot be added, no photo row is added either and no number is used up,
    // which keeps both lists the same length.
    if (!vexa_add_xpt2wpt(&editPoint_, &copy)) return;
    photoRows_.push_back({nextPhotoNumber_++, copy.iphoto, PhotoDisplayName(Context(), copy.iphoto)});
}

void MeasureEditModel::LoadPoint(const wpt_t *point)
{
    vexa_t *ctx = Context();
    if (!point || !ctx) return;
    // The engine's point may move when its array grows; work on a copy.
    const wpt_t source = *point;
    // The struct copy above still shares the engine's xpt array, so the observations themselves
    // are copied here.
    std::vector<xpt_t> observations(source.xpt, source.xpt + std::max(0, source.nxpt));
    photoRows_.clear();
    nextPhotoNumber_ = 1;
    editPoint_.id = source.id;
    editPoint_.type = source.type;
    editPoint_.code = source.code;
    editPoint_.x = source.x, editPoint_.y = source.y, editPoint_.z = source.z;
    editPoint_.nxpt = 0;
    for (xpt_t observation : observations) {
        // Whatever code the engine stored, its observations count as measured here. AddImagePoint
        // intersects code 1 rows only, and Apply does not add code 0 rows.
        observation.code = 1;
        AppendObservation(observation);
    }
    // Has to run before the loop below, which projects editPoint_ as this call leaves it.
    if (objectKind_ == kMeasureControlPoints) vexa_predict_ctrl(ctx, &editPoint_);
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &photo = ctx->pht[i];
        if (!photo.scale && !ctx->poscfg.usepos) continue;
        // Each photo gets at most one row and the measured one wins. With photos 1 to 4 and
        // measurements in 2 and 4, the rows are 2, 4, then 1 and 3 if they project.
        if (FindObservation(editPoint_, photo.id)) continue;
        xpt_t predicted{};
        predicted.iphoto = photo.id;
        if (vexa_project(ctx, &editPoint_, &predicted)) AppendObservation(predicted);
    }
    const MeasureKind *kind = FindMeasureKind(objectKind_);
    // Tie-point kinds select the point itself. The others select the object and name the point in
    // subIndex.
    if (kind && kind->tiePoints) {
        sceneSelection.kind = kSelectTiePoint;
        sceneSelection.objectId = editPoint_.id;
        sceneSelection.subIndex = -1;
    } else if (kind) {
        sceneSelection.kind = kind->selectionKind;
        sceneSelection.objectId = objectId_;
        sceneSelection.subIndex = editPoint_.id;
    }
    sceneSelection.points.clear();
}

void MeasureEditModel::LoadPointRow(int row)
{
    if (row < 0 || row >= static_cast<int>(pointRows_.size())) return;
    selectedPointRow_ = row;
    LoadPoint(EnginePoint(pointRows_[row].pointId));
}

int MeasureEditModel::LoadedPointRow() const { return selectedPointRow_; }

int MeasureEditModel::PhotoRowOf(int photoId) const
{
    for (int i = 0; i < editPoint_.nxpt; ++i)
        if (editPoint_.xpt[i].iphoto == photoId) return i;
    return -1;
}

void MeasureEditModel::UpdatePointRow(int row, double x, double y, double z)
{
    // Row -1, meaning no selected row, is ignored here, so callers pass selectedPointRow_
    // unchecked.
    if (row < 0 || row >= static_cast<int>(pointRows_.size())) return;
    PointRow &r = pointRows_[row];
    r.hasCoordinates = true;
    r.x = x, r.y = y, r.z = z;
}

int MeasureEditModel::AddImagePoint(int photoId, double x, double y, bool *intersected)
{
    if (intersected) *intersected = false;
    pending_ = true;
    int row = PhotoRowOf(photoId);
    if (row >= 0) {
        // A predicted row becomes measured in place and keeps its position and number.
        xpt_t &o = editPoint_.xpt[row];
        o.u = x, o.v = y, o.code = 1;
    } else {
        xpt_t mark{};
        mark.code = 1;
        mark.iphoto = photoId;
        mark.u = x, mark.v = y;
        row = editPoint_.nxpt;
        AppendObservation(mark);
        if (editPoint_.nxpt == row) return -1;  // the array could not grow
    }
    // The measured observations alone, this photo's position among them.
    ScratchPoint scratch;
    int position = -1;
    for (int i = 0; i < editPoint_.nxpt; ++i) {
        if (editPoint_.xpt[i].code != 1) continue;
        // Predicted rows are left out of scratch, so positions differ: with codes 1, 0, 1 and row
        // 2, position is 1.
        if (i == row) position = scratch.point.nxpt;
        xpt_t copy = editPoint_.xpt[i];
        vexa_add_xpt2wpt(&scratch.point, &copy);
    }
    vexa_t *ctx = Context();
    // With fewer than two measured rows the old coordinates stay, and the mark is kept for a later
    // call.
    if (scratch.point.nxpt >= 2 && ctx) {
        vexa_coord(ctx, &scratch.point, 1);
        editPoint_.x = scratch.point.x, editPoint_.y = scratch.point.y, editPoint_.z = scratch.point.z;
        if (position >= 0) {
            editPoint_.xpt[row].u1 = scratch.point.xpt[position].u1;
            editPoint_.xpt[row].v1 = scratch.point.xpt[position].v1;
        }
        // Measured rows show their residuals from the intersection; the
        // predicted ones follow the new position, inside the photo or not.
        for (int i = 0, m = 0; i < editPoint_.nxpt; ++i) {
            xpt_t &o = editPoint_.xpt[i];
            if (o.code == 1) {
                // Works because scratch was filled in the same row order: the m-th measured row
                // matches scratch entry m.
                const xpt_t &fitted = scratch.point.xpt[m++];
                o.u1 = fitted.u1, o.v1 = fitted.v1;
            } else if (o.code == 0) {
                vexa_project(ctx, &scratch.point, &o);
            }
        }
        UpdatePointRow(selectedPointRow_, scratch.point.x, scratch.point.y, scratch.point.z);
        if (intersected) *intersected = true;
    }
    return row;
}

void MeasureEditModel::DeleteRows(std::vector<int> rows)
{
    // Rows go from the highest down, once each. For {3, 1, 3}, row 3 is removed and then row 1;
    // removing 1 first would shift row 3 to 2, and a repeated 3 would delete its successor.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    bool removed = false;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const int row = *it;
        if (row < 0 || row >= editPoint_.nxpt) continue;
        vexa_remove_xpt2wpt(&editPoint_, editPoint_.xpt[row].iphoto);
        photoRows_.erase(photoRows_.begin() + row);
        removed = true;
    }
    // Coordinates are not recalculated here; that waits for the next AddImagePoint or Apply.
    if (removed) pending_ = true;
}

bool MeasureEditModel::Apply(SceneChange *change)
{
    vexa_t *ctx = Context();
    const MeasureKind *kind = FindMeasureKind(objectKind_);
    wpt_t *point = editPoint_.id >= 1 ? EnginePoint(editPoint_.id) : nullptr;
    if (!ctx || !kind || !point) {
        pending_ = false;
        return false;
    }
    const int id = point->id;
    // Runs backwards because a removal shifts the entries after it. If the engine has photos 1, 2,
    // 3 and the copy has 1, 2, a marked 4 and a predicted 5, this loop drops 3 and the next adds 4
    // but not 5.
    for (int i = point->nxpt - 1; i >= 0; --i) {
        if (const xpt_t *edited = FindObservation(editPoint_, point->xpt[i].iphoto)) {
            point->xpt[i].u = edited->u;
            point->xpt[i].v = edited->v;
        } else {
            vexa_remove_xpt2wpt(point, point->xpt[i].iphoto);
        }
    }
    for (int i = 0; i < editPoint_.nxpt; ++i) {
        xpt_t copy = editPoint_.xpt[i];
        if (copy.code == 0 || FindObservation(*point, copy.iphoto)) continue;
        vexa_add_xpt2wpt(point, &copy);
    }
    // A failed intersection (fewer than two usable observations, a bad
    // fit) keeps the point where it was: the engine would otherwise store
    // it at the origin and every object over it with it.
    const wpt_t before = *point;
    if (!vexa_coord(ctx, point, 1)) {
        point->x = before.x, point->y = before.y, point->z = before.z;
        point->m = before.m, point->mx = before.mx, point->my = before.my, point->mz = before.mz;
        point->coord = before.coord;
    }
    SceneChange result;
    if (kind->tiePoints) {
        vexa_save_update_wpt(ctx, id);
        vexa_update_vis(ctx);
        result.code = kChangeTiePoints;
        result.objectId = id;
    } else {
        vexa_save_update_gpt(ctx, id);
        // Runs after the point has its new position, since the object is recomputed from its
        // points. Kinds without a recompute function skip this.
        if (kind->recompute) kind->recompute(ctx, objectId_);
        result.code = kind->updateCode;
        result.objectId = objectId_;
    }
    // Written only on this path; the early return above leaves the caller's value untouched.
    if (change) *change = result;
    // The photo rows show what was stored.
    const wpt_t *stored = EnginePoint(id);
    // Reloading projects the predicted rows from the stored position and restarts the photo
    // numbers at 1.
    LoadPoint(stored);
    if (stored) UpdatePointRow(selectedPointRow_, stored->x, stored->y, stored->z);
    pending_ = false;
    return true;
}

int MeasureEditModel::GetImageMark(int photoId, double *x, double *y, std::string *label) const
{
    if (editPoint_.id < 1) return -1;
    const xpt_t *o = FindObservation(editPoint_, photoId);
    if (!o) return 0;
    if (x) *x = o->u;
    if (y) *y = o->v;
    if (label) {
        // A type 3 point is named through the control entry whose wid matches. Without a match the
        // label keeps its earlier content and the result is still 1.
        if (editPoint_.type == 3) {
            vexa_t *ctx = Context();
            for (int i = 0; ctx && i < ctx->nctrl; ++i)
                if (ctx->ctrl[i].wid == editPoint_.id) {
                    *label = std::string(ctx->ctrl[i].name, strnlen(ctx->ctrl[i].name, sizeof ctx->ctrl[i].name));
                    return 1;
                }
        } else {
            *label = std::to_string(editPoint_.id);
        }
    }
    return 1;
}

void MeasureEditModel::Clear()
{
    pointRows_.clear();
    photoRows_.clear();
    nextPhotoNumber_ = 1;
    objectKind_ = -1;
    editPoint_.nxpt = 0;
    // 0 counts as not loaded, just like the -1 set by SetObject, because the checks test for ids
    // of at least 1.
    editPoint_.id = 0;
    pending_ = false;
    selectedPointRow_ = -1;
}
