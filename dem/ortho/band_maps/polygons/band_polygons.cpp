// Outlines of the cells of one value of a byte raster (a class map or a
// selection mask): 8-connected regions labelled row by row with a
// union-find over region ids, then every cell edge between different
// regions added to both regions' outlines as unit segments, merged into
// straight runs (a region's strings are found by their last points).
// Outlines that can no longer grow are emitted every eight rows, so only
// the regions crossing the current rows are held.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "dem.h"
#include "ortho/band_maps/polygons/band_polygons.h"

namespace {

size_t index_from = varelto::dem::kOutlineIndexFrom;

// One open string of corner points (X, Y, X, Y, ...).
using Chain = std::vector<int32_t>;

struct Outline {
    double value = 0;
    int last_row = -1;
    std::vector<Chain> strings;

    // A segment continues the first string (in the order they were begun)
    // that ends at one of its corners, else begins a new string.
    void add_segment(int x1, int y1, int x2, int y2)
    {
        last_row = std::max(y1, y2);
        const int i = continued(x1, y1, x2, y2);
        if (i < 0) {
            strings.push_back(Chain{x1, y1, x2, y2});
            if (!by_end.empty()) {
                by_end[key(x2, y2)].push_back(int32_t(strings.size() - 1));
            } else if (strings.size() >= index_from) {
                for (size_t k = 0; k < strings.size(); ++k) by_end[end_key(strings[k])].push_back(int32_t(k));
            }
            return;
        }
        Chain &s = strings[size_t(i)];
        const size_t n = s.size();
        if (s[n - 2] == x1 && s[n - 1] == y1) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        if (!by_end.empty()) move_end(i, key(x2, y2), key(x1, y1));
        if (n >= 4) {
            const int xp = s[n - 4], yp = s[n - 3], xl = s[n - 2], yl = s[n - 1];
            const int len = std::max(std::abs(xp - xl), std::abs(yp - yl));
            if (xp - xl == (xl - x1) * len && yp - yl == (yl - y1) * len) s.resize(n - 2);
        }
        s.push_back(x1);
        s.push_back(y1);
    }

private:
    static int64_t key(int x, int y) { return int64_t(uint64_t(uint32_t(x)) << 32 | uint32_t(y)); }
    static int64_t end_key(const Chain &s) { return key(s[s.size() - 2], s[s.size() - 1]); }

    // The index of the first string that ends at (x1, y1) or (x2, y2); -1
    // for none.
    int continued(int x1, int y1, int x2, int y2) const
    {
        if (by_end.empty()) {
            for (size_t k = 0; k < strings.size(); ++k) {
                const Chain &s = strings[k];
                const size_t n = s.size();
                if ((s[n - 2] == x1 && s[n - 1] == y1) || (s[n - 2] == x2 && s[n - 1] == y2)) return int(k);
            }
            return -1;
        }
        int first = -1;
        for (const int64_t k : {key(x1, y1), key(x2, y2)}) {
            const auto it = by_end.find(k);
            if (it != by_end.end() && (first < 0 || it->second.front() < first)) first = it->second.front();
        }
        return first;
    }

    // String i's last point moves from `from` to `to`; each list stays in
    // string order.
    void move_end(int32_t i, int64_t from, int64_t to)
    {
        const auto it = by_end.find(from);
        auto &v = it->second;
        v.erase(std::find(v.begin(), v.end(), i));
        if (v.empty()) by_end.erase(it);
        auto &w = by_end[to];
        w.insert(std::upper_bound(w.begin(), w.end(), i), i);
    }

    // The strings by their last point, each list in string order: from
    // index_from strings on, they are found through it instead of by a scan
    // of them all (a large region with many holes holds thousands). Empty
    // until then.
    std::unordered_map<int64_t, std::vector<int32_t>> by_end;
};

// The labelling of one pass: ids of the current and the previous row with
// a guard of -1 at both ends, and the union-find map of the ids.
class Labeller {
public:
    explicit Labeller(int width) : w_(width), flag_(size_t(width) + 2, 0), pflag_(size_t(width) + 2, 0),
                                   id_(size_t(width) + 2, -1), pid_(size_t(width) + 2, -1) {}

    // Labels row y (flags from `row`, NULL for the row past the last).
    void next_row(const uint8_t *row, uint8_t value, int y)
    {
        std::swap(flag_, pflag_);
        std::swap(id_, pid_);
        for (int x = 0; x < w_; ++x) flag_[x + 1] = row && row[x] == value ? 1 : 0;
        for (int x = 0; x < w_; ++x) {
            const int j = x + 1;
            if (!flag_[j]) {
                id_[j] = -1;
                continue;
            }
            if (y == 0) {
                id_[j] = flag_[j - 1] ? id_[j - 1] : fresh();
                continue;
            }
            if (flag_[j - 1]) {
                id_[j] = id_[j - 1];
                for (int d : {0, -1, 1})
                    if (pflag_[j + d] && map_[id_[j]] != map_[pid_[j + d]]) merge(pid_[j + d], id_[j]);
            } else if (pflag_[j]) {
                id_[j] = pid_[j];
            } else if (pflag_[j - 1]) {
                id_[j] = pid_[j - 1];
                if (pflag_[j + 1] && map_[id_[j]] != map_[pid_[j + 1]]) merge(pid_[j + 1], id_[j]);
            } else if (pflag_[j + 1]) {
                id_[j] = pid_[j + 1];
            } else {
                id_[j] = fresh();
            }
        }
    }

