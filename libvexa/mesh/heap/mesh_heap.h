// The C heap of the exported mesh generators, with a seam for the tests: they
// count allocations and make the n-th one fail, so that every error path runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa/util.h"

namespace varelto::mesh {

void *heap_alloc(size_t size);                 // nullptr for size 0 or when out of memory
void *heap_alloc_array(uint64_t count, size_t size); // count * size bytes, nullptr on overflow
void *heap_grow(void *block, uint64_t count, size_t size); // realloc; the old block stays on failure
void heap_free(void *block);

// A new ordered map over unsigned 64-bit keys whose nodes come from this heap.
treemap_t *heap_new_map();

// Tests: the n-th allocation from now on (0 = the next one) on this thread
// fails; a negative n turns the injection off.
void fail_allocation_after(int n);
// Tests: allocations made on this thread so far.
uint64_t allocation_count();

}  // namespace varelto::mesh
