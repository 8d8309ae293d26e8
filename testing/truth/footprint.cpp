// Ground footprints of the true cameras and their overlap.

#include "truth.h"

#include <algorithm>
#include <cmath>

namespace varelto::truth {
namespace {

using Polygon = std::vector<std::array<double, 2>>;

// Casts the four image corners of a camera onto a horizontal plane and measures how much of the
// ground two such outlines share. footprint_overlap takes both through local_footprint, which
// moves them to the block origin and turns them counter-clockwise, then clip_convex cuts one by
// the other and signed_area sizes the result. The turning matters: the clip keeps what lies left
// of each edge, and a clockwise outline has a negative area.
double signed_area(const Polygon &p)
{
    double a = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
        const auto &u = p[k], &v = p[(k + 1) % p.size()];
        a += u[0] * v[1] - v[0] * u[1];
    }
    return a / 2;
}

// The part of `subject` inside the convex, counter-clockwise `clip`
// (Sutherland-Hodgman).
Polygon clip_convex(Polygon subject, const Polygon &clip)
{
    for (size_t e = 0; e < clip.size() && !subject.empty(); ++e) {
        const auto &a = clip[e], &b = clip[(e + 1) % clip.size()];
        const auto side = [&](const std::array<double, 2> &p) {
            return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
        };
        Polygon out;
        for (size_t k = 0; k < subject.size(); ++k) {
            const auto &p = subject[k], &q = subject[(k + 1) % subject.size()];
            const double sp = side(p), sq = side(q);
            if ((sp >= 0) != (sq >= 0)) {
                // The two ends lie on different sides, so sp - sq cannot be zero. With sp = 3 and
                // sq = -1, t is 0.75, three quarters of the way from p to q.
                const double t = sp / (sp - sq);
                out.push_back({p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])});
            }
            if (sq >= 0) out.push_back(q);
        }
        subject = std::move(out);
    }
    return subject;
}

// The footprint in the local frame (areas of projected coordinates lose
// digits), counter-clockwise.
Polygon local_footprint(const Block &block, size_t i)
{
    Polygon p = footprint(block, i, block.origin[2]);
    for (auto &v : p) v = {v[0] - block.origin[0], v[1] - block.origin[1]};
    if (signed_area(p) < 0) std::reverse(p.begin(), p.end());
    return p;
}

}  // namespace

std::vector<std::array<double, 2>> footprint(const Block &block, size_t i, double h)
{
    const Image &im = block.images.at(i);
    const Camera &c = block.pixel;
    Polygon out;
    const double corners[4][2] = {{0, 0}, {double(c.width), 0}, {double(c.width), double(c.height)}, {0, double(c.height)}};
    for (const auto &uv : corners) {
        const double ray_cam[3] = {(uv[0] - c.cx) / c.fx, (uv[1] - c.cy) / c.fy, 1.0};
        double ray[3];
        for (int k = 0; k < 3; ++k)
            ray[k] = im.R[k] * ray_cam[0] + im.R[3 + k] * ray_cam[1] + im.R[6 + k] * ray_cam[2];
        const double t = (h - im.centre[2]) / ray[2];
        // A corner ray that is level or leads away from the plane has no ground point, and one
        // such corner empties the whole footprint, which footprint_overlap then counts as no
        // overlap.
        if (!(t > 0)) return {};
        out.push_back({im.centre[0] + t * ray[0], im.centre[1] + t * ray[1]});
    }
    return out;
}

double footprint_overlap(const Block &block, size_t i, size_t j)
{
    const Polygon a = local_footprint(block, i);
    const Polygon b = local_footprint(block, j);
    if (a.size() < 3 || b.size() < 3) return 0.0;
    const Polygon shared = clip_convex(a, b);
    const double smaller = std::min(signed_area(a), signed_area(b));
    // Dividing by the smaller area makes the figure 1 when one footprint lies wholly inside the
    // other, whatever their sizes.
    return shared.size() < 3 || !(smaller > 0) ? 0.0 : signed_area(shared) / smaller;
}

}  // namespace varelto::truth