    // Every id points at its region's root.
    void settle()
    {
        for (size_t i = 0; i < map_.size(); ++i) map_[i] = root(int(i));
    }

    const std::vector<int> &ids() const { return id_; }
    const std::vector<int> &previous_ids() const { return pid_; }
    const std::vector<int> &map() const { return map_; }
    void clear_rows()
    {
        std::fill(flag_.begin(), flag_.end(), 0);
        std::fill(pflag_.begin(), pflag_.end(), 0);
        std::fill(id_.begin(), id_.end(), -1);
        std::fill(pid_.begin(), pid_.end(), -1);
    }

private:
    int fresh()
    {
        const int id = int(map_.size());
        map_.push_back(id);
        return id;
    }
    int root(int id) const
    {
        while (map_[id] != id) id = map_[id];
        return id;
    }
    // Region of s joins that of d: both chains point at d's root.
    void merge(int s, int d)
    {
        const int r = root(d);
        for (int i = d; i != r;) {
            const int up = map_[i];
            map_[i] = r;
            i = up;
        }
        for (int i = s;;) {
            const int up = map_[i];
            map_[i] = r;
            if (up == i) break;
            i = up;
        }
    }

    int w_;
    std::vector<uint8_t> flag_, pflag_;
    std::vector<int> id_, pid_;
    std::vector<int> map_;
};

bool emit(Outline &o, const ndvi_layer_t *L, gpc_polygon **out, int &count)
{
    auto *grown = static_cast<gpc_polygon *>(std::realloc(*out, sizeof(gpc_polygon) * (size_t(count) + 1)));
    if (!grown) return false;
    *out = grown;
    gpc_polygon &p = grown[count++];
    p = gpc_polygon{};
    std::vector<double> pts;
    for (size_t i = 0; i < o.strings.size(); ++i) {
        const Chain &s = o.strings[i];
        pts.resize(s.size());
        for (size_t k = 0; k < s.size(); k += 2) {
            pts[k] = L->x0 + s[k] * L->cell;
            pts[k + 1] = L->y0 + s[k + 1] * L->cell;
        }
        const clip_contour_t c{int(s.size() / 2), pts.data(), 0};
        if (!gpc_add_contour(&p, &c, i == 0 ? 0 : 1)) return false;
    }
    return true;
}

}  // namespace

void varelto::dem::set_outline_index_from(size_t strings) { index_from = strings; }

extern "C" {

int ndvi_polygonize(vexa_t *ctx, const ndvi_layer_t *L, const Matb *M, int32_t value, gpc_polygon **out)
{
    if (!L || !M || !out || M->width < 0 || M->height < 0 || (M->width * M->height > 0 && !M->data) ||
        M->channels != 1)
        return 0;
    if (value < 0 || value > 255) return 0;  // no byte holds it
    const int W = M->width, H = M->height;
    const uint8_t v = uint8_t(value);
    int count = 0;
    try {
        Labeller first(W);
        if (ctx) vexa_begin_prog(ctx, 2 * H, "Generating contour polygon...");
        for (int y = 0; y < H; ++y) {
            first.next_row(M->data + size_t(y) * W, v, y);
            if (ctx) vexa_step_prog(ctx, nullptr);
        }
        first.settle();
        const std::vector<int> &region = first.map();

        Labeller again(W);
        std::map<int, Outline> open;  // by region id
        auto add = [&](int id, int x1, int y1, int x2, int y2) {
            if (id < 0) return;
            Outline &o = open[region[id]];
            o.value = value;
            o.add_segment(x1, y1, x2, y2);
        };
        bool ok = true;
        for (int y = 0; y <= H && ok; ++y) {
            again.next_row(y < H ? M->data + size_t(y) * W : nullptr, v, y);
            const auto &T = again.ids(), &P = again.previous_ids();
            auto rid = [&](const std::vector<int> &row, int j) { return row[j] < 0 ? -1 : region[row[j]]; };
            for (int j = 0; j <= W; ++j) {
                const int t = rid(T, j), p = y == 0 ? -1 : rid(P, j), t1 = rid(T, j + 1);
                if (t != p) {
                    add(T[j], j - 1, y, j, y);
                    if (y > 0) add(P[j], j - 1, y, j, y);
                }
                if (t != t1) {
                    add(T[j], j, y, j, y + 1);
                    add(T[j + 1], j, y, j, y + 1);
                }
            }
            if (y % 8 == 7) {
                for (auto it = open.begin(); it != open.end() && ok;) {
                    if (it->second.last_row < y - 1) {
                        ok = emit(it->second, L, out, count);
                        it = open.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if (ctx) vexa_step_prog(ctx, nullptr);
        }
        for (auto &[id, o] : open)
            if (ok) ok = emit(o, L, out, count);
        if (ctx) vexa_end_prog(ctx);
    } catch (const std::bad_alloc &) {
        if (ctx) vexa_end_prog(ctx);
    }
    return count;
}

int ndvi_map_polygonize(vexa_t *ctx, ndvi_t *ws, int32_t value, gpc_polygon **out)
{
    if (!ws || !ws->map_layer) return 0;
    return ndvi_polygonize(ctx, ws->map_layer, &ws->map, value, out);
}

int ndvi_mask_polygonize(vexa_t *ctx, ndvi_t *ws, int32_t value, gpc_polygon **out)
{
    if (!ws || !ws->mask_layer) return 0;
    return ndvi_polygonize(ctx, ws->mask_layer, &ws->mask, value, out);
}

}  // extern "C"
