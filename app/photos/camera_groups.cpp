// The camera dialog's regroupings.
#include "photos/camera_groups.h"

#include <algorithm>

namespace {

// Valid rows below `size`, ascending, each once.
std::vector<int> Rows(std::vector<int> rows, size_t size)
{
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [size](int r) { return r < 0 || static_cast<size_t>(r) >= size; }),
               rows.end());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

}  // namespace

int CreateCameraGroup(std::vector<CameraGroup> &groups, int group, std::vector<int> rows,
                      const StoredCameraOf &storedCamera)
{
    if (group < 0 || static_cast<size_t>(group) >= groups.size()) return -1;
    std::vector<int> &ids = groups[static_cast<size_t>(group)].photoIds;
    rows = Rows(std::move(rows), ids.size());
    if (rows.empty()) return -1;
    CameraGroup created;
    for (int r : rows) created.photoIds.push_back(ids[static_cast<size_t>(r)]);
    std::sort(created.photoIds.begin(), created.photoIds.end());
    if (const cam_t *stored = storedCamera ? storedCamera(created.photoIds.front()) : nullptr)
        created.camera = *stored;
    else
        created.camera = groups[static_cast<size_t>(group)].camera;  // the photo's camera is gone: the group's
    created.camera.id = -1;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) ids.erase(ids.begin() + *it);
    if (ids.empty()) groups.erase(groups.begin() + group);
    groups.push_back(std::move(created));
    return static_cast<int>(groups.size()) - 1;
}

int MergeCameraGroups(std::vector<CameraGroup> &groups, std::vector<int> rows)
{
    rows = Rows(std::move(rows), groups.size());
    if (rows.empty()) return -1;
    std::vector<int> &target = groups[static_cast<size_t>(rows.front())].photoIds;
    for (size_t k = 1; k < rows.size(); ++k) {
        const std::vector<int> &other = groups[static_cast<size_t>(rows[k])].photoIds;
        target.insert(target.end(), other.begin(), other.end());
    }
    std::sort(target.begin(), target.end());
    for (size_t k = rows.size(); k-- > 1;) groups.erase(groups.begin() + rows[k]);
    return rows.front();
}

int SplitCameraGroups(std::vector<CameraGroup> &groups, std::vector<int> rows)
{
    rows = Rows(std::move(rows), groups.size());
    if (rows.empty()) return -1;
    std::vector<CameraGroup> made;
    for (int r : rows) {
        CameraGroup &group = groups[static_cast<size_t>(r)];
        for (size_t k = 1; k < group.photoIds.size(); ++k) {
            CameraGroup single;
            single.camera = group.camera;
            single.camera.id = -1;
            single.photoIds = {group.photoIds[k]};
            made.push_back(std::move(single));
        }
        if (group.photoIds.size() > 1) group.photoIds.resize(1);
    }
    groups.insert(groups.end(), made.begin(), made.end());
    return rows.front();
}
