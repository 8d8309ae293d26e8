// Brute-force matching of SIFT descriptors on the device, the match workers
// of parallel pair matching and the upload of stored features.

#include <cstdio>
#include <cstring>
#include <memory>

#include "cudaSift.h"
#include "cudautils.h"
#include "features/matching/gpu_matching.h"

// ---------------------------------------------------------------- kernels --

__global__ void CleanMatches(SiftPoint *sift1, int numPts1)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < numPts1) sift1[i].score = 0.0f;
}

// For every point of set 1 (32 per block): the highest and second-highest
// correlation with the points of set 2, the index and position of the best.
__global__ void FindMaxCorr10(SiftPoint *sift1, SiftPoint *sift2, int numPts1, int numPts2)
{
    __shared__ float points1[32][129];
    __shared__ float best[8][32], second[8][32];
    __shared__ int index[8][32];
    const int tx = threadIdx.x, ty = threadIdx.y;
    const int base = blockIdx.x * 32;
    for (int k = ty * 32 + tx; k < 32 * 128; k += 256) {
        const int p = k / 128, d = k % 128;
        points1[p][d] = base + p < numPts1 ? sift1[base + p].data[d] : 0.0f;
    }
    __syncthreads();
    float b = -1.0f, s = -1.0f;
    int bi = -1;
    for (int j = ty; j < numPts2; j += 8) {
        const float *d2 = sift2[j].data;
        float sum = 0.0f;
        for (int d = 0; d < 128; ++d) sum += points1[tx][d] * d2[d];
        if (sum > b) {
            s = b;
            b = sum;
            bi = j;
        } else if (sum > s) {
            s = sum;
        }
    }
    best[ty][tx] = b;
    second[ty][tx] = s;
    index[ty][tx] = bi;
    __syncthreads();
    const int i = base + tx;
    if (ty != 0 || i >= numPts1) return;
    float B = -1.0f, S = -1.0f;
    int BI = -1;
    for (int k = 0; k < 8; ++k) {
        const float bk = best[k][tx], sk = second[k][tx];
        if (bk > B) {
            S = fmaxf(B, sk);
            B = bk;
            BI = index[k][tx];
        } else {
            S = fmaxf(S, bk);
        }
    }
    SiftPoint &p = sift1[i];
    p.score = B;
    p.match = BI;
    if (BI >= 0) {
        p.match_x = sift2[BI].x;
        p.match_y = sift2[BI].y;
    }
    p.second_ratio = S / (B + 1e-6f);
}

// ------------------------------------------------------------- host side --

namespace varelto {

double MatchSiftData(SiftPointSet &data1, SiftPointSet &data2, cudaStream_t stream)
{
    const int a = data1.count, b = data2.count;
    if (a == 0 || b == 0 || data1.d_data == nullptr || data2.d_data == nullptr) return 0.0;
    TimerGPU timer(stream);
    CleanMatches<<<DivideUp(a, 64), 64, 0, stream>>>(data1.d_data, a);
    FindMaxCorr10<<<DivideUp(a, 32), dim3(32, 8), 0, stream>>>(data1.d_data, data2.d_data, a, b);
    checkMsg("FindMaxCorr10() execution failed\n");
    if (data1.h_data)
        safeCall(cudaMemcpy2DAsync(&data1.h_data[0].score, sizeof(SiftPoint), &data1.d_data[0].score, sizeof(SiftPoint),
                                   5 * sizeof(float), a, cudaMemcpyDeviceToHost, stream));
    safeCall(cudaStreamSynchronize(stream));
    const double ms = timer.read();
    std::printf("MatchSiftData time =          %.2f ms\n", ms);
    return ms;
}

void sift_point_set_reserve(SiftPointSet &set, int n)
{
    if (set.capacity >= n) return;
    if (set.h_data) cudaFreeHost(set.h_data);
    if (set.d_data) cudaFree(set.d_data);
    set = SiftPointSet{0, 0, nullptr, nullptr};
    const size_t bytes = sizeof(SiftPoint) * static_cast<size_t>(n);
    sift_cuda_check(cudaMalloc(reinterpret_cast<void **>(&set.d_data), bytes));
    sift_cuda_check(cudaMallocHost(reinterpret_cast<void **>(&set.h_data), bytes));
    set.capacity = n;
}

void sift_upload_features(SiftPointSet &set, const fpt_t *features, int n, cudaStream_t stream)
{
    if (n <= 0) return;
    sift_fill_upload_points(set.h_data, features, n);
    sift_cuda_check(cudaMemcpyAsync(set.d_data, set.h_data, sizeof(SiftPoint) * static_cast<size_t>(n),
                                    cudaMemcpyHostToDevice, stream));
}

// The match-worker entries of the device table.
SiftMatchWorker *cuda_match_worker_new(int device)
{
    auto worker = std::make_unique<SiftMatchWorker>();
    std::memset(worker.get(), 0, sizeof(SiftMatchWorker));
    worker->device = device;
    sift_cuda_check(cudaSetDevice(device));
    cudaStream_t stream = nullptr;
    sift_cuda_check(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    worker->stream = stream;
    return worker.release();
}

void cuda_match_worker_reserve(SiftMatchWorker *worker, int left, int right)
{
    sift_cuda_check(cudaSetDevice(worker->device));
    sift_point_set_reserve(worker->left, left);
    sift_point_set_reserve(worker->right, right);
}

void cuda_match_worker_free(SiftMatchWorker *worker)
{
    cudaSetDevice(worker->device);
    cudaStream_t stream = static_cast<cudaStream_t>(worker->stream);
    if (stream) cudaStreamSynchronize(stream);
    for (SiftPointSet *set : {&worker->left, &worker->right}) {
        if (set->h_data) cudaFreeHost(set->h_data);
        if (set->d_data) cudaFree(set->d_data);
    }
    if (stream) cudaStreamDestroy(stream);
    delete worker;
}

void cuda_match(SiftMatchWorker *worker, const fpt_t *left, int nleft, const fpt_t *right, int nright)
{
    sift_cuda_check(cudaSetDevice(worker->device));
    sift_point_set_reserve(worker->left, nleft);
    sift_point_set_reserve(worker->right, nright);
    cudaStream_t stream = static_cast<cudaStream_t>(worker->stream);
    worker->left.count = nleft;
    worker->right.count = nright;
    sift_upload_features(worker->left, left, nleft, stream);
    sift_upload_features(worker->right, right, nright, stream);
    MatchSiftData(worker->left, worker->right, stream);
}

}  // namespace varelto
