// Data files that a reader found but could not read (see open_findings.h),
// and the calls through which the engine's callers learn of them and allow
// replacing them.

#include "open_findings.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/util/text_encoding.h"
#include "project_key.h"
#include "vexa/store.h"

namespace varelto {
namespace {

struct Unread {
    std::string why;
    bool allowed = false;  // the caller allowed replacing it (the damaged file was set aside)
    std::string kept;      // where the damaged file was kept
};

struct Findings {
    std::map<std::string, Unread> unread;
    bool interrupted = false;
    std::string reconciled;
};

// The records live beside the contexts, whose layout every library shares.
std::mutex findings_lock;
std::unordered_map<const vexa_t *, Findings> findings;

// What each data kind holds, for the user.
const char *contents_of(int kind)
{
    switch (kind) {
    case VEXA_DAT_FEAT: return "the photos' feature points";
    case VEXA_DAT_MAT: return "the matches of the photo pairs";
    case VEXA_DAT_TRACK: return "the tie points and the sparse model (the aerial triangulation's result)";
    case VEXA_DAT_DEPTH:
    case VEXA_DAT_FDEPTH: return "the depth maps";
    case VEXA_DAT_DENSE: return "the dense points";
    case VEXA_DAT_TIN: return "the mesh";
    case VEXA_DAT_TEX: return "the mesh's texture";
    case VEXA_DAT_GEO: return "the measurements (ground points, lines, curves, surfaces, stockpiles) and profiles";
    case VEXA_DAT_DSM: return "the surface model (DSM)";
    case VEXA_DAT_DEM: return "the terrain model (DEM)";
    case VEXA_DAT_SDOM: return "the single orthophotos";
    case VEXA_DAT_DOM: return "the orthophoto";
    case VEXA_DAT_CONTOUR: return "the contour lines";
    default: return "the project's data";
    }
}

// A free name beside `path` for its damaged copy: "<path>.damaged", then
// "<path>.damaged-2", ...
std::string kept_name(const std::string &path)
{
    std::error_code ec;
    std::string name = path + ".damaged";
    for (int n = 2; std::filesystem::exists(name, ec) || ec; ++n) name = path + ".damaged-" + std::to_string(n);
    return name;
}

// Copies `text` into the caller's buffer of `size` bytes, cut on a character.
void put_text(char *buf, int size, const std::string &text)
{
    if (buf && size > 0) copy_utf8_cut(buf, static_cast<size_t>(size), text);
}

}  // namespace

void note_unread_file(const vexa_t *ctx, const std::string &path, const std::string &why)
{
    if (!ctx || path.empty()) return;
    std::lock_guard<std::mutex> hold(findings_lock);
    Unread &u = findings[ctx].unread[path];
    // A file set aside with the caller's consent is a new one now.
    if (u.allowed) return;
    u.why = why;
}

void note_read_file(const vexa_t *ctx, const std::string &path)
{
    std::lock_guard<std::mutex> hold(findings_lock);
    const auto it = findings.find(ctx);
    if (it != findings.end()) it->second.unread.erase(path);
}

void forget_open_findings(const vexa_t *ctx)
{
    std::lock_guard<std::mutex> hold(findings_lock);
    findings.erase(ctx);
}

void note_interrupted_save(const vexa_t *ctx)
{
    std::lock_guard<std::mutex> hold(findings_lock);
    findings[ctx].interrupted = true;
}

void note_reconciliation(const vexa_t *ctx, const std::string &line)
{
    std::lock_guard<std::mutex> hold(findings_lock);
    Findings &f = findings[ctx];
    f.interrupted = true;
    f.reconciled = line;
}

bool opened_after_interrupted_save(const vexa_t *ctx)
{
    std::lock_guard<std::mutex> hold(findings_lock);
    const auto it = findings.find(ctx);
    return it != findings.end() && it->second.interrupted;
}

bool may_replace(const vexa_t *ctx, const std::string &path, std::string &why)
{
    std::lock_guard<std::mutex> hold(findings_lock);
    const auto it = findings.find(ctx);
    if (it == findings.end()) return true;
    const auto file = it->second.unread.find(path);
    if (file == it->second.unread.end() || file->second.allowed) return true;
    why = "could not be read (" + file->second.why +
          "); it is kept as it is until replacing it is allowed (vexa_allow_replace_unread)";
    return false;
}

std::string data_file_contents(vexa_t *ctx, const std::string &path)
{
    for (int kind = 0; kind < VEXA_DAT_KINDS; ++kind) {
        const std::string own = data_path(ctx, kind);
        if (own.empty()) continue;
        // A folder's path ends with '/': its files are the kind's too.
        const bool match = own.back() == '/' ? path.compare(0, own.size(), own) == 0 : path == own;
        if (match) return contents_of(kind);
    }
    return {};
}

}  // namespace varelto

