#include "mesh/texture_atlas/texture_atlas.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace varelto::mvs {

// The start at segment i: its top and waste, walking the segments its width
// covers. Top and waste only grow along the walk, so it stops (false) as soon
// as the top leaves no room for the height or the start can no longer come
// before `best` (less waste, then a lower top, then further left). `stop`
// gets the segment where the walk stopped.
bool SkylinePacker::walk(size_t i, int32_t w, int64_t limit, const Fit &best, Fit &fit, size_t &stop) const
{
    const size_t n = skyline_.size();
    int64_t top = skyline_[i].y, waste = 0, covered = 0;
    size_t j = i;
    for (; j < n && covered < w; ++j) {
        const Segment &s = skyline_[j];
        const int64_t take = std::min<int64_t>(s.width, w - covered);
        if (s.y > top) {
            if (s.y > limit) break;
            waste += (s.y - top) * covered;
            top = s.y;
        } else {
            waste += (top - s.y) * take;
        }
        covered += take;
        if (best.found &&
            (waste > best.waste || (waste == best.waste && (top > best.top || (top == best.top && i >= best.at)))))
            return stop = j, false;
    }
    stop = j;
    if (covered < w) return false;
    fit = {true, skyline_[i].x, static_cast<int32_t>(top), waste, i};
    return true;
}

// Every start at a segment's left end. A segment at least w wide wastes
// nothing, and no other start does (neighbours of equal height are merged);
// the lowest such one, leftmost on equal heights, is the answer when there is
// one. Otherwise the lowest segment's start gives a first
// bound and every start is walked against it; a segment too high for the
// height rules out every start whose window reaches it.
SkylinePacker::Fit SkylinePacker::find(int32_t w, int32_t h) const
{
    Fit best;
    const size_t n = skyline_.size();
    const int64_t limit = static_cast<int64_t>(size_) - h;  // the highest top that leaves room
    size_t wide = n, low = n;
    bool empty_segment = false;  // a level of no width set from outside
    for (size_t i = 0; i < n; ++i) {
        const Segment &s = skyline_[i];
        empty_segment |= s.width <= 0;
        if (static_cast<int64_t>(s.x) + w > size_) break;
        if (s.y > limit) continue;
        if (s.width >= w && (wide == n || s.y < skyline_[wide].y)) wide = i;
        if (low == n || s.y < skyline_[low].y) low = i;
    }
    if (wide < n && !empty_segment) return {true, skyline_[wide].x, skyline_[wide].y, 0, wide};
    if (low == n) return best;
    Fit fit;
    size_t stop = 0;
    if (walk(low, w, limit, best, fit, stop)) best = fit;
    for (size_t i = 0; i < n; ++i) {
        const Segment &start = skyline_[i];
        if (static_cast<int64_t>(start.x) + w > size_) break;
        if (start.y > limit || i == low) continue;
        if (walk(i, w, limit, best, fit, stop))
            best = fit;
        else if (stop < n && skyline_[stop].y > limit)
            i = stop;  // so does every start up to it
    }
    return best;
}

// Each miss is kept only while no other miss is at most as wide and as high,
// so in order of width the heights fall: the narrowest-enough miss with the
// largest width has the lowest height of those not wider than w.
bool SkylinePacker::known_not_to_fit(int32_t w, int32_t h) const
{
    const auto after = std::upper_bound(misses_.begin(), misses_.end(), w,
                                        [](int32_t v, const std::pair<int32_t, int32_t> &m) { return v < m.first; });
    return after != misses_.begin() && std::prev(after)->second <= h;
}

bool SkylinePacker::insert(int32_t w, int32_t h, Placement &placement)
{
    if (w < 1 || h < 1) return false;
    auto search = [this](int32_t sw, int32_t sh) {
        if (known_not_to_fit(sw, sh)) return Fit{};
        const Fit fit = find(sw, sh);
        if (!fit.found) {
            misses_.erase(std::remove_if(misses_.begin(), misses_.end(),
                                         [&](const std::pair<int32_t, int32_t> &m) {
                                             return m.first >= sw && m.second >= sh;
                                         }),
                          misses_.end());
            misses_.insert(std::upper_bound(misses_.begin(), misses_.end(), std::make_pair(sw, sh)),
                           std::make_pair(sw, sh));
        }
        return fit;
    };
    Fit best = search(w, h);
    bool rotated = false;
    if (w != h) {
        const Fit turned = search(h, w);
        if (turned.found &&
            (!best.found || turned.waste < best.waste || (turned.waste == best.waste && turned.top < best.top))) {
            best = turned;
            rotated = true;
        }
    }
    if (!best.found) return false;
    placement = {best.x, best.top, rotated ? h : w, rotated ? w : h, rotated};
    splice_level(placement.x, placement.y, placement.width, placement.height);
    return true;
}

void SkylinePacker::add_level(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // A level set from outside may lie below the skyline.
    misses_.clear();
    splice_level(x, y, w, h);
}

void SkylinePacker::splice_level(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const Segment level{x, y + h, w};
    std::vector<Segment> &out = spliced_;
    out.clear();
    bool inserted = false;
    for (const Segment &s : skyline_) {
        if (s.x + s.width <= x) {
            out.push_back(s);
        } else if (s.x >= x + w) {
            if (!inserted) out.push_back(level), inserted = true;
            out.push_back(s);
        } else {
            if (s.x < x) out.push_back({s.x, s.y, x - s.x});
            if (!inserted) out.push_back(level), inserted = true;
            if (s.x + s.width > x + w) out.push_back({x + w, s.y, s.x + s.width - (x + w)});
        }
    }
    if (!inserted) out.push_back(level);
    skyline_.clear();
    for (const Segment &s : out) {
        if (!skyline_.empty() && skyline_.back().y == s.y)
            skyline_.back().width += s.width;
        else
            skyline_.push_back(s);
    }
}

}  // namespace varelto::mvs
