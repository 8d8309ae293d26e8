// Control points: the .ctrl file (ground coordinates with their image
// measurements) and plain point lists (name x y z per line).

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "text_lines.h"
#include "vexa/coordinates.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto::orientation {
namespace {

constexpr size_t kMaxName = sizeof(ctrl_t::name) - 1;

struct Measurement {
    int photo;
    double u, v;
};

struct ControlBlock {
    std::string name;
    int type = 0;
    double x = 0, y = 0, z = 0;
    std::vector<Measurement> obs;
};

bool refuse(const char *path, int line, const char *why)
{
    std::fprintf(stderr, "vexa_load_ctrl: %s line %d: %s; the file is not read\n", path, line, why);
    return false;
}

bool too_long(TextLines &lines, const char *path)
{
    return lines.too_long() && !refuse(path, lines.number(), "line longer than 1023 bytes");
}

// Reads every block of a .ctrl file. Reading stops at the end or at the
// first header that does not give all six fields; a block ends early at the
// end of the file. Over-long lines or names and measurement lines that do
// not scan refuse the whole file.
bool read_ctrl_file(const char *path, std::vector<ControlBlock> &out)
{
    TextLines lines(path);
    std::string line;
    while (lines.next(line)) {
        if (too_long(lines, path)) return false;
        char name[kMaxLineBytes + 1];
        ControlBlock b;
        int n = 0;
        if (std::sscanf(line.c_str(), "%1023s %d %lf %lf %lf %d", name, &b.type, &b.x, &b.y, &b.z, &n) != 6) break;
        if (std::strlen(name) > kMaxName) return refuse(path, lines.number(), "control point name longer than 63 characters");
        if (n < 0) return refuse(path, lines.number(), "negative number of measurements");
        b.name = name;
        for (int k = 0; k < n && lines.next(line); ++k) {
            if (too_long(lines, path)) return false;
            Measurement m{};
            if (std::sscanf(line.c_str(), "%d %lf %lf", &m.photo, &m.u, &m.v) != 3)
                return refuse(path, lines.number(), "measurement line does not read as photo id, u, v");
            b.obs.push_back(m);
        }
        out.push_back(std::move(b));
    }
    return true;
}

struct ListPoint {
    std::string name;
    double x, y, z;
};

bool read_point_list(const char *path, std::vector<ListPoint> &out)
{
    TextLines lines(path);
    std::string line;
    while (lines.next(line)) {
        if (too_long(lines, path)) return false;
        const std::vector<std::string> tok = split_tokens(line);
        if (tok.size() < 4) continue;
        ListPoint p{tok[0], 0, 0, 0};
        if (!token_number(tok[1], p.x) || !token_number(tok[2], p.y) || !token_number(tok[3], p.z)) continue;
        if (p.name.size() > kMaxName) return refuse(path, lines.number(), "point name longer than 63 characters");
        out.push_back(std::move(p));
    }
    return true;
}

bool is_ctrl_path(const char *path)
{
    const size_t n = std::strlen(path);
    return n >= 5 && std::strcmp(path + n - 5, ".ctrl") == 0;
}

int load_ctrl_file(vexa_t *ctx, const char *path)
{
    std::vector<ControlBlock> blocks;
    if (!read_ctrl_file(path, blocks)) return 0;
    for (const ControlBlock &b : blocks) {
        wpt_t w{};
        w.type = 3;
        const int id = vexa_insert_wpt(ctx, &w);
        wpt_t *pw = id > 0 ? vexa_get_wpt(ctx, id) : nullptr;
        if (!pw) return 0;
        for (const Measurement &m : b.obs) {
            xpt_t x{};
            x.iphoto = m.photo;
            x.u = m.u;
            x.v = m.v;
            vexa_add_xpt2wpt(pw, &x);
        }
        vexa_coord(ctx, pw, 1);
        if (vexa_insert_ctrl(ctx, id, b.name.c_str(), b.type, b.x, b.y, b.z) < 0) return 0;
    }
    return vexa_export_wpt(ctx) && vexa_export_ctrl(ctx) ? 1 : 0;
}

int load_point_list(vexa_t *ctx, const char *path)
{
    std::vector<ListPoint> points;
    if (!read_point_list(path, points)) return 0;
    std::vector<int> ids;
    for (const ListPoint &p : points) {
        wpt_t w{};
        w.type = 3;
        const int id = vexa_insert_wpt(ctx, &w);
        if (id <= 0) return 0;
        ids.push_back(id);
        if (vexa_insert_ctrl(ctx, id, p.name.c_str(), 2, p.x, p.y, p.z) < 0) return 0;
    }
    const int saved = vexa_save_insert_wpts(ctx, static_cast<int>(ids.size()), ids.data());
    return saved && vexa_export_ctrl(ctx) ? 1 : 0;
}

}  // namespace
}  // namespace varelto::orientation

extern "C" {

VEXA_API int vexa_load_ctrl(vexa_t *ctx, const char *path)
{
    using namespace varelto::orientation;
    if (!ctx || !path) return 0;
    {
        TextLines probe(path);
        if (!probe.ok()) return 0;
    }
    return is_ctrl_path(path) ? load_ctrl_file(ctx, path) : load_point_list(ctx, path);
}

VEXA_API int vexa_save_ctrl(vexa_t *ctx, const char *path)
{
    if (!ctx || !path) return 0;
    FILE *f = fopen_utf8(path, "wb");
    if (!f) return 0;
    bool ok = true;
    for (int i = 0; i < ctx->nctrl && ok; ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        const wpt_t *w = vexa_get_wpt(ctx, c.wid);
        if (!w) continue;
        ok = std::fprintf(f, "%s\t%d\t%.6f\t%.6f\t%.6f\t%d\n", c.name, c.type, c.x, c.y, c.z, w->nxpt) > 0;
        for (int k = 0; k < w->nxpt && ok; ++k)
            ok = std::fprintf(f, "\t%d\t%.3f\t%.3f\n", w->xpt[k].iphoto, w->xpt[k].u, w->xpt[k].v) > 0;
    }
    ok = std::fclose(f) == 0 && ok;
    return ok ? 1 : 0;
}

}  // extern "C"
