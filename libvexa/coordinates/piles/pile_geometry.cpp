// Base planes, sample thinning and ring triangulation of the stockpile
// computation.

#include "coordinates/piles/pile_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "coordinates/measurements/plane_frame.h"

namespace varelto::piles {

// Computes a pile's base planes and the 2D pieces its volume is summed over. plane_through turns
// three points into a plane and leaves `out` untouched on failure; sloped_plane works out a third
// point and hands over to it, and display_base picks a plane by pile type. Ring gathers boundary
// points in (u, v); index has to run after the last add, because add discards the cell grid.
// thin_samples reduces the interior points, and triangulate_with_ring joins them to the ring,
// asking Ring::inside which triangles lie within it.
bool plane_through(const double P0[3], const double P1[3], const double P2[3], Plane &out)
{
    const double e1[3] = {P1[0] - P0[0], P1[1] - P0[1], P1[2] - P0[2]};
    const double e2[3] = {P2[0] - P0[0], P2[1] - P0[1], P2[2] - P0[2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double scale = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]) *
                         std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
    // len is |e1| |e2| times the sine of the angle between them, so the limit applies to the angle
    // at any scale. The negated form also refuses NaN and coincident points.
    if (!(len > 1e-12 * scale) || !std::isfinite(len)) return false;
    out.a = n[0] / len;
    out.b = n[1] / len;
    out.c = n[2] / len;
    out.d = -(out.a * P0[0] + out.b * P0[1] + out.c * P0[2]);
    return true;
}

// Finds the unit vector (g, h, s) at right angles to the line's direction D, s being the sine of
// the slope angle; b1 plus that vector is the third point. For b1 = (0, 0, 0), b2 = (10, 0, 0) and
// 10 percent, s = 0.0995, g = 0 and h = 0.995, which gives z = 0.1 y.
bool sloped_plane(const double b1[3], const double b2[3], double slope, Plane &out)
{
    double D[3] = {b2[0] - b1[0], b2[1] - b1[1], b2[2] - b1[2]};
    const double len = std::sqrt(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]);
    if (!(len > 0.0) || !std::isfinite(len) || !std::isfinite(slope)) return false;
    for (double &c : D) c /= len;
    const double dx = D[0], dy = D[1], dz = D[2];
    const double s = std::sin(std::atan(slope / 100.0));
    const double q = dx * dx + dy * dy;
    if (!(q > 1e-24)) return false;  // a vertical line
    double g, h;
    // Dividing by the larger of dx and dy keeps the divisor away from zero.
    if (std::fabs(dy) > std::fabs(dx)) {
        const double B = 2.0 * s * dz * dx, C = s * s * dz * dz - (1.0 - s * s) * dy * dy;
        const double disc = B * B - 4.0 * q * C;
        if (disc < 0.0) return false;
        g = dy < 0.0 ? (-B + std::sqrt(disc)) / (2.0 * q) : (-B - std::sqrt(disc)) / (2.0 * q);
        h = -(g * dx + s * dz) / dy;
    } else {
        const double B = 2.0 * s * dz * dy, C = s * s * dz * dz - (1.0 - s * s) * dx * dx;
        const double disc = B * B - 4.0 * q * C;
        // Negative when s * s exceeds q, the line being too steep itself: D near (0.01, 0, 1) at
        // 100 percent has q = 0.0001 against 0.5.
        if (disc < 0.0) return false;
        // This root puts the third point to the left of b1 -> b2 seen from above, as in the other
        // branch, so swapping b1 and b2 changes the side that rises.
        h = dx > 0.0 ? (-B + std::sqrt(disc)) / (2.0 * q) : (-B - std::sqrt(disc)) / (2.0 * q);
        g = -(h * dy + s * dz) / dx;
    }
    const double third[3] = {b1[0] + g, b1[1] + h, b1[2] + s};
    return plane_through(b1, b2, third, out);
}

std::vector<Sample> thin_samples(const std::vector<Sample> &samples)
{
    if (samples.empty()) return {};
    double u0 = samples[0].u, u1 = u0, v0 = samples[0].v, v1 = v0;
    for (const Sample &s : samples) {
        u0 = std::min(u0, s.u);
        u1 = std::max(u1, s.u);
        v0 = std::min(v0, s.v);
        v1 = std::max(v1, s.v);
    }
    const double cell = std::sqrt((u1 - u0) * (v1 - v0) / static_cast<double>(samples.size()));
    if (!(cell > 0.0) || !std::isfinite(cell)) return samples;

    // The cells that hold samples, by (column, row); each lists its samples
    // in the order they were added.
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells;
    cells.reserve(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // Adding 0.5 rounds to the nearest grid node, so cells are centred on u0 + col * cell. In
        // a unit box with 4 samples, cell is 0.5 and u = 1 falls in column 2.
        const auto col = static_cast<uint64_t>(std::floor((samples[i].u - u0) / cell + 0.5));
        const auto row = static_cast<uint64_t>(std::floor((samples[i].v - v0) / cell + 0.5));
        cells[(col << 32) ^ row].push_back(static_cast<uint32_t>(i));
    }
    // The map's iteration order is unspecified; flags by input index restore the input order at
    // the end.
    std::vector<char> keep(samples.size(), 0);
    std::vector<double> heights;
    for (const auto &[key, members] : cells) {
        heights.clear();
        for (uint32_t i : members) heights.push_back(samples[i].h);
        std::sort(heights.begin(), heights.end());
        const double median = heights[heights.size() / 2];
        // Walking backwards meets the sample added last first; the tolerance lets heights within
        // 1e-6 of the median count as equal to it.
        for (auto it = members.rbegin(); it != members.rend(); ++it)
            if (std::fabs(samples[*it].h - median) <= 1e-6) {
                keep[*it] = 1;
                break;
            }
    }
    std::vector<Sample> out;
    for (size_t i = 0; i < samples.size(); ++i)
        if (keep[i]) out.push_back(samples[i]);
    return out;
}

