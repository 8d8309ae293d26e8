// Internal helpers of the feature data file shared with the reconciliation
// of an interrupted save.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/records.h"

namespace varelto {

// What is stored of every photo's features, by array position.
struct StoredFeatures {
    std::vector<std::vector<int>> ids;  // the feature ids, sorted
    std::vector<int64_t> generation;    // of the unit holding them (0: no save's)
    std::vector<char> known;            // false where they could not be read
};

// Reads the stored feature ids of every photo through one connection per
// file (the single feature file once; each photo's own file in the folder
// layout). A missing file holds no features. The number of files or photos
// that could not be read, each with a line naming `op`.
int read_stored_features(vexa_t *ctx, StoredFeatures &out, const char *op);

}  // namespace varelto
