// mkdirs and write_file of the flat interface (dem.h): the converter's files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "dem.h"

extern "C" DEM_API bool mkdirs(const char *path)
{
    if (!path || !*path) return false;
    std::error_code ec;
    // The call returns false for a folder that already exists, so success is judged by ec and the
    // check below.
    std::filesystem::create_directories(std::filesystem::u8path(path), ec);
    if (ec) return false;
    return std::filesystem::is_directory(std::filesystem::u8path(path), ec);
}

extern "C" DEM_API bool write_file(const char *path, const char *data, uint32_t length)
{
    if (!path || !*path || (!data && length != 0)) return false;
    const std::filesystem::path file = std::filesystem::u8path(path);
    // A bare file name has no parent, so there is no folder to create.
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return false;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    if (length) out.write(data, static_cast<std::streamsize>(length));
    // Flushing before the state is read brings out write errors that buffering would hide until
    // the stream is destroyed.
    out.flush();
    return static_cast<bool>(out);
}
