#include "mesh/texture_atlas/texture_atlas.h"

#include <algorithm>

namespace varelto::mvs {

SkylinePacker::Fit SkylinePacker::find(int32_t w, int32_t h) const
{
    Fit best;
    for (size_t i = 0; i < skyline_.size(); ++i) {
        const int32_t x = skyline_[i].x;
        if (static_cast<int64_t>(x) + w > size_) continue;
        int32_t top = 0;
        int64_t covered = 0;
        size_t j = i;
        for (; j < skyline_.size() && covered < w; ++j) {
            top = std::max(top, skyline_[j].y);
            covered += skyline_[j].width;
        }
        if (covered < w || static_cast<int64_t>(top) + h > size_) continue;
        int64_t waste = 0, left = w;
        for (size_t k = i; k < j; ++k) {
            const int64_t part = std::min<int64_t>(skyline_[k].width, left);
            waste += part * (top - skyline_[k].y);
            left -= part;
        }
        if (!best.found || waste < best.waste || (waste == best.waste && top < best.top)) best = {true, x, top, waste};
    }
    return best;
}

bool SkylinePacker::insert(int32_t w, int32_t h, Placement &placement)
{
    if (w < 1 || h < 1) return false;
    Fit best = find(w, h);
    bool rotated = false;
    if (w != h) {
        const Fit turned = find(h, w);
        if (turned.found &&
            (!best.found || turned.waste < best.waste || (turned.waste == best.waste && turned.top < best.top))) {
            best = turned;
            rotated = true;
        }
    }
    if (!best.found) return false;
    placement = {best.x, best.top, rotated ? h : w, rotated ? w : h, rotated};
    add_level(placement.x, placement.y, placement.width, placement.height);
    return true;
}

void SkylinePacker::add_level(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const Segment level{x, y + h, w};
    std::vector<Segment> out;
    out.reserve(skyline_.size() + 2);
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
