/*
 * Turns vertices placed in the view into ground points and one measured object, first in the
 * engine's memory and then in the geometry file, and takes them back when a write fails.
 * StoreDrawnObject finds the engine calls for its mode in a table, while StorePointObject calls
 * the point functions directly. Both return before adding anything if vexa_thread_finish reports a
 * busy context, and both fill in `change` only on success.
 */
#include "view/tools/drawing_store.h"

#include "view/tools/tool_modes.h"

namespace {

// The engine calls for one kind of object. StoreDrawnObject takes an insert result of 0 or less,
// or a save result of 0, as failure.
struct ObjectCalls {
    int (*insert)(vexa_t *, int, const int *);
    int (*save)(vexa_t *, int);
    int (*cal)(vexa_t *, int);  // null for curves: their length waits for an edit
    int (*remove)(vexa_t *, int);
    int addCode;
};

const ObjectCalls *CallsOf(int mode)
{
    static const ObjectCalls line{vexa_insert_line, vexa_save_insert_line, vexa_cal_line, vexa_remove_line,
                                  kChangeLineAdded};
    static const ObjectCalls pline{vexa_insert_pline, vexa_save_insert_pline, vexa_cal_pline, vexa_remove_pline,
                                   kChangePolylineAdded};
    static const ObjectCalls curve{vexa_insert_curve, vexa_save_insert_curve, nullptr, vexa_remove_curve,
                                   kChangeCurveAdded};
    static const ObjectCalls surface{vexa_insert_surface, vexa_save_insert_surface, vexa_cal_surface,
                                     vexa_remove_surface, kChangeSurfaceAdded};
    static const ObjectCalls pile{vexa_insert_pile, vexa_save_insert_pile, vexa_cal_pile, vexa_remove_pile,
                                  kChangePileAdded};
    switch (mode) {
    case kToolLine:
        return &line;
    case kToolPolyline:
        return &pline;
    case kToolCurve:
        return &curve;
    case kToolSurface:
        return &surface;
    case kToolPile:
        return &pile;
    default:
        return nullptr;
    }
}

int InsertGroundPoint(vexa_t *ctx, double x, double y, double z)
{
    wpt_t point{};
    point.x = x, point.y = y, point.z = z;
    return vexa_insert_gpt(ctx, &point);
}

// The ground points just added leave memory: they are the last of the
// id-sorted array, newest last.
void DropNewGroundPoints(vexa_t *ctx, const std::vector<int> &ids)
{
    // Newest first, because only the last element can be dropped. With ids 5, 6, 7 at the end, 7
    // goes, then 6, then 5; walking forwards would drop 7 alone. An id that is not last is passed
    // over.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        if (ctx->ngpt > 0 && ctx->gpt[ctx->ngpt - 1].id == *it) {
            wpt_t &last = ctx->gpt[ctx->ngpt - 1];
            safe_free(last.xpt);
            last = wpt_t{};
            --ctx->ngpt;
        }
}

}  // namespace

StoreOutcome StoreDrawnObject(vexa_t *ctx, int mode, const std::vector<ScenePoint> &vertices, bool closing,
                              SceneChange *change)
{
    const ObjectCalls *calls = CallsOf(mode);
    if (!ctx || !calls || static_cast<int>(vertices.size()) < MinimumVertices(mode)) return StoreOutcome::kNothing;
    // A job thread may be reading or rewriting the measurements.
    if (vexa_thread_finish(ctx)) return StoreOutcome::kBusy;
    std::vector<int> ids;
    ids.reserve(vertices.size() + 1);
    for (const ScenePoint &v : vertices) ids.push_back(InsertGroundPoint(ctx, v.x, v.y, v.z));
    // Three vertices with `closing` give four ids, the fourth a ground point of its own at the
    // first position.
    if (closing) ids.push_back(InsertGroundPoint(ctx, vertices.front().x, vertices.front().y, vertices.front().z));
    const int n = static_cast<int>(ids.size());
    const bool pointsSaved = vexa_save_insert_gpts(ctx, n, ids.data()) != 0;
    const int id = calls->insert(ctx, n, ids.data());
    if (!pointsSaved || id <= 0 || !calls->save(ctx, id)) {
        // Each write is one transaction: a failed one left the file as it
        // was. Ground-point rows already written go with a rewrite of the
        // measurements from memory once the new records are gone.
        if (id > 0) calls->remove(ctx, id);
        DropNewGroundPoints(ctx, ids);
        // Must follow both removals, since it writes what memory then holds. If the points were
        // not saved, there are no rows to clear.
        if (pointsSaved) vexa_export_geo(ctx);
        return StoreOutcome::kWriteFailed;
    }
    if (calls->cal) calls->cal(ctx, id);
    *change = SceneChange{};
    change->code = calls->addCode;
    change->objectId = id;
    return StoreOutcome::kStored;
}

StoreOutcome StorePointObject(vexa_t *ctx, const ScenePoint &hit, SceneChange *change)
{
    if (!ctx) return StoreOutcome::kNothing;
    if (vexa_thread_finish(ctx)) return StoreOutcome::kBusy;
    const int ground = InsertGroundPoint(ctx, hit.x, hit.y, hit.z);
    const int id = vexa_insert_point(ctx, ground);
    const bool pointSaved = vexa_save_insert_gpt(ctx, ground) != 0;
    // The object's row is tried only after its ground point was written.
    if (!pointSaved || id <= 0 || !vexa_save_insert_point(ctx, id)) {
        if (id > 0) vexa_remove_point(ctx, id);
        DropNewGroundPoints(ctx, {ground});
        if (pointSaved) vexa_export_geo(ctx);
        return StoreOutcome::kWriteFailed;
    }
    *change = SceneChange{};
    change->code = kChangePointAdded;
    change->objectId = id;
    return StoreOutcome::kStored;
}
