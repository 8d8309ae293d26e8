// The common-folder rewrite of photo paths.
#include "photos/photo_paths.h"

// Starts from the first path and drops one component per round until every path shares the rest.
// With "/F/a/b/1.jpg" and "/F/a/b2/2.jpg", n = 6 fails because the second path has '2' there, then
// n = 4 returns "/F/a".
std::string CommonPhotoFolder(const std::vector<std::string> &paths)
{
    if (paths.empty()) return {};
    const std::string &first = paths.front();
    size_t n = first.size();
    for (;;) {
        // The folder of the first path before position n.
        if (n == 0) return {};
        // Searching from n - 1 skips the separator already at n; without that the loop would find
        // it again forever.
        const size_t slash = first.rfind('/', n - 1);
        if (slash == std::string::npos || slash == 0) return {};
        n = slash;
        bool all = true;
        for (const std::string &path : paths) {
            // Whole components: the path goes on with a separator right after the prefix.
            if (path.size() <= n || path.compare(0, n, first, 0, n) != 0 || path[n] != '/') {
                all = false;
                break;
            }
        }
        if (all) return first.substr(0, n);
    }
}

MovedPhotoPaths MovePhotoPaths(const std::vector<std::string> &paths, const std::string &folder, size_t maxBytes)
{
    MovedPhotoPaths moved;
    moved.paths = paths;
    const std::string common = CommonPhotoFolder(paths);
    if (common.empty()) return moved;
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The appended part starts with '/', so a root base must be empty to avoid "//".
    if (base == "/") base.clear();
    std::vector<std::string> result;
    result.reserve(paths.size());
    for (const std::string &path : paths) {
        std::string next = base + path.substr(common.size());
        if (next.size() > maxBytes) {
            // moved.paths still holds the old paths here, so the partial result is dropped.
            moved.tooLong = next;
            return moved;
        }
        result.push_back(std::move(next));
    }
    moved.paths = std::move(result);
    return moved;
}
