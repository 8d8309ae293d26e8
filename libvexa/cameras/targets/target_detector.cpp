// Circular and ring-coded targets: local threshold, regions, sub-pixel edges,
// ellipse fit, ring reading; and the exported detector functions.

#include "target_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ellipse_fit.h"

namespace varelto::targets {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMinContrast = 24;  // grey levels between a disc and its surround

// Radii of the target design, in units of the centre disc's radius.
constexpr double kGap = 1.3;                          // middle of the dark gap
constexpr double kRing[3] = {1.85, 2.0, 2.15};        // across the code ring
constexpr double kRim = 2.6;                          // middle of the dark rim
constexpr double kRingZone = 2.8;                     // the whole target

// Sliding maximum (or minimum) over [i - r, i + r] of n values with stride,
// edges replicated, in linear time (van Herk / Gil-Werman).
template <bool Max>
void sliding_extreme(const uint8_t *in, uint8_t *out, int n, int stride, int r, std::vector<uint8_t> &buf)
{
    const int k = 2 * r + 1, padded = n + 2 * r;
    const int blocks = (padded + k - 1) / k, len = blocks * k;
    buf.resize(size_t(3) * len);
    uint8_t *f = buf.data(), *pre = f + len, *suf = pre + len;
    auto pick = [](uint8_t a, uint8_t b) { return Max ? std::max(a, b) : std::min(a, b); };
    if (stride == 1) {
        std::memset(f, in[0], size_t(r));
        std::memcpy(f + r, in, size_t(n));
        std::memset(f + r + n, in[n - 1], size_t(len - r - n));
    } else {
        for (int i = 0; i < len; ++i) f[i] = in[size_t(std::clamp(i - r, 0, n - 1)) * stride];
    }
    for (int s = 0; s < len; s += k) {
        pre[s] = f[s];
        for (int i = s + 1; i < s + k; ++i) pre[i] = pick(pre[i - 1], f[i]);
        suf[s + k - 1] = f[s + k - 1];
        for (int i = s + k - 2; i >= s; --i) suf[i] = pick(suf[i + 1], f[i]);
    }
    // Output i covers padded positions i .. i + 2r.
    for (int i = 0; i < n; ++i) out[size_t(i) * stride] = pick(suf[i], pre[i + 2 * r]);
}

// The vertical pass over the columns x0 .. x1 - 1 works on whole row
// pieces at a time, so that it reads the image row by row like the
// horizontal one.
template <bool Max>
void vertical_extreme(const uint8_t *in, uint8_t *out, int w, int h, int r, int x0, int x1)
{
    const int k = 2 * r + 1, padded = h + 2 * r, n = x1 - x0;
    const int len = (padded + k - 1) / k * k;
    std::vector<uint8_t> pre(size_t(len) * n), suf(size_t(len) * n);
    auto row = [&](int p) { return in + size_t(std::clamp(p - r, 0, h - 1)) * w + x0; };
    auto pick = [](uint8_t a, uint8_t b) { return Max ? std::max(a, b) : std::min(a, b); };
    for (int s = 0; s < len; s += k) {
        std::memcpy(&pre[size_t(s) * n], row(s), size_t(n));
        for (int p = s + 1; p < s + k; ++p) {
            const uint8_t *a = &pre[size_t(p - 1) * n], *b = row(p);
            uint8_t *o = &pre[size_t(p) * n];
            for (int x = 0; x < n; ++x) o[x] = pick(a[x], b[x]);
        }
        std::memcpy(&suf[size_t(s + k - 1) * n], row(s + k - 1), size_t(n));
        for (int p = s + k - 2; p >= s; --p) {
            const uint8_t *a = &suf[size_t(p + 1) * n], *b = row(p);
            uint8_t *o = &suf[size_t(p) * n];
            for (int x = 0; x < n; ++x) o[x] = pick(a[x], b[x]);
        }
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t *a = &suf[size_t(y) * n], *b = &pre[size_t(y + 2 * r) * n];
        uint8_t *o = out + size_t(y) * w + x0;
        for (int x = 0; x < n; ++x) o[x] = pick(a[x], b[x]);
    }
}

// Rows, then strips of columns.
template <bool Max>
void extreme_filter(const uint8_t *g, uint8_t *out, int w, int h, int r)
{
    std::vector<uint8_t> tmp(size_t(w) * h), buf;
    for (int y = 0; y < h; ++y) sliding_extreme<Max>(g + size_t(y) * w, tmp.data() + size_t(y) * w, w, 1, r, buf);
    constexpr int kStrip = 512;  // keeps the strip's block of rows in the cache
    for (int x0 = 0; x0 < w; x0 += kStrip) vertical_extreme<Max>(tmp.data(), out, w, h, r, x0, std::min(w, x0 + kStrip));
}

// Bilinear grey value at a point in pixel coordinates (origin at the
// top-left corner of the first pixel), edges replicated.
struct Grey {
    const uint8_t *g;
    int w, h;

