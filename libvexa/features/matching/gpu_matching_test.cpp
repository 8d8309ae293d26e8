// Pair matching on the GPU branch: the host side of the upload and of the
// ratio test, and sift_match_pair through a faked device that correlates on
// the host as the device kernels do, or fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "gpu_matching.h"
#include "pair_matching.h"
#include "test_support.h"
#include "vexa/features.h"

namespace varelto {
namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;

// The first descriptor has norm 5, from 3 and 4, so its entries become 0.6 and 0.8. The second is
// all zero and must stay zero instead of turning into NaN through a division by its norm.
TEST(GpuMatching, UploadNormalisesDescriptors)
{
    fpt_t f[2]{};
    f[0].u = 12.25;
    f[0].v = 3.5;
    f[0].desc[0] = 3;
    f[0].desc[127] = 4;
    f[1].u = 1.0;  // zero descriptor
    SiftPoint p[2];
    // Bytes of 0xff read as NaN in a float and as -1 in an int, so a field that the fill leaves
    // untouched cannot pass the checks below.
    std::memset(p, 0xff, sizeof p);  // stale contents of a reused array
    sift_fill_upload_points(p, f, 2);
    EXPECT_EQ(p[0].x, 12.25f);
    EXPECT_EQ(p[0].y, 3.5f);
    EXPECT_FLOAT_EQ(p[0].data[0], 0.6f);
    EXPECT_FLOAT_EQ(p[0].data[127], 0.8f);
    EXPECT_EQ(p[0].data[1], 0.0f);
    EXPECT_EQ(p[0].match, 0);
    EXPECT_EQ(p[0].score, 0.0f);
    for (float v : p[1].data) ASSERT_EQ(v, 0.0f);
}

// Each row is one left point as the device leaves it. The second correlation is second_ratio times
// the score: 0.9 x 0.5 = 0.45 gives d2 = 2 - 0.9 = 1.1, while 0.9 x 0.95 = 0.855 gives d2 = 0.29.
// In the last row both correlations are -0.5, so d1 = d2 = 3 and the point fails against 1.92.
TEST(GpuMatching, RatioTestOnDeviceResults)
{
    struct Row {
        float score, second_ratio;
        int match;
        bool kept;
        float distance;
    };
    const Row rows[] = {
        {0.9f, 0.5f, 3, true, std::sqrt(0.2f)},  // d1 0.2 < 0.64 x 1.1
        {0.9f, 0.95f, 3, false, 0},              // d1 0.2 >= 0.64 x 0.29
        {0.9f, 0.5f, -1, false, 0},              // no match
        {0.9f, 0.5f, 10, false, 0},              // beyond the right set
        {1.2f, 0.5f, 0, true, 0.0f},             // limited to 1: d1 0
        {1.0f, 1.0f, 0, false, 0},               // d2 0
        {-0.5f, 1.0f, 0, false, 0},
    };
    std::vector<SiftPoint> left(std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        left[i].score = rows[i].score;
        left[i].second_ratio = rows[i].second_ratio;
        left[i].match = rows[i].match;
    }
    std::vector<SiftPutativeMatch> out;
    sift_gpu_ratio_matches(left.data(), static_cast<int>(left.size()), 10, out);
    // k walks through the output while i walks through the rows, so kept points must come in left
    // order. The size check after the loop catches surplus matches.
    size_t k = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        if (!rows[i].kept) continue;
        ASSERT_LT(k, out.size());
        EXPECT_EQ(out[k].left, static_cast<int32_t>(i));
        EXPECT_EQ(out[k].right, rows[i].match);
        EXPECT_FLOAT_EQ(out[k].distance, rows[i].distance);
        ++k;
    }
    EXPECT_EQ(out.size(), k);
}

