// The cascade-hashing matcher behind cascade_hash_init/cascade_hash_free.
#pragma once

#include <cstdint>

#include "vexa/features.h"

namespace varelto {

// One match: position in the first set, in the second set, and the second
// best similarity over the best.
struct CascadeMatch {
    int32_t first;
    int32_t second;
    float ratio;
};

// Matches descriptors (count x D floats each) of image id1 against those of
// id2 into `out` (room for n1 records); the number written. A set is hashed
// again only when its slot's image id changes. Ratio: the second best angle
// must exceed the best times ratio.
int32_t cascade_hash_match(cascade_hash_t *hash, float ratio, int32_t id1, int32_t n1, const float *desc1,
                           int32_t id2, int32_t n2, const float *desc2, CascadeMatch *out);

// The threads that hash and rank `items` descriptors: one per 64 items, at
// most the job's processor count.
unsigned cascade_hash_workers(int64_t items);

// Sets hashed since cascade_hash_init (to see the cache at work).
int64_t cascade_hash_builds(const cascade_hash_t *hash);

}  // namespace varelto
