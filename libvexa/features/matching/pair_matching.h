// Verified point matches of one photo pair: ratio test, uniqueness, a
// fundamental matrix or homography found by RANSAC that explains enough of
// the matches over enough of both images, else the radial-model check.
#pragma once

#include <cstdint>
#include <vector>

#include "../cache/feature_cache.h"
#include "../sift/cuda_engine.h"
#include "vexa/features.h"

namespace cv {
class DescriptorMatcher;
}

namespace varelto {

// The features of a pair's two photos. Arrays held through a handle belong
// to the feature cache; arrays without a handle belong to the record.
struct SiftPairFeatures {
    const fpt_t *left = nullptr;
    int32_t nleft = 0;
    const fpt_t *right = nullptr;
    int32_t nright = 0;
    SiftFeatureHandle left_handle, right_handle;

    SiftPairFeatures() = default;
    ~SiftPairFeatures() { release(); }
    SiftPairFeatures(SiftPairFeatures &&other) noexcept;
    SiftPairFeatures &operator=(SiftPairFeatures &&other) noexcept;
    SiftPairFeatures(const SiftPairFeatures &) = delete;
    SiftPairFeatures &operator=(const SiftPairFeatures &) = delete;

    // Frees owned arrays, drops handles, zeroes the counts.
    void release();
    // Takes features the caller made (copied into arrays the record owns).
    void assign(const std::vector<fpt_t> &l, const std::vector<fpt_t> &r);
};

// Releases what the record held and fills it from the feature store, or
// through the cache when one is given.
void sift_load_pair_features(SiftPairFeatures &features, vexa_t *ctx, const pair_t &pair, SiftFeatureCache *cache);

// The stored matches of pair `index` into `out`; the count.
int32_t sift_load_stored_matches(vexa_t *ctx, int32_t index, std::vector<mpt_t> &out);

// (max x - min x)(max y - min y) / (width height) of the masked points; 0
// with fewer than 32 of them, a mask of another length or an empty size.
struct SiftPoint2f {
    float x, y;
};
double sift_inlier_coverage(const std::vector<SiftPoint2f> &points, const std::vector<uint8_t> &mask, int width,
                            int height);

// RANSAC threshold for a left photo of this size (0, 0: unknown photo).
double sift_ransac_threshold(int width, int height);
// Matches a model must explain among n unique matches.
int32_t sift_required_count(int32_t n);
// Model choice by inlier counts: 1 fundamental matrix, 2 homography, 0 none.
int sift_choose_model(int32_t inliers_f, int32_t inliers_h, int32_t required);

// The "SIFT_PAIR" diagnostics of one call.
struct SiftPairReport {
    int32_t left = 0, right = 0, nleft = 0, nright = 0, ratio = 0, unique = 0, inliers_f = 0, inliers_h = 0,
            required = 0, accepted = 0;
    double coverage_left = 0, coverage_right = 0;
};
void sift_report_pair(const SiftPairReport &report, const char *reason);

// Matches one pair (see the file comment) and returns its verified match
// count (the pair's nfeat on return). index: the pair's position in the
// context's list (stored matches are reused and an accepted pair is stored)
// or -1 (nothing is read from or written to the stores but features).
// matcher: null or OpenCV's brute-force L2 matcher without cross-check for
// the exact two-neighbour search of descriptor_knn.h (the same neighbours,
// faster), any other matcher for its own knnMatch. device < 0
// matches on the processor; device >= 0 on that CUDA device with `worker`
// (a temporary one when null), and on the processor when the device fails.
// preloaded: features of the pair, or null to read them from the feature
// store for this call.
int32_t sift_match_pair(vexa_t *ctx, pair_t *pair, int32_t index, cv::DescriptorMatcher *matcher, int device,
                        std::vector<mpt_t> &out, SiftPairFeatures *preloaded, SiftMatchWorker *worker);

// A match record of two features: ids, positions, per-channel colour
// (left + right) / 2 of the unsigned values, rounded down.
mpt_t sift_make_match(const fpt_t &l, const fpt_t &r);

}  // namespace varelto