void Ring::add(double u, double v)
{
    // The first point seeds the box, otherwise the initial zeros would stay part of it.
    if (uv.empty()) {
        u0 = u1 = u;
        v0 = v1 = v;
    }
    cells_.clear();
    u0 = std::min(u0, u);
    u1 = std::max(u1, u);
    v0 = std::min(v0, v);
    v1 = std::max(v1, v);
    uv.push_back(u);
    uv.push_back(v);
}

bool Ring::inside(double u, double v) const
{
    if (!(u >= u0 && u <= u1 && v >= v0 && v <= v1)) return false;
    int col, row;
    // A point with u = u1 or v = v1 can compute to column or row 64, beyond the grid; it then
    // takes the full test.
    if (!cells_.empty() && cell_of(u, v, col, row)) {
        const char c = cells_[static_cast<size_t>(row) * kCells + col];
        if (c != unknown) return c == in;
    }
    return locate_in_uv_ring(u, v, size(), uv.data()) == 1;
}

bool Ring::cell_of(double u, double v, int &col, int &row) const
{
    col = static_cast<int>((u - u0) / cu_);
    row = static_cast<int>((v - v0) / cv_);
    return col >= 0 && row >= 0 && col < kCells && row < kCells;
}

void Ring::index()
{
    // Cleared before the early return, so a ring too small or flat for a grid simply uses the full
    // test.
    cells_.clear();
    cu_ = (u1 - u0) / kCells;
    cv_ = (v1 - v0) / kCells;
    if (size() < 3 || !(cu_ > 0.0) || !(cv_ > 0.0)) return;
    cells_.assign(static_cast<size_t>(kCells) * kCells, out);
    // Every cell an edge's box (widened by a margin far above the ring
    // test's tolerance) reaches keeps the full test.
    const double mu = 1e-9 * std::max(1.0, std::fabs(u0) + std::fabs(u1)) + 1e-3 * cu_;
    const double mv = 1e-9 * std::max(1.0, std::fabs(v0) + std::fabs(v1)) + 1e-3 * cv_;
    const int n = size();
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        const double a0 = std::min(uv[2 * i], uv[2 * j]) - mu, a1 = std::max(uv[2 * i], uv[2 * j]) + mu;
        const double b0 = std::min(uv[2 * i + 1], uv[2 * j + 1]) - mv, b1 = std::max(uv[2 * i + 1], uv[2 * j + 1]) + mv;
        // Clamped because the margin can push the box past the grid. With u0 = 0 and u1 = 128 a
        // cell is 2 wide, and an edge from u = 3 to 5 marks columns 1 to 2.
        const int c0 = std::max(0, static_cast<int>(std::floor((a0 - u0) / cu_)));
        const int c1 = std::min(kCells - 1, static_cast<int>(std::floor((a1 - u0) / cu_)));
        const int r0 = std::max(0, static_cast<int>(std::floor((b0 - v0) / cv_)));
        const int r1 = std::min(kCells - 1, static_cast<int>(std::floor((b1 - v0) / cv_)));
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) cells_[static_cast<size_t>(r) * kCells + c] = unknown;
    }
    for (int r = 0; r < kCells; ++r)
        for (int c = 0; c < kCells; ++c) {
            char &cell = cells_[static_cast<size_t>(r) * kCells + c];
            if (cell == unknown) continue;
            const double u = u0 + (c + 0.5) * cu_, v = v0 + (r + 0.5) * cv_;
            cell = locate_in_uv_ring(u, v, n, uv.data()) == 1 ? in : out;
        }
}

std::vector<std::array<int, 3>> triangulate_with_ring(const Ring &ring, const std::vector<double> &extra,
                                                      bool inside_only, std::vector<char> *inside)
{
    std::vector<double> uv = ring.uv;
    uv.insert(uv.end(), extra.begin(), extra.end());
    const std::vector<int> flat = triangulate_ring(uv, ring.size());
    std::vector<std::array<int, 3>> tris;
    if (inside) inside->clear();
    // Indices below ring.size() name ring points and later ones name `extra`, in order; `inside`
    // stays parallel to the returned triangles.
    for (size_t t = 0; t + 2 < flat.size(); t += 3) {
        const int *c = flat.data() + t;
        const bool in = ring.inside((uv[2 * c[0]] + uv[2 * c[1]] + uv[2 * c[2]]) / 3,
                                    (uv[2 * c[0] + 1] + uv[2 * c[1] + 1] + uv[2 * c[2] + 1]) / 3);
        if (inside_only && !in) continue;
        tris.push_back({c[0], c[1], c[2]});
        if (inside) inside->push_back(in ? 1 : 0);
    }
    return tris;
}

Plane display_base(const geo_t &pile)
{
    Plane p{0.0, 0.0, 1.0, 0.0};
    switch (pile.type) {
    case 0:
        p.d = -pile.pparam1;
        break;
    case 1:
    case 2:
        p = Plane{pile.param1, pile.param2, pile.param3, pile.param4};
        break;
    case 3: {
        const double b1[3] = {pile.pparam1, pile.pparam2, pile.pparam3};
        const double b2[3] = {pile.pparam4, pile.pparam5, pile.pparam6};
        Plane sloped;
        // On failure p remains z = 0, whereas pile_cal_volume computes no region for such a pile.
        if (sloped_plane(b1, b2, pile.pparam7, sloped)) p = sloped;
        break;
    }
    default:
        break;
    }
    return p;
}

}  // namespace varelto::piles
