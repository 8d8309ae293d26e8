// The camera dialog's regroupings.
#include "photos/camera_groups.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// Valid rows below `size`, ascending, each once.
std::vector<int> Rows(std::vector<int> rows, size_t size)
{
    // Rows outside 0 to size - 1 are dropped rather than refused, so the callers treat a selection
    // of nothing but bad rows exactly like an empty one.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [size](int r) { return r < 0 || static_cast<size_t>(r) >= size; }),
               rows.end());
    // Sorting must come before the unique step, which drops only neighbouring duplicates. With
    // size 8, {5, 2, 2, 42} becomes {2, 5}.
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
    // The ids were sorted just above, so front() is the smallest. An empty storedCamera function
    // is allowed and leads to the group's own camera, as a null result does.
    if (const cam_t *stored = storedCamera ? storedCamera(created.photoIds.front()) : nullptr)
        created.camera = *stored;
    else
        created.camera = groups[static_cast<size_t>(group)].camera;  // the photo's camera is gone: the group's
    created.camera.id = -1;
    // Highest row first: each erase shifts only the rows behind it, so the lower ones still to go
    // keep their index.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) ids.erase(ids.begin() + *it);
    // ids refers into groups, so it must not be used after this erase or the push_back below.
    if (ids.empty()) groups.erase(groups.begin() + group);
    groups.push_back(std::move(created));
    return static_cast<int>(groups.size()) - 1;
}

int MergeCameraGroups(std::vector<CameraGroup> &groups, std::vector<int> rows)
{
    rows = Rows(std::move(rows), groups.size());
    if (rows.empty()) return -1;
    // The reference holds during the loop because only photo lists grow there, not groups. The
    // rows are unique, so target is not inserted into itself.
    std::vector<int> &target = groups[static_cast<size_t>(rows.front())].photoIds;
    for (size_t k = 1; k < rows.size(); ++k) {
        const std::vector<int> &other = groups[static_cast<size_t>(rows[k])].photoIds;
        target.insert(target.end(), other.begin(), other.end());
    }
    std::sort(target.begin(), target.end());
    // Counts down to k = 1 and so spares the target at rows[0]. For rows {2, 5, 7} it erases 7,
    // then 5, and row 2 stays where it was.
    for (size_t k = rows.size(); k-- > 1;) groups.erase(groups.begin() + rows[k]);
    return rows.front();
}

int SplitCameraGroups(std::vector<CameraGroup> &groups, std::vector<int> rows)
{
    rows = Rows(std::move(rows), groups.size());
    if (rows.empty()) return -1;
    // New groups are collected apart: appending to groups inside the loop could reallocate it
    // under the reference group.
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
        // The size test matters for an empty group, which resize(1) would give a photo id of 0.
        if (group.photoIds.size() > 1) group.photoIds.resize(1);
    }
    groups.insert(groups.end(), made.begin(), made.end());
    return rows.front();
}

std::vector<CameraGroup> BuildCameraGroups(vexa_t *ctx)
{
    std::vector<CameraGroup> groups;
    if (!ctx) return groups;
    std::map<int, size_t> byCamera;  // the photos' icam -> group
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &photo = ctx->pht[i];
        if (auto found = byCamera.find(photo.icam); found != byCamera.end()) {
            groups[found->second].photoIds.push_back(photo.id);
            continue;
        }
        CameraGroup group;
        if (const cam_t *camera = vexa_get_cam(ctx, photo.icam)) {
            group.camera = *camera;
        } else {
            group.camera.id = -1;
            std::snprintf(group.camera.name, sizeof group.camera.name, "camera_%d", photo.icam);
            group.camera.nominal.width = photo.width;
            group.camera.nominal.height = photo.height;
            group.camera.calib = group.camera.nominal;
        }
        group.photoIds.push_back(photo.id);
        // Taken before the push_back, the size is the index the new group is about to get. An
        // index survives the growth of groups where a pointer would not.
        byCamera[photo.icam] = groups.size();
        groups.push_back(std::move(group));
    }
    return groups;
}

void WriteCameraGroups(vexa_t *ctx, const std::vector<CameraGroup> &groups)
{
    if (!ctx) return;
    for (const CameraGroup &group : groups) {
        int id = 0;
        // A group whose id the engine no longer knows gets a null here and is inserted as a new
        // camera, like a group with id -1.
        cam_t *stored = group.camera.id >= 1 ? vexa_get_cam(ctx, group.camera.id) : nullptr;
        if (stored) {
            *stored = group.camera;
            id = stored->id;
        } else {
            cam_t copy = group.camera;
            id = vexa_insert_cam_direct(ctx, &copy);
            if (id <= 0) continue;  // the array cannot grow: the photos keep their camera
        }
        for (int photoId : group.photoIds)
            if (pht_t *photo = vexa_get_pht(ctx, photoId)) photo->icam = id;
    }
    // Must follow the loop above: only once the photos point at their new cameras does a camera
    // without photos count as unused. Going down from the end keeps the indexes still to be
    // visited valid while ncam shrinks.
    for (int i = ctx->ncam - 1; i >= 0; --i) {
        const int id = ctx->cam[i].id;
        bool used = false;
        for (int p = 0; p < ctx->npht && !used; ++p) used = ctx->pht[p].icam == id;
        if (!used) vexa_remove_cam(ctx, id);
    }
}
