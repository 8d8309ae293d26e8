// The two nearest neighbours of every feature of one photo among the features
// of another by exhaustive search on the Euclidean distance of the 128
// descriptor bytes. Exact: squared distances of byte vectors are integers, so
// the result equals a brute-force search on the same vectors in single
// precision, neighbour for neighbour, ties included.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/records.h"

namespace varelto {

// The neighbours of one query: `count` (0..2) train positions, the closer
// first, with their distances (single-precision square roots of the exact
// squared distances). Among equal distances the earlier train feature ranks
// first, and a later one of the same distance as the current second does not
// displace it.
struct DescriptorNeighbours {
    int32_t train[2] = {-1, -1};
    float distance[2] = {0.0f, 0.0f};
    int32_t count = 0;
};

// Which inner kernel runs: the best one this processor offers, or one named
// (a named one this processor lacks falls back to the portable one). avx512
// needs its VNNI dot products as well.
enum class DescriptorKnnKernel { best, portable, avx2, avx512 };

// True when this processor runs the kernel (the portable one always).
bool descriptor_knn_supported(DescriptorKnnKernel kernel);

// out[i]: the two nearest train features of query i (out is resized to
// nquery; empty inputs leave every entry with count 0). The queries are
// searched in chunks on OpenCV's worker threads (in turn when called from
// inside a parallel loop). Memory per chunk: its queries as 16-bit values
// plus one fixed-size block of train features; safe to call from many
// threads at once.
void descriptor_knn2(const fpt_t *query, int32_t nquery, const fpt_t *train, int32_t ntrain,
                     std::vector<DescriptorNeighbours> &out, DescriptorKnnKernel kernel = DescriptorKnnKernel::best);

}  // namespace varelto
