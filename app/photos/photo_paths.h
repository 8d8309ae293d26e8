// The move of every photo from the photos' common folder to another folder:
// plain text functions on UTF-8 paths with '/' separators.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The longest folder that holds every path, compared by whole path
// components ("F/a/b" and "F/a/b2" share "F/a"); empty when there is none
// (a lone root "/" does not count).
std::string CommonPhotoFolder(const std::vector<std::string> &paths);

// The result of moving the photos to another folder.
struct MovedPhotoPaths {
    std::vector<std::string> paths;  // one per photo, in order; unchanged without a common folder
    std::string tooLong;             // the first new path that does not fit, empty when all fit
};

// Each path's part below the common folder appended to `folder`. A new path
// longer than `maxBytes` is refused by name: `tooLong` names it and `paths`
// holds the old paths.
MovedPhotoPaths MovePhotoPaths(const std::vector<std::string> &paths, const std::string &folder, size_t maxBytes);