    double at(double x, double y) const
    {
        x = std::clamp(x - 0.5, 0.0, double(w - 1));
        y = std::clamp(y - 0.5, 0.0, double(h - 1));
        const int i = std::min(int(x), w - 2 < 0 ? 0 : w - 2), j = std::min(int(y), h - 2 < 0 ? 0 : h - 2);
        const double fx = x - i, fy = y - j;
        const uint8_t *p = g + size_t(j) * w + i;
        const int dx = w > 1 ? 1 : 0, dy = h > 1 ? w : 0;
        return (1 - fy) * ((1 - fx) * p[0] + fx * p[dx]) + fy * ((1 - fx) * p[dy] + fx * p[dy + dx]);
    }
    double at(const Point &p) const { return at(p.x, p.y); }
};

struct Region {
    int64_t area = 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    int first = -1;  // first pixel in image order
};

int find_root(std::vector<int> &parent, int i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Bright regions (4-connected) of the local threshold.
std::vector<Region> bright_regions(const uint8_t *g, int w, int h)
{
    // The darkest and brightest levels around each pixel, on blocks of 2 x 2
    // pixels: the threshold needs no finer grid, and a quarter of the work.
    const int r = std::max(24, std::min(w, h) / 20) / 2;
    const int bw = (w + 1) / 2, bh = (h + 1) / 2;
    std::vector<uint8_t> bmin(size_t(bw) * bh), bmax(size_t(bw) * bh);
    for (int by = 0; by < bh; ++by) {
        const uint8_t *r0 = g + size_t(2 * by) * w, *r1 = g + size_t(std::min(2 * by + 1, h - 1)) * w;
        for (int bx = 0; bx < bw; ++bx) {
            const int x0 = 2 * bx, x1 = std::min(x0 + 1, w - 1);
            const uint8_t a = r0[x0], b = r0[x1], c = r1[x0], d = r1[x1];
            bmin[size_t(by) * bw + bx] = std::min(std::min(a, b), std::min(c, d));
            bmax[size_t(by) * bw + bx] = std::max(std::max(a, b), std::max(c, d));
        }
    }
    std::vector<uint8_t> lo(bmin.size()), hi(bmax.size());
    extreme_filter<false>(bmin.data(), lo.data(), bw, bh, r);
    extreme_filter<true>(bmax.data(), hi.data(), bw, bh, r);

    const size_t n = size_t(w) * h;
    std::vector<int> label(n, -1), parent;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x, b = size_t(y / 2) * bw + x / 2;
            if (hi[b] - lo[b] < kMinContrast || 2 * int(g[i]) <= int(hi[b]) + int(lo[b])) continue;
            const int left = x > 0 ? label[i - 1] : -1, up = y > 0 ? label[i - w] : -1;
            if (left < 0 && up < 0) {
                label[i] = int(parent.size());
                parent.push_back(label[i]);
            } else if (left >= 0 && up >= 0) {
                const int a = find_root(parent, left), b = find_root(parent, up);
                label[i] = std::min(a, b);
                parent[std::max(a, b)] = std::min(a, b);
            } else {
                label[i] = left >= 0 ? left : up;
            }
        }
    }
    std::vector<int> index(parent.size(), -1);
    std::vector<Region> regions;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            if (label[i] < 0) continue;
            const int root = find_root(parent, label[i]);
            if (index[root] < 0) {
                index[root] = int(regions.size());
                regions.emplace_back();
                regions.back().first = int(i);
            }
            Region &rg = regions[size_t(index[root])];
            const double px = x + 0.5, py = y + 0.5;
            ++rg.area;
            rg.sx += px, rg.sy += py;
            rg.sxx += px * px, rg.sxy += px * py, rg.syy += py * py;
            rg.x0 = std::min(rg.x0, x), rg.x1 = std::max(rg.x1, x);
            rg.y0 = std::min(rg.y0, y), rg.y1 = std::max(rg.y1, y);
        }
    }
    return regions;
}

