// Path helpers of the converter. Both separators count in the names read
// from scene files ("/" and "\").
#pragma once

#include <string>

namespace varelto::tiles3d {

// "\\?\UNC\server\share" -> "\\server\share", "\\?\D:\x" -> "D:\x"; null -> "".
std::string strip_long_path_prefix(const char *path);

// The part after the last separator (the whole path without one).
std::string file_name_of(const std::string &path);

// The part before the last separator ("" without one).
std::string folder_of(const std::string &path);

}  // namespace varelto::tiles3d
