#include <gtest/gtest.h>

#include <string>

#include "dem.h"

namespace varelto::dem {
namespace {

TEST(PendingProducts, ClothFilterStandInSaysItIsUnavailable)
{
    double v[2] = {0, 1};
    int labels[2] = {7, 7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(csf_filter_dsm(2, v, v, v, labels, 1.0f, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "STAGE_UNAVAILABLE function=csf_filter_dsm reason=not_available\n");
    EXPECT_EQ(labels[0], 7);
}

}  // namespace
}  // namespace varelto::dem
