// Internal helpers of the feature data file shared with the reconciliation
// of an interrupted save.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vexa/records.h"

namespace varelto {

class DataOpenAhead;  // project_key.h

// What is stored of every photo's features, by array position.
struct StoredFeatures {
    std::vector<int64_t> counts;        // the number of features stored
    std::vector<std::vector<int>> ids;  // the feature ids, sorted, where `has_ids`
    std::vector<char> has_ids;          // the ids were read
    std::vector<int64_t> generation;    // of the unit holding them (0: no save's; -1: no unit)
    std::vector<char> known;            // false where they could not be read
};

// Reads what is stored of every photo's features through one connection per
// file (the single feature file once; each photo's own file in the folder
// layout): the counts from the stored objects' item counts, and the ids of
// those photos for which `want_ids(position, generation of the unit)` is
// true, which alone decodes features. A missing file holds no features. The
// number of files or photos that could not be read, each with a line naming
// `op`. `ahead`: the single feature file's open, begun by the caller.
int read_stored_features(vexa_t *ctx, StoredFeatures &out, const std::function<bool(size_t, int64_t)> &want_ids,
                         const char *op, DataOpenAhead *ahead = nullptr);

}  // namespace varelto
