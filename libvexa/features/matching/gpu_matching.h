// Putative matches of a pair on a CUDA device: descriptors normalised on the
// host, matched by the device's brute-force correlation, then the same ratio
// test as on the processor, on squared distances of unit vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "../sift/cuda_engine.h"
#include "vexa/features.h"

namespace varelto {

struct SiftPairFeatures;

// A match that passed the ratio test: 0-based feature positions, distance.
struct SiftPutativeMatch {
    int32_t left, right;
    float distance;
};

// Fills the first n points of `host` from the features: zeroed, x = u,
// y = v, data = the descriptor bytes over their Euclidean norm (all zero for
// a zero descriptor).
void sift_fill_upload_points(SiftPoint *host, const fpt_t *features, int n);

// The ratio test on the device's results of n_left points against n_right:
// (i, match) with distance sqrt(d1) when d2 > 0 and d1 < 0.64 d2, where
// d = max(2 - 2 s, 0) of the best and second correlation limited to [-1, 1].
void sift_gpu_ratio_matches(const SiftPoint *left, int n_left, int n_right, std::vector<SiftPutativeMatch> &out);

// Putative matches of the pair's features on `device` with the worker (a
// temporary one when null). False, with one line on stderr, when the device
// fails or there is none: the caller then matches on the processor.
bool sift_gpu_putative_matches(int device, SiftMatchWorker *worker, const SiftPairFeatures &features,
                               std::vector<SiftPutativeMatch> &out);

}  // namespace varelto