// The ellipse of a region's second moments (a uniform ellipse has variance
// a²/4 along its axis).
bool moment_ellipse(const Region &rg, Ellipse &e)
{
    const double n = double(rg.area);
    e.cx = rg.sx / n, e.cy = rg.sy / n;
    const double cxx = rg.sxx / n - e.cx * e.cx + 1.0 / 12, cyy = rg.syy / n - e.cy * e.cy + 1.0 / 12;
    const double cxy = rg.sxy / n - e.cx * e.cy;
    const double mean = 0.5 * (cxx + cyy), half = std::hypot(0.5 * (cxx - cyy), cxy);
    if (!(mean - half > 0)) return false;
    e.a = 2 * std::sqrt(mean + half);
    e.b = 2 * std::sqrt(mean - half);
    e.angle = 0.5 * std::atan2(2 * cxy, cxx - cyy);
    return true;
}

double ratio_limit(const Limits &l) { return l.maxrect > 0 ? 4.0 * l.maxrect : INFINITY; }

// Measures the disc's edge along rays from the centre of a first ellipse and
// fits a new one. inner and outer are the disc's and the gap's grey levels.
bool measure_edge(const Grey &grey, const Ellipse &start, EllipseFit &fit, double &inner, double &outer)
{
    const int rays = std::clamp(int(2 * kPi * start.a), 24, 360);
    // Each ray's step from the centre to the ellipse.
    std::vector<Point> dir(static_cast<size_t>(rays));
    for (int k = 0; k < rays; ++k) {
        const Point p = start.at(1.0, 2 * kPi * k / rays);
        dir[size_t(k)] = {p.x - start.cx, p.y - start.cy};
    }
    auto at = [&](int k, double rho) {
        return grey.at(start.cx + rho * dir[size_t(k)].x, start.cy + rho * dir[size_t(k)].y);
    };
    inner = outer = 0;
    for (int k = 0; k < rays; ++k) inner += at(k, 0.5), outer += at(k, kGap);
    inner /= rays, outer /= rays;
    if (inner - outer < kMinContrast) return false;
    const double level = 0.5 * (inner + outer);
    const double step = 0.2 / start.a;  // about a fifth of a pixel along the long axis
    std::vector<Point> edge;
    edge.reserve(size_t(rays));
    for (int k = 0; k < rays; ++k) {
        double prev = at(k, 0.5);
        for (double rho = 0.5 + step; rho <= 1.45; rho += step) {
            const double v = at(k, rho);
            if (v < level) {
                if (prev < level) break;  // started below the level: no clean edge on this ray
                const double r = rho - step + (prev - level) / (prev - v) * step;
                edge.push_back({start.cx + r * dir[size_t(k)].x, start.cy + r * dir[size_t(k)].y});
                break;
            }
            prev = v;
        }
    }
    if (int(edge.size()) < rays * 3 / 4) return false;
    return fit_ellipse(edge, fit);
}

}  // namespace

std::vector<target_t> find_discs(const uint8_t *g, int w, int h, const Limits &limits)
{
    std::vector<target_t> out;
    if (!g || w < 8 || h < 8) return out;
    const Grey grey{g, w, h};
    const double max_ratio = ratio_limit(limits);
    for (const Region &rg : bright_regions(g, w, h)) {
        if (rg.area < std::max(limits.minarea, 12) || rg.area > int64_t(w) * h / 4) continue;
        if (rg.x0 == 0 || rg.y0 == 0 || rg.x1 == w - 1 || rg.y1 == h - 1) continue;
        Ellipse m;
        if (!moment_ellipse(rg, m)) continue;
        const double fill = kPi * m.a * m.b / double(rg.area);
        if (fill < 0.8 || fill > 1.25 || m.a > 1.3 * max_ratio * m.b) continue;
        // The gap must lie inside the image.
        if (m.cx - kGap * m.a < 0 || m.cy - kGap * m.a < 0 || m.cx + kGap * m.a > w || m.cy + kGap * m.a > h) continue;

        EllipseFit fit;
        double inner = 0, outer = 0;
        if (!measure_edge(grey, m, fit, inner, outer)) continue;
        // Once more from the fitted ellipse: rays and levels then follow the disc.
        if (!measure_edge(grey, fit.ellipse, fit, inner, outer)) continue;
        const Ellipse &e = fit.ellipse;
        const double rms_limit = limits.maxrms / 100.0 + 0.02 * e.b;
        if (fit.rms > rms_limit || e.a > max_ratio * e.b) continue;
        if (std::hypot(e.cx - m.cx, e.cy - m.cy) > 0.25 * m.b + 0.5) continue;

        // Bright inside and dark all around the gap.
        const double level = 0.5 * (inner + outer);
        bool clean = true;
        for (int k = 0; k < 32 && clean; ++k) {
            const double t = 2 * kPi * k / 32;
            clean = grey.at(e.at(0.5, t)) > level && grey.at(e.at(kGap, t)) < level;
        }
        if (!clean) continue;

        target_t t{};
        t.u = e.cx, t.v = e.cy, t.a = e.a, t.b = e.b, t.angle = e.angle;
        t.rms = fit.rms;
        t.contrast = inner - outer;
        t.quality = std::max(0.01, 1.0 - fit.rms / rms_limit);
        out.push_back(t);
    }
    return out;
}

