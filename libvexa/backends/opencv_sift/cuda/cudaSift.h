// The GPU SIFT pipeline, host side: point sets, scratch memory, detection in
// one grey image, brute-force descriptor matching and the match workers.
#pragma once

#include <cuda_runtime.h>

#include "cudaImage.h"
#include "features/sift/cuda_engine.h"
#include "features/sift/sift_point.h"

namespace varelto {

void CreateSiftPointSet(SiftPointSet &data, int capacity, bool host, bool dev);
void ReleaseSiftPointSet(SiftPointSet &data);

// Device memory for the difference images and the pyramid of one detection
// of a w x h image with n octaves; reusable across detections of that size.
float *CreateSiftScratch(int width, int height, int numOctaves);
void ReleaseSiftScratch(float *memoryTmp);

// Detects and describes the points of an uploaded image into the set's
// device array (and host array when present).
void DetectSiftPoints(SiftPointSet &data, CudaImage &img, int numOctaves, double initBlur, float thresh,
                      float lowestScale, float *scratch);

// Matches set 1 against set 2 on a stream; the elapsed milliseconds, 0 when
// there was nothing to match.
double MatchSiftData(SiftPointSet &data1, SiftPointSet &data2, cudaStream_t stream);

// Grows a set to hold n points (pinned host and device arrays; contents are
// not kept).
void sift_point_set_reserve(SiftPointSet &set, int n);
// Normalised descriptors of n features into the set's host array, copied to
// its device array on the stream.
void sift_upload_features(SiftPointSet &set, const fpt_t *features, int n, cudaStream_t stream);

}  // namespace varelto
