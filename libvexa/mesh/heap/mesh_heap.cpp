/*
 * Wraps malloc, realloc and free so that allocations first pass a per-thread countdown that can
 * make one of them fail; map nodes take the same route through the map's alloc hook.
 */
#include "mesh/heap/mesh_heap.h"

#include <cstdlib>

namespace varelto::mesh {

namespace {

thread_local int t_fail_countdown = -1;
thread_local uint64_t t_allocations = 0;

bool injected_failure()
{
    ++t_allocations;
    // With n = 2, two calls pass and the third fails, leaving -1, so one arming causes one
    // failure.
    return t_fail_countdown >= 0 && t_fail_countdown-- == 0;
}

void *node_alloc(size_t size) { return heap_alloc(size); }

}  // namespace

void fail_allocation_after(int n) { t_fail_countdown = n; }
uint64_t allocation_count() { return t_allocations; }

void *heap_alloc(size_t size)
{
    if (size == 0 || injected_failure()) return nullptr;
    return std::malloc(size);
}

void *heap_alloc_array(uint64_t count, size_t size)
{
    if (count == 0 || size == 0 || count > SIZE_MAX / size) return nullptr;
    return heap_alloc(static_cast<size_t>(count) * size);
}

void *heap_grow(void *block, uint64_t count, size_t size)
{
    // Dividing avoids overflow in the check itself, and invalid requests return before they use up
    // the countdown.
    if (count == 0 || size == 0 || count > SIZE_MAX / size || injected_failure()) return nullptr;
    return std::realloc(block, static_cast<size_t>(count) * size);
}

void heap_free(void *block) { std::free(block); }

treemap_t *heap_new_map()
{
    if (injected_failure()) return nullptr;
    treemap_t *map = nullptr;
    if (treemap_new(treemap_compare_u64, &map) != VEXA_CONT_OK) return nullptr;
    map->alloc = node_alloc;
    return map;
}

}  // namespace varelto::mesh
