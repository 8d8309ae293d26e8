// Internal steps of the inpainting, open to the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varelto::img {

// Cell states of the fast-marching grid.
enum InpaintFlag : uint8_t { kKnown = 0, kFront = 1, kToFill = 2 };

// Clears, in place, every mask run that starts at the image border: columns
// from the top and from the bottom, then rows from the left and from the right.
void trim_border_runs(uint8_t *mask, int32_t width, int32_t height);

// The working grid of (width + 2) x (height + 2) cells (image pixel (x, y) is
// cell (y + 1, x + 1)): the 3x3 dilation of the mask is to be filled, the
// ring around it is the initial front. Returns the two counts.
void mark_fill_region(const uint8_t *mask, int32_t width, int32_t height, std::vector<uint8_t> &flags,
                      size_t &region, size_t &front);

// A priority queue of grid cells keyed by distance, smallest first, equal
// distances in insertion order. One block of elements allocated up front and
// kept as a doubly linked list: head sentinel, queued elements, free
// elements, tail sentinel; no allocation while marching.
class FrontQueue {
public:
    // Throws std::bad_alloc when the block cannot be allocated.
    explicit FrontQueue(size_t capacity);
    bool push(int32_t row, int32_t col, float distance);
    bool pop(int32_t &row, int32_t &col);
    bool empty() const { return next_[kHead] == first_free_; }

private:
    static constexpr uint32_t kHead = 0;
    void unlink(uint32_t e);
    void insert_before(uint32_t e, uint32_t at);

    std::vector<float> dist_;
    std::vector<int32_t> row_, col_;
    std::vector<uint32_t> prev_, next_;
    uint32_t tail_;
    uint32_t first_free_;
};

}  // namespace varelto::img
