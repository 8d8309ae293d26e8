// A small project for the precision report's tests: a project path in a
// scratch folder (its report folder can be made), cameras, oriented photos
// at chosen positions over tie points at a known height, and readers of the
// rendered report by independent tools.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/store_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "testing/export_judges.h"

namespace varelto::dem::test {

struct ReportScene {
    varelto::test::ScratchDir dir;
    varelto::test::Context context;
    vexa_t *ctx = context.get();

    // `cameras` cameras named "cam<k>" (fx = fy = 1000 px, px 0.004 mm),
    // photos at the corners of a 100 x 50 block 100 m above the tie points
    // (height 10), four tie points seen by all photos.
    explicit ReportScene(int cameras = 1, const char *project = "site.qva")
    {
        std::filesystem::create_directories(dir.path() / std::filesystem::path(project).stem());
        std::snprintf(ctx->path, sizeof ctx->path, "%s", dir.file(project).c_str());
        ctx->type = 2;
        for (int k = 0; k < cameras; ++k) add_camera(("cam" + std::to_string(k + 1)).c_str());
        const double corners[4][2] = {{0, 0}, {100, 0}, {100, 50}, {0, 50}};
        for (const auto &c : corners) add_photo(c[0], c[1], 110, 1);
        for (int i = 0; i < 4; ++i) {
            wpt_t *w = vexa_get_wpt(ctx, context.add_point({1, 2, 3, 4}));
            w->x = 10 * i, w->y = 5, w->z = 10, w->coord = 1;
        }
    }
    int add_camera(const char *name)
    {
        cam_t cam{};
        std::snprintf(cam.name, sizeof cam.name, "%s", name);
        cam.nominal = {4000, 3000, 1000, 1000, 0.004, 1.5, -2.5, 0.001, -0.002, -0.1, 0.05, -0.01, 0.001, 0};
        cam.calib = cam.nominal;
        cam.calib.fx = 1010;
        return vexa_insert_cam_direct(ctx, &cam);
    }
    int add_photo(double x, double y, double z, int camera, int oriented = 1)
    {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/photos/p%d.jpg", ctx->npht + 1);
        p.width = 4000, p.height = 3000, p.icam = camera, p.scale = oriented;
        p.ori.xs = x, p.ori.ys = y, p.ori.zs = z;
        return vexa_insert_pht(ctx, &p);
    }
    std::string report_folder() const { return (dir.path() / "site" / "report").string(); }
};

// The PDF's text in reading layout (pdftotext -layout), its page count
// (pdfinfo) and qpdf's check.
inline std::string pdf_text(const std::string &pdf)
{
    return run_tool("pdftotext -layout " + shell_quote(pdf) + " -").out;
}
inline int pdf_pages(const std::string &pdf)
{
    const ToolRun r = run_tool("pdfinfo " + shell_quote(pdf));
    const size_t at = r.out.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 6);
}

// The HTML page's visible text as Python's HTML parser reads it: one line
// per text node, entities resolved.
inline ToolRun html_text(const std::string &html, const std::string &scratch)
{
    const std::string script = scratch + "/html_text.py";
    std::ofstream(script) << R"(import sys
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
    def handle_data(self, d):
        if d.strip():
            print(d)
p = P()
p.feed(open(sys.argv[1], encoding='utf-8').read())
print('TAGS', ' '.join(sorted(set(p.tags))))
)";
    return run_tool(system_python() + " " + shell_quote(script) + " " + shell_quote(html));
}

}  // namespace varelto::dem::test