int read_ring(const uint8_t *g, int w, int h, target_t &t, int sectors, std::vector<uint8_t> &bits)
{
    const Grey grey{g, w, h};
    const Ellipse e{t.u, t.v, t.a, t.b, t.angle};
    bits.assign(size_t(sectors), 0);
    t.margin = 0;
    // The whole target must lie in the image.
    if (t.u - kRingZone * t.a < 0 || t.v - kRingZone * t.a < 0 || t.u + kRingZone * t.a > w ||
        t.v + kRingZone * t.a > h)
        return -1;
    // Disc and gap levels from the ellipse itself.
    double white = 0, dark = 0;
    for (int k = 0; k < 32; ++k) {
        const double a = 2 * kPi * k / 32;
        white += grey.at(e.at(0.5, a));
        dark += grey.at(e.at(kGap, a));
    }
    white /= 32, dark /= 32;
    const double level = 0.5 * (white + dark), half = 0.5 * (white - dark);
    if (!(half > 0)) return -1;

    // The rim beyond the ring is dark all around.
    for (int k = 0; k < 64; ++k)
        if (grey.at(e.at(kRim, 2 * kPi * k / 64)) >= level) return -1;

    constexpr int S = 12;  // samples per sector
    const int n = sectors * S;
    std::vector<double> ring(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
        const double a = 2 * kPi * (j + 0.5) / n;
        double s = 0;
        for (double rho : kRing) s += grey.at(e.at(rho, a));
        ring[size_t(j)] = s / 3;
    }
    // The sector phase that separates bright from dark best.
    auto sector_means = [&](int phase, std::vector<double> &means) {
        double score = 0;
        means.assign(size_t(sectors), 0);
        for (int k = 0; k < sectors; ++k) {
            double s = 0;
            for (int j = 2; j < S - 2; ++j) s += ring[size_t((phase + k * S + j) % n)];
            means[size_t(k)] = s / (S - 4);
            score += std::fabs(means[size_t(k)] - level);
        }
        return score;
    };
    std::vector<double> means, best_means;
    double best = -1;
    int best_phase = 0;
    for (int phase = 0; phase < S; ++phase) {
        const double score = sector_means(phase, means);
        if (score > best) best = score, best_phase = phase, best_means = means;
    }
    double margin = INFINITY;
    bool any = false;
    for (int k = 0; k < sectors; ++k) {
        const bool on = best_means[size_t(k)] > level;
        bits[size_t(k)] = on ? 1 : 0;
        any = any || on;
        margin = std::min(margin, std::fabs(best_means[size_t(k)] - level) / half);
        // Every inner sample on the sector's side of the threshold.
        for (int j = 2; j < S - 2; ++j)
            if ((ring[size_t((best_phase + k * S + j) % n)] > level) != on) return -1;
    }
    t.margin = margin;
    if (margin < 0.4) return -1;
    return any ? 1 : 0;
}

int board_code(int canonical)
{
    switch (canonical) {
    case 1: return 1;
    case 3: return 2;
    case 7: return 3;
    case 15: return 4;
    default: return 0;
    }
}

target_t *to_heap(const std::vector<target_t> &targets)
{
    if (targets.empty()) return nullptr;
    auto *array = static_cast<target_t *>(safe_malloc(targets.size() * sizeof(target_t)));
    if (array) std::memcpy(array, targets.data(), targets.size() * sizeof(target_t));
    return array;
}

}  // namespace varelto::targets

using namespace varelto::targets;

struct code_reader_t {
    int bitnum;
    Limits limits;
    codes_t ring;  // canonical values of 2·bitnum bits
};

