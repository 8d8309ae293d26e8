// Pairwise relative orientation before the block gets a common frame: the
// working pair list built from the tracks, fundamental matrices and
// homographies estimated from the tracks where the matcher left none, and the
// relative orientation of every pair with its check points and the angle
// statistics the seed choice ranks pairs by.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/features.h"
#include "vexa/records.h"

namespace varelto::orientation {

// Per working pair: the matches read from the match store (first side in the
// pair's left photo) and the angle statistics of its check points. After the
// orientation the first nkept matches hold, in their left and right fields,
// the feature indices of the check points (their positions are stale).
struct ori_pair_stats_t {
    double median_ang = 0.0;  // degrees, at the centre of its quarter-degree bin
    double mean_ang = 0.0;    // degrees
    int nmatch = 0;
    int nkept = 0;
    std::vector<mpt_t> matches;
};

// Work buffers of one thread: left and right observations, their undistorted
// copies and one flag per correspondence; grown on demand, never shrunk.
struct ori_ro_buffers_t {
    int cap = 0;
    std::vector<xpt_t> left, right;
    std::vector<xpt_t> left_ideal, right_ideal;
    std::vector<uint8_t> flags;

    explicit ori_ro_buffers_t(int capacity = 0) { reserve(capacity); }
    void reserve(int capacity);
};

// A 3 x 3 matrix of a pair record (f1..f9, h1..h9, e1..e9) as nine doubles.
enum class PairMatrix { fundamental, homography, essential };
void pair_matrix(const pair_t &pair, PairMatrix which, double *m);
void set_pair_matrix(pair_t &pair, PairMatrix which, const double *m);
// Present unless every entry is of magnitude 1e-12 or less.
bool pair_matrix_present(const pair_t &pair, PairMatrix which);

// Positions of the context's pairs by (left, right), for lookups in either
// order of the two photos.
class ProjectPairIndex {
public:
    explicit ProjectPairIndex(const vexa_t *ctx);
    // The project pair of exactly (left, right), or null.
    const pair_t *find(int left, int right) const;
    // The project pair of the two photos in either order, or null.
    const pair_t *find_either(int a, int b) const;

private:
    const vexa_t *ctx_;
    std::vector<int> order_;  // positions sorted by (left, right)
};

// The observations of the left and right photo of every track the left photo
// sees and the right photo shares, into the buffers (grown to the left
// photo's nvis); their number.
int track_correspondences(vexa_t *ctx, const pht_t &left, int right_id, ori_ro_buffers_t &buffers);

// The working pair list: one entry per photo pair (left < right) sharing at
// least one track, sorted by left then right, with ncoin the number of shared
// tracks, the rest copied from the project pair of the same photos (ncheck,
// disp and overlap cleared). Returns its length; 0 with an empty list when no
// track links two photos or the number of photo pairs over all tracks exceeds
// the range of an int.
int build_track_pairs(vexa_t *ctx, std::vector<pair_t> &list);

// Estimates, from the tracks, fundamental matrices and homographies of the
// strongest pairs (at least 50 shared tracks, a few per photo) that have no
// fundamental matrix yet, in parallel under the progress phase "Estimating
// track pair geometry...". Returns the number of fundamental matrices stored.
int estimate_track_pair_geometry(vexa_t *ctx, pair_t *list, int count);

// Reads the matches of every project pair into the statistics of the working
// entry of the same two photos (turned when the entry names them the other
// way round). Returns the largest number of observations a work buffer must
// hold: the largest nvis of any photo or match count. The match store is
// opened and closed here.
int read_working_pair_matches(vexa_t *ctx, const pair_t *list, int count, std::vector<ori_pair_stats_t> &stats);

// The relative orientation of one working pair (the right photo in the frame
// of the left photo, unit baseline) from its matches when the statistics hold
// some, else from the tracks; stores ncheck, disp, overlap (and the pose and
// its rms once found) in the pair and logs one "[ORI] RO" line. 0 when the
// pair failed, 1 when the pose came from the fundamental matrix, 2 from the
// essential matrix. stats may be null.
int pair_relative_orientation(vexa_t *ctx, pair_t *pair, ori_ro_buffers_t *buffers, ori_pair_stats_t *stats);

// Counters of the pairwise stage.
struct PairwiseSummary {
    int skip = 0, tried = 0, pose_ok = 0, tri_killed = 0, max_ncheck = 0;
    int buckets[5] = {0, 0, 0, 0, 0};  // ncheck 0, 1-9, 10-31, 32-99, 100+
};

// Orients every working pair sharing at least min_track tracks, over
// min(count, threads) threads (threads < 1: the parallel runtime's maximum)
// that take one pair at a time; each thread has its own buffers of cap_hint
// observations. The progress advances one step per pair (skipped or not):
// the caller opens and ends the phase. A cancelled job skips the rest.
PairwiseSummary pairwise_relative_orientation(vexa_t *ctx, pair_t *list, int count,
                                              std::vector<ori_pair_stats_t> *stats, int min_track, int cap_hint,
                                              int threads = 0);

// The summary lines of the stage and the best pairs by check points.
void log_pairwise_summary(const pair_t *list, int count, const PairwiseSummary &summary, int min_track);

}  // namespace varelto::orientation