// A device whose matching correlates the uploaded unit descriptors on the
// host, as FindMaxCorr10 does, or fails when told to.
struct HostDevice {
    // The functions of the table are static and get no object, so the failure switch and the
    // counters are static too and the fixture has to reset them for each test.
    static inline bool fail = false;
    static inline int made = 0, freed = 0;
    static bool set_device(int) { return true; }
    static SiftMatchWorker *worker_new(int device)
    {
        ++made;
        auto *w = new SiftMatchWorker{};
        w->device = device;
        return w;
    }
    // Grows the host array without keeping its contents, because match() refills both sets after
    // reserving.
    static void reserve(SiftPointSet &s, int n)
    {
        if (s.capacity >= n) return;
        delete[] s.h_data;
        s.h_data = new SiftPoint[n];
        s.capacity = n;
    }
    static void worker_reserve(SiftMatchWorker *w, int l, int r)
    {
        reserve(w->left, l);
        reserve(w->right, r);
    }
    static void worker_free(SiftMatchWorker *w)
    {
        ++freed;
        delete[] w->left.h_data;
        delete[] w->right.h_data;
        delete w;
    }
    static void match(SiftMatchWorker *w, const fpt_t *l, int nl, const fpt_t *r, int nr)
    {
        // Thrown before the worker's arrays are touched, so the worker can still be freed normally
        // after the failure.
        if (fail) throw SiftCudaError("an illegal memory access was encountered");
        worker_reserve(w, nl, nr);
        sift_fill_upload_points(w->left.h_data, l, nl);
        sift_fill_upload_points(w->right.h_data, r, nr);
        for (int i = 0; i < nl; ++i) {
            SiftPoint &p = w->left.h_data[i];
            // Unit vectors never correlate below -1. An empty right set therefore leaves the index
            // at -1, and a single right point leaves the second value at -1. The strict
            // comparisons let the earliest of several equal points win.
            float best = -1, second = -1;
            int index = -1;
            for (int j = 0; j < nr; ++j) {
                float dot = 0;
                for (int d = 0; d < 128; ++d) dot += p.data[d] * w->right.h_data[j].data[d];
                if (dot > best) {
                    second = best;
                    best = dot;
                    index = j;
                } else if (dot > second) {
                    second = dot;
                }
            }
            p.score = best;
            p.match = index;
            // The second correlation is stored relative to the best; 0.45 after 0.9 gives about
            // 0.5. The small term keeps the quotient finite when the best is 0, as for a zero
            // descriptor.
            p.second_ratio = second / (best + 1e-6f);
        }
    }
    // Entries not set here keep the zero of the value initialisation, so a test may reach only the
    // functions listed.
    static SiftCudaEngine table()
    {
        SiftCudaEngine e{};
        e.set_device = set_device;
        e.worker_new = worker_new;
        e.worker_reserve = worker_reserve;
        e.worker_free = worker_free;
        e.match = match;
        return e;
    }
};

// Photos 1 and 2 of block-small with 500 features each.
class GpuPairMatching : public testing::Test {
protected:
    // The feature limit has to be set before extraction, and extraction has to finish before the
    // import is opened. The features are loaded without a cache, so the fixture owns its arrays
    // and both tests can match them repeatedly.
    void SetUp() override
    {
        if (varelto::test::shared_data_dir().empty() || !std::filesystem::exists(varelto::test::shared_data_dir() / "block-small"))
            GTEST_SKIP() << "shared data set 'block-small' is absent";
        for (const char *name : {"IMG_0001.JPG", "IMG_0002.JPG"})
            ctx.add_photo((varelto::test::shared_data_dir() / "block-small" / "images" / name).string().c_str());
        ctx->featcfg.nfeat = 500;
        ASSERT_EQ(vexa_export(ctx.get(), dir.file("pair.qva").c_str()), 1);
        ASSERT_EQ(vexa_feat_all(ctx.get()), 1);
        ASSERT_EQ(vexa_begin_import_fpt(ctx.get()), 1);
        pair.left = ctx->pht[0].id;
        pair.right = ctx->pht[1].id;
        sift_load_pair_features(features, ctx.get(), pair, nullptr);
        set_sift_cuda_engine(&device);
        HostDevice::fail = false;
        HostDevice::made = HostDevice::freed = 0;
    }
    void TearDown() override
    {
        // The table was handed over by address and is a member of the fixture, so it is withdrawn
        // before the fixture is destroyed.
        set_sift_cuda_engine(nullptr);
        vexa_end_import_fpt(ctx.get());
    }

    ScratchDir dir;
    Context ctx;
    pair_t pair{};
    SiftPairFeatures features;
    SiftCudaEngine device = HostDevice::table();
};

