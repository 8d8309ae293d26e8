/*
 * Condenses the state of a profile's data files into a text that can be compared for equality.
 * SourceSignature picks the sources, DataText finds each path and decides between file time and
 * folder listing, and both rest on LastWriteTicks.
 */
#include "measure/profiles/source_signature.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

int64_t LastWriteTicks(const std::string &path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::numeric_limits<int64_t>::min();
    // Shifts the Unix epoch to 1601 and drops what is below 100 ns: 5 ns adds 0 ticks, 200 ns adds
    // 2.
    return (static_cast<int64_t>(st.st_mtim.tv_sec) + 11644473600LL) * 10000000LL + st.st_mtim.tv_nsec / 100;
}

std::string FolderItems(const std::string &folder)
{
    std::vector<std::string> items;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path &entry = it->path();
        items.push_back(entry.filename().string() + ":" + std::to_string(LastWriteTicks(entry.string())) + ";");
    }
    // A listing that broke off gives no items: the text stays deterministic.
    if (ec) return std::string();
    // Directory order is unspecified; unsorted, the same folder could give different texts.
    std::sort(items.begin(), items.end());
    std::string out;
    for (const std::string &item : items) out += item;
    return out;
}

namespace {

std::string DataText(vexa_t *ctx, int kind)
{
    char buf[VEXA_DAT_PATH_MAX] = {};
    vexa_get_dat_path(ctx, kind, buf);
    std::string path = buf;
    std::error_code ec;
    std::string text;
    if (!path.empty() && fs::is_directory(path, ec))
        text = FolderItems(path);
    else
        text = std::to_string(LastWriteTicks(path));
    if (kind == VEXA_DAT_DSM && ctx->edition == 2) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const size_t slash = path.rfind('/');
        const size_t dot = path.rfind('.');
        // The dot must follow the last slash: "/p/d.x" gives the folder "/p/d", while "/a.b/d" has
        // no extension to cut.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
            const std::string folder = path.substr(0, dot);
            if (fs::is_directory(folder, ec)) text += FolderItems(folder);
        }
    }
    return text;
}

}  // namespace

std::string SourceSignature(vexa_t *ctx, int sources)
{
    if (!ctx) return std::string();
    std::string out;
    if (sources & 1) out += "5:" + DataText(ctx, VEXA_DAT_DENSE) + "|";
    if (sources & 2) out += "9:" + DataText(ctx, VEXA_DAT_DSM) + "|";
    return out;
}
