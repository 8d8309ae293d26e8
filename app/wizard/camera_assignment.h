// Which cameras a new project has and which camera each photo uses: the
// camera modes of the wizard's camera page, and camera files read into one
// camera.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/string.h>

#include <vexa.h>

enum CameraMode {
    kOneCameraForAll = 0,
    kOneCameraPerImage = 1,
    kOneCameraPerFolder = 2,
};

// A photo's folder as the modes compare it: the path without the file name,
// in lower case.
std::string PhotoFolderKey(const char *path);

// The camera mode the wizard picks by itself: one folder, one camera for
// all; two or more, one camera per folder.
int AutomaticCameraMode(const vexa_t *ctx);

// Replaces every camera of the context by those of the mode, built from the
// per-photo camera records, and sets every photo's camera; the new cameras'
// ids start at 1. Records fewer than the photos are all made again with
// lookup (from the photo's metadata record). Nothing happens without photos.
void AssignCameras(vexa_t *ctx, std::vector<cam_t> &records, const std::vector<exif_t> &metadata, int mode,
                   const std::function<cam_t(const exif_t &)> &lookup);

// Reads a camera file into nominal: filter 0 a camera parameter file (.cam,
// which sets no k4 and no model: they become 0), 1 an SBA camera file
// (.scbacmr, which keeps nominal's size, k4 and model). The filter alone
// decides. False (nominal untouched) when the file cannot be read.
bool ReadCameraFile(const wxString &path, int filter, cam_param_t &nominal);

// The camera file choosers' filter.
wxString CameraFileWildcard();
