// The pooled buffers of OpenCV's matrices during extraction: reused for equal
// sizes, never kept beyond the scope, bounded, and left as the detector's
// results would be without them.

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <vector>

#include "mat_buffer_pool.h"

namespace varelto {
namespace {

TEST(MatBufferPool, ReusesEqualSizesOnlyWithinItsScope)
{
    const size_t reused_before = mat_buffer_pool_state().reused;
    cv::Mat outlives;
    {
        const MatBufferScope scope;
        EXPECT_TRUE(mat_buffer_pool_state().installed);
        uchar *first = nullptr;
        {
            cv::Mat a(512, 512, CV_32F);  // 1 MiB
            first = a.data;
            cv::Mat small(8, 8, CV_8U);   // below the pool's size: freed at once
        }
        EXPECT_EQ(mat_buffer_pool_state().buffers, 1u);
        EXPECT_EQ(mat_buffer_pool_state().bytes, 512u * 512u * 4u);
        {
            cv::Mat other(256, 256, CV_32F);  // another size: a buffer of its own
            EXPECT_NE(other.data, first);
            cv::Mat same(1024, 256, CV_32F);  // the same byte count
            EXPECT_EQ(same.data, first);
            same.setTo(1.0f);
        }
        EXPECT_EQ(mat_buffer_pool_state().reused, reused_before + 1);
        EXPECT_EQ(mat_buffer_pool_state().buffers, 2u);
        outlives.create(512, 512, CV_32F);
        {
            const MatBufferScope nested;  // a second scope keeps the first's buffers
        }
        EXPECT_EQ(mat_buffer_pool_state().buffers, 1u);
    }
    const MatBufferPoolState after = mat_buffer_pool_state();
    EXPECT_FALSE(after.installed);
    EXPECT_EQ(after.buffers, 0u);
    EXPECT_EQ(after.bytes, 0u);
    EXPECT_EQ(cv::Mat::getDefaultAllocator(), cv::Mat::getStdAllocator());
    outlives.release();  // made in the scope, released after it: freed, not kept
    EXPECT_EQ(mat_buffer_pool_state().buffers, 0u);

    // Beyond the cap, freed buffers are not kept.
    {
        const MatBufferScope scope;
        std::vector<cv::Mat> many;
        const int rows = 4096, cols = 4096;  // 64 MiB each
        const size_t each = size_t{rows} * cols * 4;
        for (size_t k = 0; k * each <= kMatBufferPoolCapBytes; ++k) many.emplace_back(rows, cols, CV_32F);
        many.clear();
        EXPECT_LE(mat_buffer_pool_state().bytes, kMatBufferPoolCapBytes);
        EXPECT_EQ(mat_buffer_pool_state().bytes, (kMatBufferPoolCapBytes / each) * each);
    }
}

// Reused buffers hold the previous photo's levels: the detector must give
// the same points and descriptors as on fresh buffers.
TEST(MatBufferPool, DetectorResultsEqualWithAndWithoutReuse)
{
    cv::Mat image(240, 320, CV_8U);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
    auto detect = [&](std::vector<cv::KeyPoint> &kp, cv::Mat &desc) {
        cv::SIFT::create(500, 3, 0.02, 10.0, 1.6)->detectAndCompute(image, cv::noArray(), kp, desc);
    };
    std::vector<cv::KeyPoint> fresh_kp, pooled_kp;
    cv::Mat fresh_desc, pooled_desc;
    detect(fresh_kp, fresh_desc);
    ASSERT_GT(fresh_kp.size(), 20u);
    {
        const MatBufferScope scope;
        std::vector<cv::KeyPoint> warm_kp;
        cv::Mat warm_desc;
        cv::Mat noise(480, 640, CV_32F);  // the upscaled base level's size, left dirty
        noise.setTo(1e9f);
        noise.release();
        detect(warm_kp, warm_desc);
        const size_t reused = mat_buffer_pool_state().reused;
        detect(pooled_kp, pooled_desc);
        EXPECT_GT(mat_buffer_pool_state().reused, reused + 10);
    }
    ASSERT_EQ(pooled_kp.size(), fresh_kp.size());
    for (size_t i = 0; i < fresh_kp.size(); ++i) {
        EXPECT_EQ(pooled_kp[i].pt, fresh_kp[i].pt) << i;
        EXPECT_EQ(pooled_kp[i].response, fresh_kp[i].response) << i;
    }
    EXPECT_EQ(cv::norm(pooled_desc, fresh_desc, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace varelto
