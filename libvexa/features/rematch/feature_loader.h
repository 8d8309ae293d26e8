// Prefetching of a photo's stored features through fast_io: requests of
// kind kReadFeatures with the photo id as key.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto {

constexpr int32_t kReadFeatures = 1;

// Read callback: loads the photo's stored features (at most its nf) into
// the slot, sized for max(featcfg.nfeat, nf) records. Other kinds are
// ignored (empty slot).
int32_t load_photo_features(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *req);

// A receiving buffer large enough for any photo's features:
// max(featcfg.nfeat, largest nf, 1) records.
std::vector<fpt_t> feature_buffer(const vexa_t *ctx);

// Takes the photo's features from the reader into `buffer`; their count.
int32_t take_photo_features(fast_io_t *io, int32_t id, std::vector<fpt_t> &buffer);

}  // namespace varelto