extern "C" {

int vexa_open_reconciled(vexa_t *ctx, char *text, int size)
{
    std::string line;
    {
        std::lock_guard<std::mutex> hold(varelto::findings_lock);
        const auto it = varelto::findings.find(ctx);
        if (it == varelto::findings.end() || !it->second.interrupted) return 0;
        line = it->second.reconciled;
    }
    varelto::put_text(text, size, line);
    return 1;
}

int vexa_unread_file_count(vexa_t *ctx)
{
    std::lock_guard<std::mutex> hold(varelto::findings_lock);
    const auto it = varelto::findings.find(ctx);
    if (it == varelto::findings.end()) return 0;
    int n = 0;
    for (const auto &[path, u] : it->second.unread) n += u.allowed ? 0 : 1;
    return n;
}

int vexa_get_unread_file(vexa_t *ctx, int i, char *path, char *text, int size)
{
    std::string file, why;
    {
        std::lock_guard<std::mutex> hold(varelto::findings_lock);
        const auto it = varelto::findings.find(ctx);
        if (it == varelto::findings.end() || i < 0) return 0;
        int n = 0;
        for (const auto &[p, u] : it->second.unread) {
            if (u.allowed) continue;
            if (n++ == i) {
                file = p;
                why = u.why;
                break;
            }
        }
    }
    if (file.empty()) return 0;
    std::string lost = varelto::data_file_contents(ctx, file);
    if (lost.empty()) lost = "its data";
    varelto::put_text(path, size, file);
    varelto::put_text(text, size, "could not be read (" + why + "): " + lost + " cannot be shown and are not saved");
    return 1;
}

int vexa_allow_replace_unread(vexa_t *ctx, const char *path)
{
    if (!ctx) return 0;
    std::lock_guard<std::mutex> hold(varelto::findings_lock);
    const auto it = varelto::findings.find(ctx);
    if (it == varelto::findings.end()) return 1;
    namespace fs = std::filesystem;
    bool ok = true;
    for (auto &[file, u] : it->second.unread) {
        if (u.allowed || (path && file != path)) continue;
        // The damaged file is kept beside under a free name before anything
        // may be written in its place.
        std::error_code ec;
        if (fs::exists(file, ec)) {
            const std::string kept = varelto::kept_name(file);
            fs::rename(file, kept, ec);
            // A journal beside it belongs to the damaged file, not to the
            // one written in its place.
            for (const char *side : {"-journal", "-wal"}) {
                std::error_code side_ec;
                if (!ec && fs::exists(file + side, side_ec)) fs::rename(file + side, kept + side, side_ec);
            }
            if (ec) {
                std::fprintf(stderr, "vexa_allow_replace_unread: %s: cannot be set aside as %s: %s\n", file.c_str(),
                             kept.c_str(), ec.message().c_str());
                ok = false;
                continue;
            }
            u.kept = kept;
            std::fprintf(stderr, "vexa_allow_replace_unread: %s: the damaged file is kept as %s\n", file.c_str(),
                         kept.c_str());
        }
        u.allowed = true;
    }
    return ok ? 1 : 0;
}

}  // extern "C"
