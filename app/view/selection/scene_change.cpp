#include "view/selection/scene_change.h"

SceneChangePlan PlanSceneChange(int code)
{
    SceneChangePlan plan;
    if (code == kChangeTiePoints || code == kChangeTiePointDeleted || code == kChangeTiePointsDeleted) {
        plan.layer = 2;
        plan.recomputeHome = code != kChangeTiePoints;
        return plan;
    }
    // The measured-object codes come in threes: add, update, remove.
    const struct {
        int add, layer, list;
    } kinds[] = {{kChangeLineAdded, 11, 1},
                 {kChangePointAdded, 10, 0},
                 {kChangePolylineAdded, 12, 2},
                 {kChangeSurfaceAdded, 14, 3},
                 {kChangePileAdded, 15, 4}};
    for (const auto &k : kinds)
        if (code >= k.add && code <= k.add + 2) {
            plan.layer = k.layer;
            plan.list = k.list;
            plan.listOperation = code - k.add + 1;
        }
    // Curves (18 to 20) and unknown codes change neither a layer nor a list.
    return plan;
}
