// The overlapping-image search behind vexa_gen_pair and
// vexa_find_more_bow_pairs: every photo is scored against every other one
// through a vocabulary tree built for the search, and each photo's best
// partners become candidate pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/features.h"

namespace varelto {

// Descriptors per photo that train the tree and are scored.
constexpr int32_t kBowDescriptorsPerPhoto = 1024;
// Photos whose descriptors train the tree.
constexpr int32_t kBowTrainingPhotos = 1000;
// The weakest similarity that still makes a candidate.
constexpr double kBowMinSimilarity = 0.01;

// One candidate of a photo's list: photo ids, left the smaller.
struct BowCandidate {
    int32_t left = 0, right = 0;
    int32_t other = 0;  // the partner of the photo whose list it is
    int32_t score = 0;  // trunc(similarity x 1024)
};

// The candidates of photo index i from its row of similarities (n entries,
// photo ids in `ids`): the others by similarity, highest first, equal ones
// by ascending index, at most `limit`, none below kBowMinSimilarity.
std::vector<BowCandidate> bow_candidates(const double *row, int32_t n, int32_t i, int32_t limit,
                                         const int32_t *ids);

// The photo indices that train the tree: a forward Fisher-Yates shuffle of
// 0..n-1 driven by MT19937 seeded with 12345, of which the first
// min(n, kBowTrainingPhotos) entries; one mark per photo.
std::vector<uint8_t> bow_training_marks(int32_t n);

// Memory the search may take for its working data (descriptor blocks and
// the score matrix), in bytes; 0: whatever the system gives.
struct BowSearchLimits {
    uint64_t memory_bytes = 0;
};

// The search. Without a callback it rebuilds the context's pair list and
// the pair table (see vexa_gen_pair); with one it reports the candidates of
// the masked photos (every photo without a mask), at most `limit` each. 1
// when the search ran to its end; 0 when it was cancelled or its working
// memory could not be had, with the pair list and the table unchanged.
int32_t bow_pair_search(vexa_t *ctx, const uint8_t *mask, int32_t limit, bow_pair_cb cb, void *user,
                        const BowSearchLimits &limits = {});

}  // namespace varelto