extern "C" {

VEXA_API code_reader_t *code_reader_create(int bitnum)
{
    if (bitnum < 2 || bitnum > 8) return nullptr;
    auto *reader = new (std::nothrow) code_reader_t{};
    if (!reader) return nullptr;
    reader->bitnum = bitnum;
    reader->ring.nbits = 2 * bitnum;  // codes_id needs only the bit count
    return reader;
}

VEXA_API void code_reader_set_limits(code_reader_t *reader, int minarea, int maxrms, int maxrect)
{
    if (reader) reader->limits = {minarea, maxrms, maxrect};
}

VEXA_API int code_reader_read(code_reader_t *reader, int width, int height, const uint8_t *grey, target_t **out)
{
    if (out) *out = nullptr;
    if (!reader || !grey || !out || width <= 0 || height <= 0) return 0;
    std::vector<target_t> found = find_discs(grey, width, height, reader->limits);
    std::vector<uint8_t> bits;
    for (target_t &t : found) {
        const int read = read_ring(grey, width, height, t, 2 * reader->bitnum, bits);
        t.code = read > 0 ? codes_id(&reader->ring, bits.data()) : read;
        if (read > 0) t.quality *= std::min(1.0, t.margin);
    }
    found.resize(size_t(target_select(int(found.size()), found.data())));
    *out = to_heap(found);
    return *out ? int(found.size()) : 0;
}

VEXA_API void code_reader_free(code_reader_t *reader) { delete reader; }

VEXA_API int target_detect(const uint8_t *grey, int width, int height, target_t **out, int minarea, int maxrms,
                           int maxrect)
{
    if (out) *out = nullptr;
    if (!grey || !out || width <= 0 || height <= 0) return 0;
    std::vector<target_t> found = find_discs(grey, width, height, {minarea, maxrms, maxrect});
    const codes_t board{6, 0, nullptr};
    std::vector<uint8_t> bits;
    for (target_t &t : found) {
        const int read = read_ring(grey, width, height, t, 6, bits);
        t.code = read > 0 ? board_code(codes_id(&board, bits.data())) : 0;
    }
    *out = to_heap(found);
    return *out ? int(found.size()) : 0;
}

VEXA_API int target_select(int n, target_t *records)
{
    if (!records || n <= 0) return 0;
    // Distance of a point from a target's centre in units of its ellipse.
    auto rho = [](const target_t &t, double u, double v) {
        const double c = std::cos(t.angle), s = std::sin(t.angle), du = u - t.u, dv = v - t.v;
        const double x = (c * du + s * dv) / std::max(t.a, 1e-9), y = (-s * du + c * dv) / std::max(t.b, 1e-9);
        return std::sqrt(x * x + y * y);
    };
    // Candidates by column: only those within reach of the largest target
    // are compared.
    // Records without a finite ellipse are dropped.
    std::vector<char> drop(size_t(n), 0);
    std::vector<int> order;
    double reach = 0;
    for (int i = 0; i < n; ++i) {
        const target_t &t = records[i];
        if (std::isfinite(t.u) && std::isfinite(t.v) && std::isfinite(t.a) && std::isfinite(t.b) &&
            std::isfinite(t.angle) && std::isfinite(t.quality)) {
            order.push_back(i);
            reach = std::max(reach, kRingZone * t.a);
        } else {
            drop[size_t(i)] = 1;
        }
    }
    std::sort(order.begin(), order.end(), [&](int x, int y) { return records[x].u < records[y].u; });
    for (size_t oi = 0; oi < order.size(); ++oi) {
        const int i = order[oi];
        const target_t &t = records[i];
        const size_t first = size_t(std::lower_bound(order.begin(), order.end(), t.u - reach,
                                                     [&](int x, double u) { return records[x].u < u; }) -
                                    order.begin());
        for (size_t oj = first; oj < order.size() && records[order[oj]].u <= t.u + reach && !drop[size_t(i)]; ++oj) {
            const int j = order[oj];
            const target_t &o = records[j];
            if (j == i || rho(o, t.u, t.v) > kRingZone) continue;
            // Inside the other's target: a piece of it, unless the other lies
            // inside this one as well; then the weaker goes, at equal quality
            // the later.
            const bool mutual = rho(t, o.u, o.v) <= kRingZone;
            if (!mutual || t.quality < o.quality || (t.quality == o.quality && i > j)) drop[size_t(i)] = 1;
        }
    }
    int kept = 0;
    for (int i = 0; i < n; ++i)
        if (!drop[size_t(i)]) records[kept++] = records[i];
    return kept;
}

}  // extern "C"
