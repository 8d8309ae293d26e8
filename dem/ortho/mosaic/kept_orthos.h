// The single orthos of one orthophoto run, kept decoded in memory up to a
// byte budget: the passes after the single orthos (exposure statistics and
// correction, label maps, mosaic) take them from here instead of reading
// and decoding the store again and again. The store keeps the same rows
// either way; an ortho the budget does not hold is read from it as before.
#pragma once

#include <cstddef>
#include <vector>

#include "dem.h"

namespace varelto::dem {

class KeptOrthos {
public:
    KeptOrthos(int count, size_t budget);
    ~KeptOrthos();
    KeptOrthos(const KeptOrthos &) = delete;
    KeptOrthos &operator=(const KeptOrthos &) = delete;

    // Takes ortho k's pixels and mask (their blocks; the records are left
    // empty) when the budget still holds them; false, both untouched,
    // otherwise.
    bool keep(int k, Mat &pixels, Mat &mask);

    // Whether the budget has room for these pixels and mask as it stands
    // (a worker's guess: keeps made meanwhile may take the room first).
    bool has_room(const Mat &pixels, const Mat &mask) const { return held_ + bytes_of(pixels, mask) <= budget_; }

    // As keep, for an ortho whose row is not in the store yet: the
    // exposure correction stores it once, corrected, instead of rewriting a
    // stored row. Its mask's LZ4 (`packed_mask`, `packed_len` bytes) is held
    // for that write.
    bool keep_unstored(int k, Mat &pixels, Mat &mask, const void *packed_mask, int packed_len);

    // Whether ortho k is kept without its row in the store, its held LZ4
    // mask, and that its row has now been written.
    bool unstored(int k) const { return held(k) && !packed_masks_[k].empty(); }
    const std::vector<unsigned char> &packed_mask(int k) const { return packed_masks_[k]; }
    void mark_stored(int k);

    // Ortho k's pixels and mask, or null when it is not kept. The pixels
    // may be rewritten in place (the exposure correction does).
    Mat *pixels(int k) { return held(k) ? &pixels_[k] : nullptr; }
    const Matb *mask(int k) const { return held(k) ? &masks_[k] : nullptr; }

    size_t bytes() const { return held_; }

    // Whether every single ortho with content is held (no pass then
    // reads the store).
    bool holds_all(const dom_t &dom) const;

    // The budget of a run: a quarter of the machine's memory, at most
    // 4 GiB.
    static size_t default_budget();

private:
    static size_t bytes_of(const Mat &pixels, const Mat &mask);
    bool held(int k) const { return k >= 0 && k < static_cast<int>(pixels_.size()) && pixels_[k].data; }

    size_t budget_, held_ = 0;
    std::vector<Mat> pixels_;
    std::vector<Matb> masks_;
    std::vector<std::vector<unsigned char>> packed_masks_;  // empty once stored
};

}  // namespace varelto::dem
