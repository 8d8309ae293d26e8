// The LZW coder of older product files: the codec states, their two
// process-wide pools and the memory-buffer binding of the raw coders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dem.h"

// A codec state: the encoder's or the decoder's tables (NULL in a state
// without tables), each sized for 4096 codes.
struct lzw_state_t {
    struct Encoder {
        uint16_t first_ref[4096];  // first child of a code, 0 when none
        uint16_t next_ref[3840];   // next sibling of code k at k - 256
        uint8_t terminator[3840];  // last byte of code k at k - 256
    };
    struct Decoder {
        uint16_t prefix[3840];
        uint8_t terminator[3840];
        uint8_t reverse[3840];
    };
    lzw_state_t() = default;
    lzw_state_t(const lzw_state_t &) = delete;
    lzw_state_t &operator=(const lzw_state_t &) = delete;
    ~lzw_state_t()
    {
        delete encoder;
        delete decoder;
    }
    Encoder *encoder = nullptr;
    Decoder *decoder = nullptr;
};

namespace varelto::dem {

enum class LzwPool { encoder, decoder };

// Takes a free state of the pool (growing it by one when none is free);
// NULL when memory runs out. Give it back with lzw_release.
lzw_state_t *lzw_take(LzwPool pool);
void lzw_release(LzwPool pool, lzw_state_t *state);
// The number of states a pool holds.
size_t lzw_pool_size(LzwPool pool);

// The largest stream vexa_lzw_compress can write for `len` input bytes
// (every code at 12 bits, at most one clear code per code), or -1 when it
// does not fit in an int.
int64_t lzw_worst_case(int64_t len);

}  // namespace varelto::dem
