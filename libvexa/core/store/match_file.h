// Internal helpers of the match data file shared with the row refreshers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/records.h"

namespace varelto {

class DataOpenAhead;  // project_key.h

// The file of one item inside a kind's folder (folder layout): the kind's
// folder path followed by `item` and ".qvb"; empty when the project has no
// data path.
std::string item_file_path(vexa_t *ctx, int kind, const std::string &item);

// The data file of a pair: its own file "<left>_<right>.qvb" in the folder
// layout, the single match file otherwise.
std::string match_file_path(vexa_t *ctx, int left, int right);

// The number of matches stored for a pair, read as the readers read them
// (0 without a file or object); -1, with a line naming `op`, when they
// cannot be read.
int64_t stored_match_count(vexa_t *ctx, int left, int right, const char *op);

// The same for every pair of the context (by position) through one
// connection per file: the single match file once, each pair's own file in
// the folder layout. The number of pairs (or files) that could not be read,
// whose counts are -1. `ahead`: the single match file's open, begun by the
// caller.
int stored_match_counts(vexa_t *ctx, std::vector<int64_t> &counts, const char *op, DataOpenAhead *ahead = nullptr);

}  // namespace varelto
