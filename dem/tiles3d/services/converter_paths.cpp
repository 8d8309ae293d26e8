/*
 * Cuts path strings by text search alone, without asking the file system.
 */
#include "tiles3d/services/converter_paths.h"

#include <cstring>

namespace varelto::tiles3d {

std::string strip_long_path_prefix(const char *path)
{
    if (!path) return {};
    // The longer prefix is tested first, because it also begins with the 4 characters tested next
    // and would otherwise lose only those.
    if (std::strncmp(path, "\\\\?\\UNC\\", 8) == 0) return std::string("\\\\") + (path + 8);
    if (std::strncmp(path, "\\\\?\\", 4) == 0) return std::string(path + 4);
    return path;
}

std::string file_name_of(const std::string &path)
{
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string folder_of(const std::string &path)
{
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace varelto::tiles3d
