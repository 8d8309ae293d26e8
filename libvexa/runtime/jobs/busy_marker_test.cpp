// The busy marker's protocol in both orders of a job's end and its start's
// publish, and its safety with markers it did not set. AddressSanitizer
// reports a handle block freed twice, never freed or not from the heap.
#include "busy_marker.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace {

using varelto::jobs::BusyMarker;

thread_t *new_handle() { return static_cast<thread_t *>(std::calloc(1, sizeof(thread_t))); }

TEST(BusyMarker, OneClaimWinsAndTheHandleIsFreedOnceInEitherOrder)
{
    for (bool job_ends_first : {false, true}) {
        SCOPED_TRACE(job_ends_first ? "job ends before the publish" : "publish before the job ends");
        auto ctx = std::make_unique<vexa_t>();
        BusyMarker marker(ctx.get());
        EXPECT_FALSE(marker.held());
        ASSERT_TRUE(marker.claim());
        EXPECT_TRUE(marker.held());
        EXPECT_FALSE(BusyMarker(ctx.get()).claim()); // a second starter is refused
        thread_t *handle = new_handle();
        if (job_ends_first) {
            marker.release();
            marker.publish(handle); // frees the block: the context stays idle
            EXPECT_EQ(ctx->thread, nullptr);
        } else {
            marker.publish(handle);
            EXPECT_EQ(ctx->thread, handle);
            marker.release();
            EXPECT_EQ(ctx->thread, nullptr);
        }
        EXPECT_TRUE(marker.claim()); // free again
        marker.release();
    }
}

TEST(BusyMarker, AMarkerSetElsewhereIsClearedButNotFreed)
{
    // The products library's masters set the marker themselves and end
    // through svr_free, which releases it.
    auto ctx = std::make_unique<vexa_t>();
    thread_t theirs{};
    ctx->thread = &theirs;
    EXPECT_TRUE(BusyMarker(ctx.get()).held());
    EXPECT_FALSE(BusyMarker(ctx.get()).claim());
    BusyMarker(ctx.get()).release();
    EXPECT_EQ(ctx->thread, nullptr);
}

} // namespace
