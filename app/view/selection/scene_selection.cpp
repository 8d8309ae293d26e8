/*
 * Defines the one shared selection, a live alias of its kind, and its reset.
 */
#include "view/selection/scene_selection.h"

SceneSelection sceneSelection;
int &g_selectionKind = sceneSelection.kind;

void SceneSelection::Clear()
{
    kind = kSelectNone;
    objectId = 0;
    subIndex = 0;
    points.clear();
    tileOutlines.clear();
}
