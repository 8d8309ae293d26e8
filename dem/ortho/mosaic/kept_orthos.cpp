/*
 * Fills a fixed set of slots with pixel and mask blocks taken over from the caller, charging them
 * to one running byte count that never falls. A slot is filled once and holds its blocks until
 * destruction. Packed masks lie outside that count.
 */
#include "ortho/mosaic/kept_orthos.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "physical_memory.h"

namespace varelto::dem {

// The masks are sized from `pixels_`, which is declared, and so built, first; a negative count
// gives no slots.
KeptOrthos::KeptOrthos(int count, size_t budget)
    : budget_(budget),
      pixels_(static_cast<size_t>(std::max(count, 0))),
      masks_(pixels_.size()),
      packed_masks_(pixels_.size())
{
}

KeptOrthos::~KeptOrthos()
{
    for (Mat &m : pixels_) std::free(m.data);
    for (Matb &m : masks_) std::free(m.data);
}

size_t KeptOrthos::bytes_of(const Mat &pixels, const Mat &mask)
{
    return static_cast<size_t>(std::max(pixels.capacity, pixels.size)) +
           static_cast<size_t>(std::max(mask.capacity, mask.size));
}

bool KeptOrthos::keep(int k, Mat &pixels, Mat &mask)
{
    if (k < 0 || k >= static_cast<int>(pixels_.size()) || held(k) || !pixels.data || !mask.data) return false;
    if (pixels.width != mask.width || pixels.height != mask.height || mask.channels != 1 || mask.depth != 1)
        return false;
    // Measured before the records are emptied below; a total exactly equal to the budget still
    // fits.
    const size_t bytes = bytes_of(pixels, mask);
    if (held_ + bytes > budget_) return false;
    held_ += bytes;
    pixels_[k] = pixels;
    masks_[k] = Matb{mask.width, mask.height, 1, mask.data};
    pixels = Mat{};
    mask = Mat{};
    return true;
}

bool KeptOrthos::keep_unstored(int k, Mat &pixels, Mat &mask, const void *packed_mask, int packed_len)
{
    if (!packed_mask || packed_len <= 0 || k < 0 || k >= static_cast<int>(pixels_.size()) || held(k)) return false;
    const auto *bytes = static_cast<const unsigned char *>(packed_mask);
    // Copied before `keep` takes the blocks, so a failed allocation leaves the caller's images
    // untouched.
    std::vector<unsigned char> copy(bytes, bytes + packed_len);
    if (!keep(k, pixels, mask)) return false;
    packed_masks_[k] = std::move(copy);
    return true;
}

void KeptOrthos::mark_stored(int k)
{
    // Swapping with an empty vector frees the memory, which `clear()` would not.
    if (k >= 0 && k < static_cast<int>(packed_masks_.size())) std::vector<unsigned char>().swap(packed_masks_[k]);
}

bool KeptOrthos::holds_all(const dom_t &dom) const
{
    for (int k = 0; k < dom.nsdom; ++k)
        if (int64_t{dom.sdom[k].nx} * dom.sdom[k].ny > 0 && !held(k)) return false;
    return true;
}

size_t KeptOrthos::default_budget()
{
    const size_t memory = physical_memory_bytes(), cap = size_t{4} << 30;
    if (memory == 0) return size_t{1} << 30;
    // 8 GiB of memory gives 2 GiB; from 16 GiB up the cap applies.
    return std::min(cap, memory / 4);
}

}  // namespace varelto::dem
