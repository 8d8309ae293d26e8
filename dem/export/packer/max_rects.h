// The maximal-rectangles bin packer of the texture atlases: rectangles are
// never rotated and each carries an integer id through the packing.
#pragma once

#include <cstdint>
#include <vector>

namespace rbp {

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0, id = 0;
};

struct RectSize {
    int32_t width = 0, height = 0, id = 0;
};

class MaxRectsBinPack {
public:
    enum FreeRectChoiceHeuristic {
        RectBestShortSideFit = 0,
        RectBestLongSideFit = 1,
        RectBestAreaFit = 2,
        RectBottomLeftRule = 3,
        RectContactPointRule = 4
    };

    MaxRectsBinPack() = default;
    MaxRectsBinPack(int width, int height) { Init(width, height); }

    // The whole bin becomes the only free rectangle.
    void Init(int width, int height);
    // Places one rectangle; height 0 when it does not fit (nothing changes).
    Rect Insert(int width, int height, FreeRectChoiceHeuristic method);
    // Places as many of `rects` as fit, best first, into `dst` (cleared
    // first) in placement order; what remains in `rects` did not fit.
    void Insert(std::vector<RectSize> &rects, std::vector<Rect> &dst, FreeRectChoiceHeuristic method);
    // The used area over the bin's.
    float Occupancy() const;

    const std::vector<Rect> &used() const { return usedRectangles; }
    const std::vector<Rect> &free() const { return freeRectangles; }

private:
    Rect ScoreRect(int width, int height, FreeRectChoiceHeuristic method, int &score1, int &score2) const;
    void PlaceRect(const Rect &node);
    int ContactPointScoreNode(int x, int y, int width, int height) const;
    bool SplitFreeNode(const Rect &freeNode, const Rect &usedNode);
    void PruneFreeList();

    int binWidth = 0, binHeight = 0;
    std::vector<Rect> usedRectangles;
    std::vector<Rect> freeRectangles;
};

}  // namespace rbp
