// The maximal-rectangles bin packer (see max_rects.h) and pack_texture.
#include "export/packer/max_rects.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "dem.h"

namespace rbp {
namespace {

// Places rectangles, unrotated, in a fixed bin by keeping a list of free rectangles that may
// overlap. Insert has ScoreRect pick the best free rectangle, then PlaceRect cuts the taken area
// out of every free rectangle it overlaps, prunes the contained ones and records the placement.
// Init seeds the list with the whole bin, without which nothing fits. pack_texture runs the batch
// Insert on an array of integer records and writes the results back into it.
int common_interval_length(int a1, int a2, int b1, int b2)
{
    if (a2 < b1 || b2 < a1) return 0;
    return std::min(a2, b2) - std::max(a1, b1);
}

bool contained_in(const Rect &a, const Rect &b)
{
    return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
}

}  // namespace

void MaxRectsBinPack::Init(int width, int height)
{
    binWidth = width;
    binHeight = height;
    usedRectangles.clear();
    freeRectangles.clear();
    Rect bin;
    bin.width = width;
    bin.height = height;
    freeRectangles.push_back(bin);
}

// Sums the edge length shared with the bin's border and with placed rectangles. In an empty 10 by
// 10 bin, 4 by 3 at (0, 0) scores 3 for the left side plus 4 for y == 0, so 7.
int MaxRectsBinPack::ContactPointScoreNode(int x, int y, int width, int height) const
{
    int score = 0;
    if (x == 0 || x + width == binWidth) score += height;
    if (y == 0 || y + height == binHeight) score += width;
    for (const Rect &u : usedRectangles) {
        if (u.x == x + width || u.x + u.width == x) score += common_interval_length(u.y, u.y + u.height, y, y + height);
        if (u.y == y + height || u.y + u.height == y)
            score += common_interval_length(u.x, u.x + u.width, x, x + width);
    }
    return score;
}

// Tries the request at the (x, y) corner of each free rectangle; the lowest score1 wins, then the
// lowest score2. By the short-side rule, 4 by 3 in a free 10 by 5 leaves 6 and 2, so it scores 2
// and 6.
Rect MaxRectsBinPack::ScoreRect(int width, int height, FreeRectChoiceHeuristic method, int &score1,
                                int &score2) const
{
    Rect best;
    score1 = score2 = INT_MAX;
    for (const Rect &f : freeRectangles) {
        if (f.width < width || f.height < height) continue;
        const int dw = std::abs(f.width - width), dh = std::abs(f.height - height);
        int s1 = 0, s2 = 0;
        switch (method) {
        case RectBestShortSideFit: s1 = std::min(dw, dh), s2 = std::max(dw, dh); break;
        case RectBestLongSideFit: s1 = std::max(dw, dh), s2 = std::min(dw, dh); break;
        case RectBestAreaFit:
            // Computed in 64 bits and capped at INT_MAX - 1, because INT_MAX means that nothing
            // fitted.
            s1 = int(int64_t(f.width) * f.height - int64_t(width) * height > INT_MAX - 1
                         ? INT_MAX - 1
                         : int64_t(f.width) * f.height - int64_t(width) * height);
            s2 = std::min(dw, dh);
            break;
        case RectBottomLeftRule: s1 = f.y + height, s2 = f.x; break;
        // Negated, since more contact is better but the lowest score wins.
        case RectContactPointRule: s1 = -ContactPointScoreNode(f.x, f.y, width, height), s2 = 0; break;
        }
        // Contact point: the first of equal scores stays.
        const bool better = method == RectContactPointRule ? s1 < score1 : (s1 < score1 || (s1 == score1 && s2 < score2));
        if (!better) continue;
        best.x = f.x;
        best.y = f.y;
        best.width = width;
        best.height = height;
        score1 = s1;
        score2 = s2;
    }
    if (score1 == INT_MAX) best = Rect{};
    return best;
}

// Appends what is left of f around n: up to four strips that keep f's full width or height and so
// can overlap. Cutting 4 by 3 from the (0, 0) corner of 10 by 10 leaves 10 by 7 and 6 by 10.
// Returns false, appending nothing, when the two don't overlap. f must not be an element of
// freeRectangles, as push_back may reallocate it.
bool MaxRectsBinPack::SplitFreeNode(const Rect &f, const Rect &n)
{
    if (n.x >= f.x + f.width || n.x + n.width <= f.x || n.y >= f.y + f.height || n.y + n.height <= f.y) return false;
    if (n.x < f.x + f.width && n.x + n.width > f.x) {
        if (n.y > f.y && n.y < f.y + f.height) {
            Rect r = f;
            r.height = n.y - r.y;
            freeRectangles.push_back(r);
        }
        if (n.y + n.height < f.y + f.height) {
            Rect r = f;
            r.y = n.y + n.height;
            r.height = f.y + f.height - (n.y + n.height);
            freeRectangles.push_back(r);
        }
    }
    if (n.y < f.y + f.height && n.y + n.height > f.y) {
        if (n.x > f.x && n.x < f.x + f.width) {
            Rect r = f;
            r.width = n.x - r.x;
            freeRectangles.push_back(r);
        }
        if (n.x + n.width < f.x + f.width) {
            Rect r = f;
            r.x = n.x + n.width;
            r.width = f.x + f.width - (n.x + n.width);
            freeRectangles.push_back(r);
        }
    }
    return true;
}

void MaxRectsBinPack::PruneFreeList()
{
    for (size_t i = 0; i < freeRectangles.size(); ++i)
        for (size_t j = i + 1; j < freeRectangles.size(); ++j) {
            if (contained_in(freeRectangles[i], freeRectangles[j])) {
                freeRectangles.erase(freeRectangles.begin() + long(i));
                // At i == 0 this wraps around and the loop's ++i restores 0, so the element that
                // moved into the slot is checked too.
                --i;
                break;
            }
            if (contained_in(freeRectangles[j], freeRectangles[i])) {
                freeRectangles.erase(freeRectangles.begin() + long(j));
                --j;
            }
        }
}

void MaxRectsBinPack::PlaceRect(const Rect &node)
{
    const size_t n = freeRectangles.size();
    std::vector<Rect> kept;
    std::vector<Rect> old;
    old.swap(freeRectangles);
    // Pieces of the overlapped rectangles go after the ones that stay.
    std::vector<Rect> pieces;
    for (size_t i = 0; i < n; ++i) {
        // Here the member list is only the output buffer of SplitFreeNode, emptied for each old
        // rectangle.
        freeRectangles.clear();
        if (SplitFreeNode(old[i], node))
            pieces.insert(pieces.end(), freeRectangles.begin(), freeRectangles.end());
        else
            kept.push_back(old[i]);
    }
    freeRectangles = std::move(kept);
    freeRectangles.insert(freeRectangles.end(), pieces.begin(), pieces.end());
    PruneFreeList();
    usedRectangles.push_back(node);
}

Rect MaxRectsBinPack::Insert(int width, int height, FreeRectChoiceHeuristic method)
{
    int s1 = 0, s2 = 0;
    Rect node = ScoreRect(width, height, method, s1, s2);
    if (node.height == 0) return node;
    PlaceRect(node);
    return node;
}

// Every round scores all remaining requests again, since each placement changes the free list, and
// places the best one. Placed requests are erased from rects; those that don't fit are still there
// on return.
void MaxRectsBinPack::Insert(std::vector<RectSize> &rects, std::vector<Rect> &dst, FreeRectChoiceHeuristic method)
{
    dst.clear();
    while (!rects.empty()) {
        int best1 = INT_MAX, best2 = INT_MAX;
        long best = -1;
        Rect bestNode;
        for (size_t i = 0; i < rects.size(); ++i) {
            int s1 = 0, s2 = 0;
            const Rect node = ScoreRect(rects[i].width, rects[i].height, method, s1, s2);
            if (node.height == 0) continue;
            if (s1 < best1 || (s1 == best1 && s2 < best2)) {
                best1 = s1;
                best2 = s2;
                bestNode = node;
                best = long(i);
            }
        }
        if (best < 0) return;
        bestNode.id = rects[size_t(best)].id;
        PlaceRect(bestNode);
        dst.push_back(bestNode);
        rects.erase(rects.begin() + best);
    }
}

float MaxRectsBinPack::Occupancy() const
{
    if (binWidth <= 0 || binHeight <= 0) return 0.0f;
    // Areas are summed in double, as the int products could overflow.
    double used = 0;
    for (const Rect &r : usedRectangles) used += double(r.width) * r.height;
    return float(used / (double(binWidth) * binHeight));
}

}  // namespace rbp

extern "C" int pack_texture(int count, int *records, int width, int height)
{
    if (count <= 0 || !records) return 0;
    std::vector<rbp::RectSize> rects;
    for (int i = 0; i < count; ++i) {
        const int *r = records + 5 * i;
        if (r[2] > 0 && r[3] > 0) rects.push_back({r[2], r[3], r[4]});
    }
    rbp::MaxRectsBinPack bin(width, height);
    std::vector<rbp::Rect> placed;
    bin.Insert(rects, placed, rbp::MaxRectsBinPack::RectBestShortSideFit);
    for (size_t i = 0; i < placed.size(); ++i) {
        // Results fill the front of the array in placement order, so the id, not the index,
        // identifies a request. Records past the returned count keep their input values.
        int *r = records + 5 * i;
        r[0] = placed[i].x, r[1] = placed[i].y, r[2] = placed[i].width, r[3] = placed[i].height, r[4] = placed[i].id;
    }
    return int(placed.size());
}
