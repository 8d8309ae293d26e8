// The measurement panel's edit state without its display: the object's
// points, the copy of the point being edited with its measured (code 1) and
// predicted (code 0) observations, the marks, deletions and the apply that
// intersects, stores and recomputes. Observation i of the edited point is
// photo row i, always. GUI thread only; the engine context is read through
// the pointer given (the program's one context).
#pragma once

#include <string>
#include <vector>

#include <vexa.h>

#include "view/selection/scene_change.h"

// The display name of a photo: its path after the last '/' or '\', cut
// before the first dot; empty for an unknown photo.
std::string PhotoDisplayName(vexa_t *ctx, int photoId);

class MeasureEditModel {
public:
    struct PointRow {
        int pointId = 0;
        std::string label;  // the id, a control point's name, "Left" or "Right"
        bool hasCoordinates = false;
        double x = 0, y = 0, z = 0;
    };
    struct PhotoRow {
        int number = 0;  // the "Index" text, not renumbered after deletions
        int photoId = 0;
        std::string name;
    };

    explicit MeasureEditModel(vexa_t *const *context);
    ~MeasureEditModel();
    MeasureEditModel(const MeasureEditModel &) = delete;
    MeasureEditModel &operator=(const MeasureEditModel &) = delete;

    // Lists the object's points; kinds 0 and 1 also load their point. An
    // invalid scale-bar index (kind 8) or unknown object lists nothing.
    void SetObject(int kind, int object, int point);
    // Makes the edited point a copy of the engine's point (null: nothing)
    // with its measured observations and the predicted ones, and sets the
    // program's selection.
    void LoadPoint(const wpt_t *point);
    // Loads the point of that row of the point list (no question asked).
    void LoadPointRow(int row);
    // The engine's point of that id for the loaded kind.
    wpt_t *EnginePoint(int id) const;

    // A mark in a photo: the row it is in (turned measured or appended).
    // From two measured observations on, the point is intersected again,
    // the residuals rewritten and the predicted rows moved; `intersected`
    // tells whether that happened.
    int AddImagePoint(int photoId, double x, double y, bool *intersected = nullptr);
    // Removes the observations of these photo rows.
    void DeleteRows(std::vector<int> rows);
    // Merges the edits into the engine's point, intersects, stores,
    // recomputes the object and reloads the point. False (and nothing
    // changed but the pending flag) when the engine does not hold the point.
    bool Apply(SceneChange *change);
    // -1 no point loaded, 0 no observation in that photo, 1 with its u, v and
    // the label (id, or a control point's name for a type-3 point).
    int GetImageMark(int photoId, double *x, double *y, std::string *label) const;
    // Empties everything but the object id.
    void Clear();

    int ObjectKind() const { return objectKind_; }
    int ObjectId() const { return objectId_; }
    bool Pending() const { return pending_; }
    void SetPending(bool pending) { pending_ = pending; }
    bool PointLoaded() const { return editPoint_.id >= 1; }
    const wpt_t &EditPoint() const { return editPoint_; }
    const std::vector<PointRow> &PointRows() const { return pointRows_; }
    const std::vector<PhotoRow> &PhotoRows() const { return photoRows_; }
    // The point row of the loaded point, -1 none.
    int LoadedPointRow() const;
    // The photo row of a photo, -1 none.
    int PhotoRowOf(int photoId) const;
    // Rewrites a point row's coordinates from the engine's point.
    void UpdatePointRow(int row, double x, double y, double z);

private:
    vexa_t *Context() const { return *context_; }
    void AppendPointRow(int id, const std::string &label, const wpt_t *point);
    void AppendObservation(const xpt_t &observation);

    vexa_t *const *context_;
    int objectKind_ = -1;
    int objectId_ = -1;
    bool pending_ = false;
    std::vector<PointRow> pointRows_;
    std::vector<PhotoRow> photoRows_;
    int nextPhotoNumber_ = 1;
    wpt_t editPoint_{};
    int selectedPointRow_ = -1;
};
