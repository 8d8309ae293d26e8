// The target detector behind code_reader_read and target_detect: bright
// elliptic discs with a dark gap, their sub-pixel ellipses, and their rings.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/targets.h"

namespace varelto::targets {

struct Limits {
    int minarea = 64;
    int maxrms = 32;
    int maxrect = 1;
};

// Every disc of the grey image that passes the limits, in image order (top
// to bottom by the first pixel of its region); code 0 and no ring read yet.
std::vector<target_t> find_discs(const uint8_t *grey, int width, int height, const Limits &limits);

// Reads the ring of `sectors` sectors around a found disc into bits (one
// byte per sector, in reading order from an arbitrary sector). 1: read, with
// t.margin set; 0: no ring (all dark); -1: the ring cannot be read cleanly.
int read_ring(const uint8_t *grey, int width, int height, target_t &t, int sectors, std::vector<uint8_t> &bits);

// Board codes 1..4 from the canonical value of a six-sector board ring; 0
// for any other value.
int board_code(int canonical);

// Copies the targets into an array from safe_malloc; NULL when empty.
target_t *to_heap(const std::vector<target_t> &targets);

}  // namespace varelto::targets
