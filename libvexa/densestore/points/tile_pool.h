// The slot rule of the tile pools that keep some tiles' dense points loaded
// while a caller walks through the tiles (the dense tile pool and the TIN
// job's neighbour cache).
#pragma once

#include <cstdint>
#include <functional>

namespace varelto {

// `slots` hold tile ids (index + 1) whose data is loaded, 0 for an empty
// slot; `wanted` lists distinct ids, no more than there are slots. Releases
// every held id that is not wanted, then places wanted[i] into slot i for
// every i, swapping ids already held and loading the others once; a tile
// that slot i held moves to the first empty slot after i.
void hold_tile_slots(int32_t *slots, int nslots, const int32_t *wanted, int nwanted,
                     const std::function<void(int32_t)> &load, const std::function<void(int32_t)> &release);

}  // namespace varelto
