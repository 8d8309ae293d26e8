// The flight preview picture: 600 x 600 pixels, grey, the block centred in
// a 500 x 500 field north up, oriented photos green and POS-only photos red,
// joined by a cyan flight line; and the block area.
#include "report/preview/report_preview.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "vexa/cameras.h"
#include "vexa/orientation.h"
#include "vexa/tinstore.h"

#include <triangle.h>  // after the engine's headers: it defines `vertex` and `triangle` as types

namespace varelto::dem {
namespace {

// Whether the positions span a plane: at least three, not all on one line.
bool spans_area(const std::vector<PreviewPosition> &p)
{
    if (p.size() < 3) return false;
    size_t far = 0;
    double d2 = 0;
    for (size_t i = 1; i < p.size(); ++i) {
        const double d = std::pow(p[i].x - p[0].x, 2) + std::pow(p[i].y - p[0].y, 2);
        if (d > d2) d2 = d, far = i;
    }
    if (d2 == 0) return false;
    const double ax = p[far].x - p[0].x, ay = p[far].y - p[0].y;
    for (const PreviewPosition &q : p)
        if (std::fabs(ax * (q.y - p[0].y) - ay * (q.x - p[0].x)) > 1e-12 * d2) return true;
    return false;
}

}  // namespace

std::vector<PreviewPosition> preview_positions(const vexa_t *ctx)
{
    std::vector<PreviewPosition> out;
    for (int i = 0; i < ctx->npht && ctx->pht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (p.scale != 0) out.push_back({p.ori.xs, p.ori.ys, true});
        else if (ctx->poscfg.usepos != 0 && is_valid_pos(&p.pos)) out.push_back({p.pos.xs, p.pos.ys, false});
    }
    return out;
}

double positions_area(const std::vector<PreviewPosition> &positions)
{
    if (!spans_area(positions)) return 0;
    std::vector<double> xy;
    for (const PreviewPosition &p : positions) xy.insert(xy.end(), {p.x, p.y});
    triangulateio in{}, out{};
    in.numberofpoints = int(positions.size());
    in.pointlist = xy.data();
    char switches[] = "NQz";
    vexa_trianglulate(switches, &in, &out, nullptr);
    double area = 0;
    for (int t = 0; t < out.numberoftriangles && out.trianglelist; ++t) {
        const int *c = out.trianglelist + 3 * t;
        auto side = [&](int i, int j) { return std::hypot(xy[2 * c[i]] - xy[2 * c[j]], xy[2 * c[i] + 1] - xy[2 * c[j] + 1]); };
        const double a = side(0, 1), b = side(1, 2), e = side(2, 0), s = (a + b + e) / 2;
        area += std::sqrt(std::max(0.0, (s - a) * s * (s - b) * (s - e)));
    }
    std::free(out.trianglelist);
    std::free(out.pointlist);
    std::free(out.pointattributelist);
    std::free(out.pointmarkerlist);
    std::free(out.triangleattributelist);
    std::free(out.neighborlist);
    std::free(out.segmentlist);
    std::free(out.segmentmarkerlist);
    std::free(out.edgelist);
    std::free(out.edgemarkerlist);
    return area;
}

double report_block_area(const vexa_t *ctx) { return positions_area(preview_positions(ctx)); }

}  // namespace varelto::dem

void draw_report_preview(vexa_t *ctx, const char *path, double *area)
{
    using namespace varelto::dem;
    if (!ctx) return;
    const std::vector<PreviewPosition> pos = preview_positions(ctx);
    if (area) *area = positions_area(pos);
    double minx = 1e30, miny = 1e30, maxx = -1e30, maxy = -1e30;
    for (const PreviewPosition &p : pos) {
        minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
        miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
    }
    // The scale of the wider side; a block without extent (one position, or
    // all equal) sits in the middle.
    const double wx = maxx - minx, wy = maxy - miny;
    double k = 1;
    if (wx > 0 && wy > 0) k = std::min(500 / wx, 500 / wy);
    else if (wx > 0) k = 500 / wx;
    else if (wy > 0) k = 500 / wy;
    minx -= (500 / k - wx) / 2;
    miny -= (500 / k - wy) / 2;
    Mat image;
    vexa_init_image(&image);
    if (vexa_reset_image(&image, 600, 600, 3, 1)) {
        static const uint8_t background[3] = {100, 100, 100}, green[3] = {0, 255, 0}, red[3] = {255, 0, 0},
                             cyan[3] = {0, 255, 255};
        vexa_image_fill(&image, background);
        int pu = 0, pv = 0;
        for (size_t i = 0; i < pos.size(); ++i) {
            const int u = int((pos[i].x - minx) * k + 50), v = int(600 - (pos[i].y - miny) * k - 50);
            vexa_image_draw_circle(&image, u, v, 4, 4, pos[i].oriented ? green : red);
            if (i > 0) vexa_image_draw_line(&image, pu, pv, u, v, 2, cyan);
            pu = u, pv = v;
        }
        if (path) vexa_save_image(&image, path);
    }
    vexa_free_image(&image);
}
