/*
 * Resolves the folder of each kind of data and lets C callers set or query it. Lookups go through
 * data_folder, which tries the value set by a call, then a non-empty environment variable, then
 * the fallback. The kind indexes g_folders directly, so the rows must keep the order of
 * DataFolder. g_lock guards the table and is not recursive, so data_folder must not be called with
 * it held.
 */
#include "data_folder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vexa/coordinates.h"

namespace varelto {
namespace {

struct FolderSetting {
    const char *fallback;  // relative to the working folder
    const char *env;       // environment variable read when no call set it
    std::string value;     // set by the call
    bool set = false;
};

std::mutex g_lock;
FolderSetting g_folders[] = {
    {"./geoids/", "VARELTO_GEOID_DIR", {}, false},
    {"./datum/", "VARELTO_DATUM_DIR", {}, false},
};

std::string with_slash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    return folder;
}

}  // namespace

std::string data_folder(DataFolder kind)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const FolderSetting &s = g_folders[static_cast<int>(kind)];
    if (s.set) return s.value;
    const char *env = std::getenv(s.env);
    return env && *env ? with_slash(env) : s.fallback;
}

std::string data_file(DataFolder kind, const std::string &name) { return data_folder(kind) + name; }

}  // namespace varelto

extern "C" VEXA_API void vexa_set_data_folder(int32_t kind, const char *folder)
{
    if (kind != VEXA_DATA_GEOIDS && kind != VEXA_DATA_DATUM) return;
    std::lock_guard<std::mutex> guard(varelto::g_lock);
    varelto::FolderSetting &s = varelto::g_folders[kind];
    // A null or empty folder clears the setting, which brings the environment variable and the
    // fallback back into play.
    s.set = folder && *folder;
    s.value = s.set ? varelto::with_slash(folder) : std::string();
}

extern "C" VEXA_API int32_t vexa_get_data_folder(int32_t kind, char *out, int32_t size)
{
    if (out && size > 0) out[0] = '\0';
    if ((kind != VEXA_DATA_GEOIDS && kind != VEXA_DATA_DATUM) || !out || size <= 0) return 0;
    const std::string folder = varelto::data_folder(static_cast<varelto::DataFolder>(kind));
    // The terminator needs a byte too: "./geoids/" has 9 characters and needs a size of 10.
    if (folder.size() >= static_cast<size_t>(size)) return 0;
    std::memcpy(out, folder.c_str(), folder.size() + 1);
    return static_cast<int32_t>(folder.size());
}
