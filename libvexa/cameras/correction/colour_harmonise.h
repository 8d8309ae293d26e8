// Internal steps of the colour harmonising, shared with its tests.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace varelto::harmonise {

using Histogram = std::array<int32_t, 256>;

// One band of one selected pair: participant indices and both histograms.
struct PairRecord {
    int left = 0;
    int right = 0;
    Histogram hl{};
    Histogram hr{};
};

// Counts one band (0..2) of an 8-bit RGB buffer: value v goes to bin
// v * 256 / 255 when that bin is below 256, so 255 is never counted.
void count_band(const uint8_t *rgb, int64_t pixels, int band, Histogram &hist);

// The quantile bins of the ten levels 0.05, 0.15, ..., 0.95 of a histogram;
// false when it holds no sample.
bool quantiles(const Histogram &hist, int out[10]);

// Anchors among e participants linked by the pairs (participant indices):
// the first unmarked participant becomes an anchor and marks its direct
// partners, repeated until all are marked.
std::vector<int> anchors(int e, const std::vector<std::pair<int, int>> &pairs);

// Gains (2i) and biases (2i + 1) of one band for e participants; identity
// for a band without equations or whose system cannot be solved.
std::vector<double> solve_band(int e, const std::vector<PairRecord> &records, const std::vector<int> &anchor_list);

}  // namespace varelto::harmonise
