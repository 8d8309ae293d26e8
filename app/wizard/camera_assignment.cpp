/*
 * Rebuilds the context's camera list for a camera mode and links each photo to its camera by id.
 * Photos are grouped by folder through FolderOf and Lower, the same steps PhotoFolderKey uses, so
 * the automatic mode and the per-folder assignment agree on what one folder is. The per-photo
 * records are the source: cameras are inserted from copies, and the mode can be changed again
 * without a new lookup. Camera files are read separately, through a scratch record.
 */
#include "wizard/camera_assignment.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <wx/filename.h>
#include <wx/intl.h>

#include "wizard/camera_lookup.h"

namespace {

// Only '/' separates: "a/b/c.jpg" gives "a/b", and a bare "c.jpg" gives an empty folder.
std::string FolderOf(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? std::string(path, slash - path) : std::string();
}

std::string Lower(std::string s)
{
    // Goes through wxString so that letters beyond ASCII are lowered too. The returned string
    // copies the bytes before the temporary buffer is gone.
    return wxString::FromUTF8(s.c_str()).Lower().utf8_str().data();
}

// The folder's own name: its last component, or the whole folder when that
// is empty.
std::string FolderName(const std::string &folder)
{
    // "/data/flight1" gives "flight1", while "a/" has an empty last part and is returned whole.
    const size_t slash = folder.rfind('/');
    const std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    return last.empty() ? folder : last;
}

}  // namespace

std::string PhotoFolderKey(const char *path) { return Lower(FolderOf(path)); }

int AutomaticCameraMode(const vexa_t *ctx)
{
    // Without photos the set is empty, which also ends in one camera for all.
    std::set<std::string> folders;
    for (int i = 0; i < ctx->npht; ++i) folders.insert(PhotoFolderKey(ctx->pht[i].path));
    return folders.size() > 1 ? kOneCameraPerFolder : kOneCameraForAll;
}

void AssignCameras(vexa_t *ctx, std::vector<cam_t> &records, const std::vector<exif_t> &metadata, int mode,
                   const std::function<cam_t(const exif_t &)> &lookup)
{
    if (ctx->npht < 1) return;
    // One missing record discards the others as well, and a photo without metadata is looked up
    // with an empty record.
    if (records.size() < static_cast<size_t>(ctx->npht)) {
        records.resize(ctx->npht);
        for (int i = 0; i < ctx->npht; ++i) records[i] = lookup(i < static_cast<int>(metadata.size()) ? metadata[i] : exif_t{});
    }
    // Runs from the end so that closing the gap after a removal cannot move a camera not yet
    // reached.
    for (int i = ctx->ncam - 1; i >= 0; --i) vexa_remove_cam(ctx, ctx->cam[i].id);
    // New ids start at 1, so 0 leaves no photo tied to a removed camera.
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].icam = 0;

    if (mode == kOneCameraForAll) {
        cam_t cam = records[0];
        const int id = vexa_insert_cam_direct(ctx, &cam);
        for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].icam = id;
    } else if (mode == kOneCameraPerImage) {
        for (int i = 0; i < ctx->npht; ++i) {
            cam_t cam = records[i];
            // Cuts the key to 40 bytes so the suffix survives the 64-byte name: "_image_" and ten
            // digits add 17, giving 57.
            char key[41];
            CopyCut(key, sizeof key, records[i].name);
            char name[200];
            std::snprintf(name, sizeof name, "%s_image_%d", key, i + 1);
            CopyCut(cam.name, 64, name);
            ctx->pht[i].icam = vexa_insert_cam_direct(ctx, &cam);
        }
    } else {
        // Also serves any mode number other than the two above. The first photo of a folder
        // supplies the record for its camera; later ones only take over the id.
        std::map<std::string, int> cameraOfFolder;
        for (int i = 0; i < ctx->npht; ++i) {
            const std::string folder = FolderOf(ctx->pht[i].path);
            const std::string key = Lower(folder);
            auto found = cameraOfFolder.find(key);
            if (found != cameraOfFolder.end()) {
                ctx->pht[i].icam = found->second;
                continue;
            }
            cam_t cam = records[i];
            // Uses the folder as spelled in the path, not the lower-case key.
            const std::string name = std::string(records[i].name) + "_" + FolderName(folder);
            CopyCut(cam.name, 64, name.c_str());
            const int id = vexa_insert_cam_direct(ctx, &cam);
            cameraOfFolder[key] = id;
            ctx->pht[i].icam = id;
        }
    }
}

bool ReadCameraFile(const wxString &path, int filter, cam_param_t &nominal)
{
    cam_t record{};
    int ok = 0;
    if (filter == 1) {
        // Seeds the record so that values the file does not set keep what the caller had.
        record.nominal = nominal;
        ok = vexa_import_sbacmr(path.utf8_str(), &record);
    } else {
        ok = vexa_import_cam(path.utf8_str(), &record);
    }
    if (!ok) return false;
    nominal = record.nominal;
    return true;
}

// The order of the entries matters: callers pass the chosen filter's index straight to
// ReadCameraFile, where 1 selects the SBA reader.
wxString CameraFileWildcard()
{
    // GTK's filters are case-sensitive: both spellings are listed.
    return _("Camera File(*.cam)|*.cam;*.CAM|SCBACMR File(*.scbacmr)|*.scbacmr;*.SCBACMR");
}