// The sizes are compared first because std::equal reads as many elements of b as a holds. Order
// counts as well: the same matches in another sequence are unequal.
bool same_matches(const std::vector<mpt_t> &a, const std::vector<mpt_t> &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const mpt_t &x, const mpt_t &y) {
               return x.left == y.left && x.right == y.right && x.u1 == y.u1 && x.v2 == y.v2;
           });
}

// The device's correlations pass the same verification as the processor's
// distances: the pair is accepted with nearly the same matches, through a
// temporary worker or a given one.
TEST_F(GpuPairMatching, DeviceBranchAcceptsThePair)
{
    // Matching writes the count and the matrices into the record, so each run gets its own copy of
    // the pair.
    pair_t on_cpu = pair;
    std::vector<mpt_t> cpu, gpu;
    // Pair index -1 forces a fresh match and stores nothing, device -1 selects the processor, and
    // the null matcher selects the exact two-neighbour search.
    const int32_t n_cpu = sift_match_pair(ctx.get(), &on_cpu, -1, nullptr, -1, cpu, &features, nullptr);
    ASSERT_GE(n_cpu, 32);

    pair_t on_gpu = pair;
    const int32_t n_gpu = sift_match_pair(ctx.get(), &on_gpu, -1, nullptr, 0, gpu, &features, nullptr);
    EXPECT_EQ(HostDevice::made, 1);
    EXPECT_EQ(HostDevice::freed, 1);
    ASSERT_GE(n_gpu, 32);
    int shared = 0;
    for (const mpt_t &g : gpu)
        shared += std::any_of(cpu.begin(), cpu.end(), [&](const mpt_t &c) { return c.left == g.left && c.right == g.right; });
    // The two paths need not agree fully, as the device works on normalised descriptors. With 100
    // and 90 matches, at least 81 must be common.
    EXPECT_GE(shared, 0.9 * std::min(n_cpu, n_gpu)) << n_cpu << " " << n_gpu;

    SiftMatchWorker *worker = sift_match_worker_new(0);
    // Reserved for the full feature counts up front, as a caller that keeps its worker would do.
    sift_match_worker_reserve(worker, features.nleft, features.nright);
    std::vector<mpt_t> again;
    pair_t with_worker = pair;
    EXPECT_EQ(sift_match_pair(ctx.get(), &with_worker, -1, nullptr, 0, again, &features, worker), n_gpu);
    EXPECT_TRUE(same_matches(again, gpu));
    EXPECT_EQ(HostDevice::made, 2);  // only the one made here
    sift_match_worker_free(worker);
}

// A failing device: one line, then the processor path gives exactly its own
// result; the temporary worker is still freed.
TEST_F(GpuPairMatching, FailingDeviceMatchesOnTheProcessor)
{
    pair_t on_cpu = pair;
    std::vector<mpt_t> cpu, gpu;
    sift_match_pair(ctx.get(), &on_cpu, -1, nullptr, -1, cpu, &features, nullptr);
    // Set only after the processor run, whose result is the reference for the fallback.
    HostDevice::fail = true;
    pair_t on_gpu = pair;
    testing::internal::CaptureStderr();
    const int32_t n = sift_match_pair(ctx.get(), &on_gpu, -1, nullptr, 0, gpu, &features, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SIFT matching: the GPU failed (an illegal memory access was encountered); the pair is matched on the "
              "processor\n");
    EXPECT_EQ(n, on_cpu.nfeat);
    EXPECT_TRUE(same_matches(gpu, cpu));
    // Equal counts show that the exception did not leak the temporary worker.
    EXPECT_EQ(HostDevice::made, HostDevice::freed);

    // Without any device table the device path is the processor's too.
    set_sift_cuda_engine(nullptr);
    // The comparison runs only if no engine remains once the fake one is withdrawn; otherwise
    // device 0 could be a real one.
    if (sift_cuda_engine() == nullptr) {
        std::vector<mpt_t> plain;
        pair_t p = pair;
        sift_match_pair(ctx.get(), &p, -1, nullptr, 0, plain, &features, nullptr);
        EXPECT_TRUE(same_matches(plain, cpu));
    }
}

}  // namespace
}  // namespace varelto
