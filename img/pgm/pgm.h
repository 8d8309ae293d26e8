// The PGM reader on an open stream, for the tests.
#pragma once

#include <cstdint>
#include <cstdio>

namespace varelto::img {

// read_pgm after the open: 1 and the outputs written, or 0 with them untouched.
int read_pgm_stream(FILE *f, uint8_t **data, int *width, int *height);

}  // namespace varelto::img
