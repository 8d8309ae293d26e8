// Paths of the project's data files and side files. Everything lives in the
// project folder, dir/name, beside the project file dir/name.qva.

#include "vexa.h"

#include "path_util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using varelto::create_parent_folder;
using varelto::file_name;
using varelto::file_stem;
using varelto::parent_folder;
using varelto::path_join;

constexpr const char *kKindNames[VEXA_DAT_KINDS] = {"feat", "mat",  "track", "depth", "fdepth",
                                                    "dense", "tin", "tex",   "geo",   "dsm",
                                                    "dem",  "sdom", "dom",   "contour", "feature"};

constexpr size_t kMaxFileName = varelto::kMaxFileNameBytes;

// The project folder dir/name, or an empty text when the context holds no
// project or its file name is too long.
std::string project_folder(const vexa_t *ctx, const char *caller)
{
    if (!ctx || !ctx->path[0]) return {};
    const std::string_view path(ctx->path, strnlen(ctx->path, sizeof ctx->path));
    if (file_name(path).size() > kMaxFileName) {
        std::fprintf(stderr, "%s: project file name longer than %zu bytes: %s\n", caller, kMaxFileName, ctx->path);
        return {};
    }
    const std::string_view name = file_stem(path);
    if (name.empty()) return {};
    return path_join(parent_folder(path), name);
}

// The name under which a photo's side files are stored: its id, or the base
// name of its image file.
std::string photo_item(vexa_t *ctx, const pht_t &pht, const char *caller)
{
    if (ctx->pathuseid) return std::to_string(pht.id);
    const std::string_view image(pht.path, strnlen(pht.path, sizeof pht.path));
    if (file_name(image).size() > kMaxFileName) {
        std::fprintf(stderr, "%s: image file name longer than %zu bytes: %s\n", caller, kMaxFileName,
                     std::string(image).c_str());
        return {};
    }
    return std::string(file_stem(image));
}

// Writes the path when it fits VEXA_DAT_PATH_MAX bytes with its terminator;
// a longer one is refused rather than cut to name another file.
bool put(char *buf, const std::string &path, const char *caller)
{
    if (path.size() >= VEXA_DAT_PATH_MAX) {
        std::fprintf(stderr, "%s: path longer than %d bytes: %s\n", caller, VEXA_DAT_PATH_MAX - 1, path.c_str());
        return false;
    }
    std::memcpy(buf, path.data(), path.size());
    buf[path.size()] = '\0';
    return true;
}

void side_file_path(vexa_t *ctx, int id, char *buf, const char *folder, const char *suffix, bool create,
                    const char *caller)
{
    if (!buf) return;
    buf[0] = '\0';
    const pht_t *pht = vexa_get_pht(ctx, id);
    if (!pht) return;
    const std::string base = project_folder(ctx, caller);
    if (base.empty()) return;
    const std::string item = photo_item(ctx, *pht, caller);
    if (item.empty()) return;
    const std::string path = path_join(path_join(base, folder), item + suffix);
    if (put(buf, path, caller) && create) create_parent_folder(path);
}

}  // namespace

extern "C" {

void vexa_get_dat_path(vexa_t *ctx, int kind, char *buf)
{
    if (!buf) return;
    buf[0] = '\0';
    if (kind < 0 || kind >= VEXA_DAT_KINDS) return;
    const std::string base = project_folder(ctx, "vexa_get_dat_path");
    if (base.empty()) return;
    // The folder layout keeps one file per item for every kind except the
    // tracks, the measurements and the raster products.
    const bool single_file = ctx->edition < 2 || kind == VEXA_DAT_TRACK ||
                             (kind >= VEXA_DAT_GEO && kind <= VEXA_DAT_DOM);
    std::string path = path_join(base, kKindNames[kind]);
    path += single_file ? ".qvb" : "/";
    // A file needs the project folder, a folder path the kind's folder; one
    // level only, failures show when the data file is opened.
    if (put(buf, path, "vexa_get_dat_path")) create_parent_folder(path);
}

void vexa_get_slt_path(vexa_t *ctx, int id, char *buf)
{
    side_file_path(ctx, id, buf, "thumb", ".jpg", false, "vexa_get_slt_path");
}

void vexa_get_crt_path(vexa_t *ctx, int id, char *buf)
{
    side_file_path(ctx, id, buf, "undist", ".tif", true, "vexa_get_crt_path");
}

void vexa_get_report_path(vexa_t *ctx, char *buf)
{
    if (!buf) return;
    buf[0] = '\0';
    const std::string base = project_folder(ctx, "vexa_get_report_path");
    if (base.empty()) return;
    const std::string path = path_join(base, "report/report.html");
    if (put(buf, path, "vexa_get_report_path")) create_parent_folder(path);
}

void get_log_path(vexa_t *ctx, char *buf)
{
    if (!buf) return;
    buf[0] = '\0';
    const std::string base = project_folder(ctx, "get_log_path");
    if (base.empty()) return;
    const std::string path = path_join(base, std::string(file_stem(std::string_view(ctx->path, strnlen(ctx->path, sizeof ctx->path)))) + ".log");
    if (put(buf, path, "get_log_path")) create_parent_folder(path);
}

}  // extern "C"
