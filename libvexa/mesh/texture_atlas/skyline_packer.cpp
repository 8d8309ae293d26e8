/*
 * Packs rectangles into a square page by tracking the skyline, the upper outline of what is
 * placed, as segments from left to right. An insert searches both orientations for the place that
 * wastes least area under the rectangle, then splices the new top into the outline. Sizes that
 * failed are remembered, so later inserts skip hopeless searches until a level is set from
 * outside.
 */
#include "mesh/texture_atlas/texture_atlas.h"

#include <algorithm>

namespace varelto::mvs {

// Every start at a segment's left end, in order: the window of segments
// that the width covers slides right, its highest segment kept in a
// decreasing queue and its covered width and width-weighted height as
// running sums, so each start costs constant time on average.
SkylinePacker::Fit SkylinePacker::find(int32_t w, int32_t h) const
{
    Fit best;
    const size_t n = skyline_.size();
    // The scratch queue belongs to the packer, so two searches on one packer must not run at the
    // same time, const or not.
    std::vector<size_t> &queue = window_;
    queue.clear();
    size_t head = 0, j = 0;
    int64_t covered = 0, weighted = 0;  // over segments [i, j)
    for (size_t i = 0; i < n; ++i) {
        const int32_t x = skyline_[i].x;
        // Starts only move right, so once one overruns the page the rest do too.
        if (static_cast<int64_t>(x) + w > size_) break;
        if (i > 0) {
            const Segment &gone = skyline_[i - 1];
            covered -= gone.width;
            weighted -= static_cast<int64_t>(gone.width) * gone.y;
            // The leaving segment may already have been popped by a later one at least as high;
            // the head moves only if it is still in front.
            if (head < queue.size() && queue[head] == i - 1) ++head;
        }
        for (; j < n && covered < w; ++j) {
            covered += skyline_[j].width;
            weighted += static_cast<int64_t>(skyline_[j].width) * skyline_[j].y;
            while (queue.size() > head && skyline_[queue.back()].y <= skyline_[j].y) queue.pop_back();
            queue.push_back(j);
        }
        if (covered < w) continue;
        const int32_t top = skyline_[queue[head]].y;
        if (static_cast<int64_t>(top) + h > size_) continue;
        // The last segment counts only as far as the width reaches.
        const int64_t waste = static_cast<int64_t>(top) * w - weighted + (covered - w) * skyline_[j - 1].y;
        // For w = 6 over widths 4 and 10 at heights 5 and 2, top is 5 and waste is 30 - 40 + 8 * 2
        // = 6: two columns, three deep. Ties go to the lower top, then to the leftmost start.
        if (!best.found || waste < best.waste || (waste == best.waste && top < best.top)) best = {true, x, top, waste};
    }
    return best;
}

bool SkylinePacker::known_not_to_fit(int32_t w, int32_t h) const
{
    return std::any_of(misses_.begin(), misses_.end(),
                       [&](const std::pair<int32_t, int32_t> &m) { return w >= m.first && h >= m.second; });
}

bool SkylinePacker::insert(int32_t w, int32_t h, Placement &placement)
{
    if (w < 1 || h < 1) return false;
    auto search = [this](int32_t sw, int32_t sh) {
        if (known_not_to_fit(sw, sh)) return Fit{};
        const Fit fit = find(sw, sh);
        if (!fit.found) {
            // The new miss makes larger ones redundant: after 8 x 8 fails, a kept 10 x 10 says
            // nothing more.
            misses_.erase(std::remove_if(misses_.begin(), misses_.end(),
                                         [&](const std::pair<int32_t, int32_t> &m) {
                                             return m.first >= sw && m.second >= sh;
                                         }),
                          misses_.end());
            misses_.emplace_back(sw, sh);
        }
        return fit;
    };
    Fit best = search(w, h);
    bool rotated = false;
    if (w != h) {
        const Fit turned = search(h, w);
        // Turning must be strictly better, so a full tie keeps the given orientation.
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
    std::vector<Segment> out;
    // A level inside one segment turns it into three, hence the two extra places.
    out.reserve(skyline_.size() + 2);
    bool inserted = false;
    for (const Segment &s : skyline_) {
        if (s.x + s.width <= x) {
            out.push_back(s);
        } else if (s.x >= x + w) {
            if (!inserted) out.push_back(level), inserted = true;
            out.push_back(s);
        } else {
            // The parts of a segment left and right of the level keep their height. On a fresh
            // 1024 page, a 20 x 5 level at x = 10 leaves widths 10, 20 and 994 at heights 0, 5 and
            // 0.
            if (s.x < x) out.push_back({s.x, s.y, x - s.x});
            if (!inserted) out.push_back(level), inserted = true;
            if (s.x + s.width > x + w) out.push_back({x + w, s.y, s.x + s.width - (x + w)});
        }
    }
    if (!inserted) out.push_back(level);
    skyline_.clear();
    // Neighbours of equal height are joined, which keeps the outline short and lets a search start
    // at fewer places.
    for (const Segment &s : out) {
        if (!skyline_.empty() && skyline_.back().y == s.y)
            skyline_.back().width += s.width;
        else
            skyline_.push_back(s);
    }
}

}  // namespace varelto::mvs
