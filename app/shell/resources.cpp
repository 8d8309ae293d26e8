/*
 * Builds resource paths below g_override when it is set, otherwise below the executable's folder.
 */
#include "shell/resources.h"

#include <filesystem>
#include <system_error>

namespace varelto::app {
namespace {

wxString g_override;

wxString ExecutableFolder()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the working folder stands in.
    if (ec) return wxString::FromUTF8(std::filesystem::current_path(ec).string());
    return wxString::FromUTF8(exe.parent_path().string());
}

}  // namespace

wxString ResourceFolder()
{
    if (!g_override.empty()) return g_override;
    // Looked up once per process; an override neither changes nor discards it.
    static const wxString folder = ExecutableFolder();
    return folder;
}

wxString ResourceFile(const wxString &relative) { return ResourceFolder() + "/" + relative; }

void SetResourceFolder(const wxString &folder)
{
    // A lone "/" survives the trimming, while "/a//" becomes "/a".
    g_override = folder;
    while (g_override.length() > 1 && g_override.EndsWith("/")) g_override.RemoveLast();
}

}  // namespace varelto::app
