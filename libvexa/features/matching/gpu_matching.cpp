/*
 * Matches two feature sets on a CUDA device and keeps the pairs that pass a distance-ratio test.
 * Descriptors are laid out as unit vectors, so similarity scores convert directly to squared
 * distances. Without an engine, or when it throws, the caller gets false and an empty list.
 */
#include "gpu_matching.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pair_matching.h"

namespace varelto {

void sift_fill_upload_points(SiftPoint *host, const fpt_t *features, int n)
{
    for (int i = 0; i < n; ++i) {
        SiftPoint &p = host[i];
        std::memset(&p, 0, sizeof p);
        const fpt_t &f = features[i];
        p.x = static_cast<float>(f.u);
        p.y = static_cast<float>(f.v);
        double sum = 0.0;
        for (uint8_t b : f.desc) sum += static_cast<double>(b) * b;
        // A zero descriptor has no direction to normalise; its slot stays, so indices still line
        // up with the features.
        if (sum <= 0.0) continue;
        const double norm = std::sqrt(sum);
        for (int j = 0; j < 128; ++j) p.data[j] = static_cast<float>(f.desc[j] / norm);
    }
}

void sift_gpu_ratio_matches(const SiftPoint *left, int n_left, int n_right, std::vector<SiftPutativeMatch> &out)
{
    out.clear();
    for (int i = 0; i < n_left; ++i) {
        const SiftPoint &p = left[i];
        const int j = p.match;
        if (j < 0 || j >= n_right) continue;
        const float s1 = std::clamp(p.score, -1.0f, 1.0f);
        // Between unit vectors the squared distance is 2 - 2s; rounding can push s past 1, hence
        // the clamps.
        const float s2 = std::clamp(p.score * p.second_ratio, -1.0f, 1.0f);
        const float d1 = std::max(2.0f - 2.0f * s1, 0.0f), d2 = std::max(2.0f - 2.0f * s2, 0.0f);
        // 0.64 is 0.8 squared: scores 0.9 and 0.8 give 0.2 < 0.256 and pass.
        if (d2 > 0.0f && d1 < 0.64f * d2) out.push_back({i, j, std::sqrt(d1)});
    }
}

bool sift_gpu_putative_matches(int device, SiftMatchWorker *worker, const SiftPairFeatures &features,
                               std::vector<SiftPutativeMatch> &out)
{
    out.clear();
    const SiftCudaEngine *engine = sift_cuda_engine();
    if (!engine) return false;
    // Declared outside the try so a worker made here outlives the reading of its results; a
    // caller's worker is never stored in it.
    struct Temporary {
        SiftMatchWorker *worker = nullptr;
        ~Temporary() { sift_match_worker_free(worker); }
    } temporary;
    try {
        if (!engine->set_device(device)) throw SiftCudaError("cannot bind the CUDA device");
        if (!worker) {
            temporary.worker = worker = sift_match_worker_new(device);
            sift_match_worker_reserve(worker, features.nleft, features.nright);
        }
        engine->match(worker, features.left, features.nleft, features.right, features.nright);
    } catch (const SiftCudaError &e) {
        std::fprintf(stderr, "SIFT matching: the GPU failed (%s); the pair is matched on the processor\n", e.what());
        return false;
    }
    sift_gpu_ratio_matches(worker->left.h_data, features.nleft, features.nright, out);
    return true;
}

}  // namespace varelto
