#include "opencv_buffer_reuse.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <thread>
#include <vector>

namespace varelto {
namespace {

// A float image of at least the reused size (1 MiB).
cv::Mat large(float value) { return cv::Mat(512, 512, CV_32F, cv::Scalar(value)); }

TEST(OpenCvBufferReuse, ReleasedLayersServeTheNextOfTheirSizeButNeverALiveOne)
{
    const OpenCvBufferReuse reuse;
    cv::Mat live = large(1.0f);
    const uchar *released;
    {
        cv::Mat layer = large(2.0f);
        released = layer.data;
    }
    EXPECT_EQ(OpenCvBufferReuse::held_bytes(), 512u * 512u * sizeof(float));
    cv::Mat next = large(3.0f);
    EXPECT_EQ(next.data, released);
    EXPECT_NE(next.data, live.data);
    EXPECT_EQ(OpenCvBufferReuse::held_bytes(), 0u);
    // Another size gets a block of its own; the live image keeps its values.
    cv::Mat other(256, 1024, CV_32FC2, cv::Scalar(4.0f, 5.0f));
    EXPECT_NE(other.data, live.data);
    EXPECT_NE(other.data, next.data);
    EXPECT_EQ(cv::countNonZero(live != 1.0f), 0);
    EXPECT_EQ(cv::countNonZero(next != 3.0f), 0);
    // Small buffers go back to the heap at once, and views of user memory
    // leave it alone.
    const size_t held = OpenCvBufferReuse::held_bytes();
    { cv::Mat small(64, 64, CV_8U, cv::Scalar(1)); }
    std::vector<float> user(512 * 512, 6.0f);
    { cv::Mat view(512, 512, CV_32F, user.data()); }
    EXPECT_EQ(OpenCvBufferReuse::held_bytes(), held);
    EXPECT_EQ(user.front(), 6.0f);
}

TEST(OpenCvBufferReuse, TheLastScopeRestoresTheAllocatorAndFreesWhatItHeld)
{
    cv::MatAllocator *const before = cv::Mat::getDefaultAllocator();
    cv::Mat outlives;
    {
        const OpenCvBufferReuse outer;
        {
            const OpenCvBufferReuse inner;
            { cv::Mat layer = large(1.0f); }
        }
        // The inner scope's end keeps the outer one's reuse.
        EXPECT_NE(cv::Mat::getDefaultAllocator(), before);
        EXPECT_GT(OpenCvBufferReuse::held_bytes(), 0u);
        outlives = large(2.0f);
    }
    EXPECT_EQ(cv::Mat::getDefaultAllocator(), before);
    EXPECT_EQ(OpenCvBufferReuse::held_bytes(), 0u);
    // Made inside, released after: freed, not held.
    EXPECT_EQ(cv::countNonZero(outlives != 2.0f), 0);
    outlives.release();
    EXPECT_EQ(OpenCvBufferReuse::held_bytes(), 0u);
}

TEST(OpenCvBufferReuse, WorkersTakingAndReleasingAtOnceKeepTheirOwnValues)
{
    const OpenCvBufferReuse reuse;
    std::vector<std::thread> workers;
    std::vector<int> wrong(4, 0);
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([w, &wrong] {
            for (int round = 0; round < 20; ++round) {
                cv::Mat a = large(float(w)), b = large(float(w + 10));
                wrong[size_t(w)] += cv::countNonZero(a != float(w)) + cv::countNonZero(b != float(w + 10));
            }
        });
    for (std::thread &t : workers) t.join();
    for (int w = 0; w < 4; ++w) EXPECT_EQ(wrong[size_t(w)], 0) << w;
    EXPECT_LE(OpenCvBufferReuse::held_bytes(), OpenCvBufferReuse::kMaxHeldBytes);
}

}  // namespace
}  // namespace varelto
