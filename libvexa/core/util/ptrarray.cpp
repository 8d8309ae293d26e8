// A growable array of untyped pointers; it does not own what they point to.

#include "vexa/util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kInitialCapacity = 8;
constexpr uint64_t kCapacityLimit = UINT64_MAX - 1;

int grow(ptrarray_t *array)
{
    if (array->capacity == kCapacityLimit) return VEXA_CONT_LIMIT;
    // The growth is computed in single precision, as the array always has.
    // A product that does not exceed the old capacity (a factor at or below
    // 1, or NaN) or does not fit 64 bits means the array is at its limit.
    const float grown = static_cast<float>(array->capacity) * array->growth;
    if (!(grown > static_cast<float>(array->capacity)) || !(grown < 18446744073709551616.0f)) return VEXA_CONT_LIMIT;
    const auto capacity = static_cast<uint64_t>(grown);
    if (capacity <= array->capacity) return VEXA_CONT_LIMIT;
    if (capacity > SIZE_MAX / sizeof(void *)) return VEXA_CONT_NOMEM;

    auto **items = static_cast<void **>(array->alloc(capacity * sizeof(void *)));
    if (!items) return VEXA_CONT_NOMEM;  // the old buffer and capacity stay
    if (array->count) std::memcpy(items, array->items, array->count * sizeof(void *));
    array->free(array->items);
    array->items = items;
    array->capacity = capacity;
    return VEXA_CONT_OK;
}

}  // namespace

extern "C" {

int ptrarray_new(ptrarray_t **out)
{
    if (!out) return VEXA_CONT_NOMEM;
    auto *array = static_cast<ptrarray_t *>(std::calloc(1, sizeof(ptrarray_t)));
    if (!array) return VEXA_CONT_NOMEM;
    array->items = static_cast<void **>(std::malloc(kInitialCapacity * sizeof(void *)));
    if (!array->items) {
        std::free(array);
        return VEXA_CONT_NOMEM;
    }
    array->count = 0;
    array->capacity = kInitialCapacity;
    array->growth = 2.0f;
    array->alloc = std::malloc;
    array->alloc_zeroed = std::calloc;
    array->free = std::free;
    *out = array;
    return VEXA_CONT_OK;
}

int ptrarray_add(ptrarray_t *array, void *item)
{
    if (!array) return VEXA_CONT_NOMEM;
    if (array->count >= array->capacity) {
        const int rc = grow(array);
        if (rc != VEXA_CONT_OK) return rc;
    }
    array->items[array->count++] = item;
    return VEXA_CONT_OK;
}

int ptrarray_get(ptrarray_t *array, uint64_t index, void **out)
{
    if (!array || index >= array->count) return VEXA_CONT_RANGE;
    if (out) *out = array->items[index];
    return VEXA_CONT_OK;
}

void ptrarray_free_cb(ptrarray_t *array, void (*fn)(void *item))
{
    if (!array) return;
    if (fn)
        for (uint64_t i = 0; i < array->count; ++i) fn(array->items[i]);
    vexa_free_fn release = array->free ? array->free : std::free;
    release(array->items);
    release(array);
}

}  // extern "C"
