// Growth of the context's counted record arrays on the guarded heap.
#pragma once

#include "vexa.h"

#include <climits>
#include <cstdint>

namespace varelto {

// Resizes a guarded-heap array to exactly `count` records. On failure the
// array is left as it was and false is returned; a count of 0 releases it.
template <class T>
bool resize_records(T *&array, int64_t count)
{
    if (count < 0 || count > INT32_MAX) return false;
    if (count == 0) {
        safe_free(array);
        array = nullptr;
        return true;
    }
    void *grown = safe_realloc(array, static_cast<uint64_t>(count) * sizeof(T));
    if (!grown) return false;
    array = static_cast<T *>(grown);
    return true;
}

// Makes room for one more record when `count` has reached `capacity`: the
// capacity becomes twice itself plus one (0, 1, 3, 7, ...). False, with
// nothing changed, when the array cannot grow.
template <class T>
bool grow_twice_plus_one(T *&array, int32_t count, int32_t &capacity)
{
    if (count < capacity) return true;
    const int64_t wanted = 2 * static_cast<int64_t>(capacity) + 1;
    if (!resize_records(array, wanted)) return false;
    capacity = static_cast<int32_t>(wanted);
    return true;
}

// True when an index from ids 1..last_id to `count` records is small enough
// to allocate: ids may have gaps (removed records), but an id read from a
// file never sizes memory far beyond the records it indexes.
inline bool id_index_fits(int64_t last_id, int64_t count)
{
    return last_id >= 0 && last_id <= 16 * count + 65536;
}

}  // namespace varelto
