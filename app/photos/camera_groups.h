// The camera dialog's groups: each camera with the photos that use it, and
// the three regroupings (create a group from some photos of one, merge
// groups, split groups into one photo each). They change only the list; the
// engine learns of it when the dialog is confirmed.
#pragma once

#include <functional>
#include <vector>

#include <vexa.h>

struct CameraGroup {
    cam_t camera{};             // a copy; id -1 for a group made here
    std::vector<int> photoIds;  // in the order shown
};

// The engine's stored camera of a photo id, or nothing.
using StoredCameraOf = std::function<const cam_t *(int photoId)>;

// "Create Group": the photos at `rows` of group `group` leave it for a new
// group appended at the end (a group left empty is removed), their ids
// sorted, with a copy (id -1) of the stored camera of the smallest id. The
// new group's row; -1, changing nothing, when no row or no valid group is
// given.
int CreateCameraGroup(std::vector<CameraGroup> &groups, int group, std::vector<int> rows,
                      const StoredCameraOf &storedCamera);

// "Merge Group": the photos of every selected group join the lowest one,
// sorted; the others are removed. The target's row; -1 when none is selected.
int MergeCameraGroups(std::vector<CameraGroup> &groups, std::vector<int> rows);

// "Split Group": each selected group keeps its first photo; every other
// photo gets a new group (a copy of the group's camera, id -1) appended at
// the end. The first selected row; -1 when none is selected.
int SplitCameraGroups(std::vector<CameraGroup> &groups, std::vector<int> rows);

// The groups of a context: its photos in array order, each joining the group
// of its camera (a group per camera, in the order of first use; a camera no
// photo uses has none). Photos whose camera is gone share a group per missing
// id with a default camera (id -1, the photo's size) that "Ok" writes as a
// new camera.
std::vector<CameraGroup> BuildCameraGroups(vexa_t *ctx);

// Writes the groups back: each group's camera over the engine's (id 1 or
// more) or as a new camera, every photo of a group pointed at it, then the
// cameras no photo uses removed. The project file is not written.
void WriteCameraGroups(vexa_t *ctx, const std::vector<CameraGroup> &groups);
